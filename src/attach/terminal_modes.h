// What the session's output switched on in the local terminal, and the bytes that hand
// the terminal back in its usual modes when yorbed-attach lets go of it. A program in
// the session (or output meant to harm) can leave the terminal on the alternate screen,
// in insert or origin mode, with a scroll region, without autowrap, on the line-drawing
// character set, in reverse video, with application keys, mouse, focus or paste
// reporting, or with a keyboard protocol pushed. The reset puts back all of it.
#pragma once

#include <string>
#include <string_view>

namespace yorbe {

class terminalModeTracker {
 public:
  // Follows the control sequences of a chunk of output; a sequence split across chunks
  // is followed as a whole (the parser's state carries over).
  void observe(std::string_view out);

  bool altScreen() const { return altScreen_; }
  bool originMode() const { return originMode_; }
  // Whether a scroll region narrower than a screen of the given rows is set.
  bool scrollRegion(int rows) const;

  struct reset {
    std::string bytes;
    bool lineStart = false;  // the cursor ends at the start of an empty line
  };
  // The bytes to write before the terminal is handed back, for a screen of the given
  // rows. The resets that move the cursor (scroll region, origin mode) are sent only
  // when the output changed them; then the cursor goes to the bottom of the main
  // screen, on a fresh line. The rest is always sent: it moves nothing.
  reset resetSequence(int rows) const;

 private:
  void dispatchCSI(char final);
  void clearAll();

  enum class state { ground, escape, csi, string, stringEscape };
  state st_ = state::ground;
  // The CSI being read.
  static constexpr int kMaxParams = 16;
  int params_[kMaxParams] = {};
  int nParams_ = 0;
  bool paramStarted_ = false;
  char private_ = 0;       // '?', '>', '<' or '=' before the parameters
  char intermediate_ = 0;  // the last byte in 0x20..0x2f

  bool altScreen_ = false;
  bool originMode_ = false;
  int regionTop_ = 0, regionBottom_ = 0;  // 0: the screen's edge
  int keyboardPushes_ = 0;                // kitty keyboard flags pushed and not popped
  bool keyboardFlagsSet_ = false;         // kitty keyboard flags set in place
};

}  // namespace yorbe
