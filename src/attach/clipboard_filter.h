// OSC 52 in a session's output: a program asks the terminal to set its clipboard
// (ESC ] 52 ; selection ; base64 BEL) or to report it (data "?", answered on the
// terminal's input, i.e. to the program). yorbed-attach drops both by default, as tmux
// does: whatever runs in the session, or whatever output it shows, must not write the
// local clipboard unasked. With the opt-in, writes pass; reports are never asked for.
// The filter works across chunk boundaries and holds back at most a few bytes. A
// dropped request leaves ESC \ in its place, which ends what it ended and nothing more.
#pragma once

#include <string>
#include <string_view>

namespace yorbe {

class clipboardFilter {
 public:
  explicit clipboardFilter(bool allowWrites) : allowWrites_(allowWrites) {}
  // Appends the bytes to show to out.
  void feed(std::string_view in, std::string& out);
  // Whether in can be shown unchanged: no escape in it and no sequence under way.
  bool passesUnchanged(std::string_view in) const;

 private:
  enum class state { ground, escape, prefix, selection, drop, dropEscape };
  bool allowWrites_;
  state st_ = state::ground;
  std::string held_;  // the start of a possible OSC 52, not yet shown
};

}  // namespace yorbe
