#include "attach/terminal_modes.h"

#include <algorithm>
#include <cstring>

namespace yorbe {

namespace {

// Off whatever the output did, and moving nothing: cursor keys and keypad, insert mode,
// autowrap, reverse video, the G0 character set and shift-in, attributes, a visible
// cursor, every mouse mode, focus and paste reporting, modifyOtherKeys.
constexpr std::string_view kAlwaysReset =
    "\x1b[?1l\x1b>"
    "\x1b[4l"
    "\x1b[?7h"
    "\x1b[?5l"
    "\x1b(B\x0f"
    "\x1b[0m"
    "\x1b[?25h"
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?1004l"
    "\x1b[?2004l"
    "\x1b[>4m";

constexpr int kMaxParam = 100000;

}  // namespace

void terminalModeTracker::clearAll() {
  altScreen_ = false;
  originMode_ = false;
  regionTop_ = regionBottom_ = 0;
  keyboardPushes_ = 0;
  keyboardFlagsSet_ = false;
}

bool terminalModeTracker::scrollRegion(int rows) const {
  return regionTop_ > 1 || (regionBottom_ > 0 && regionBottom_ < rows);
}

void terminalModeTracker::dispatchCSI(char final) {
  auto param = [&](int i, int dflt) { return i < nParams_ && params_[i] > 0 ? params_[i] : dflt; };
  if (private_ == '?' && intermediate_ == 0 && (final == 'h' || final == 'l')) {
    // Every parameter counts: "ESC[?1;1049h" switches two modes.
    for (int i = 0; i < nParams_; ++i) {
      switch (params_[i]) {
        case 47:
        case 1047:
        case 1049: altScreen_ = final == 'h'; break;
        case 6: originMode_ = final == 'h'; break;
        default: break;
      }
    }
    return;
  }
  if (private_ == 0 && intermediate_ == 0 && final == 'r') {
    regionTop_ = param(0, 0);
    regionBottom_ = param(1, 0);
    return;
  }
  if (private_ == 0 && intermediate_ == '!' && final == 'p') {  // soft reset
    originMode_ = false;
    regionTop_ = regionBottom_ = 0;
    return;
  }
  if (final == 'u' && intermediate_ == 0) {
    if (private_ == '>') keyboardPushes_ = std::min(keyboardPushes_ + 1, 1000);
    else if (private_ == '<') keyboardPushes_ = std::max(keyboardPushes_ - param(0, 1), 0);
    else if (private_ == '=') keyboardFlagsSet_ = true;
  }
}

void terminalModeTracker::observe(std::string_view out) {
  const char* p = out.data();
  const char* end = p + out.size();
  while (p < end) {
    switch (st_) {
      case state::ground: {
        const void* esc = std::memchr(p, '\x1b', static_cast<size_t>(end - p));
        if (!esc) return;
        p = static_cast<const char*>(esc) + 1;
        st_ = state::escape;
        break;
      }
      case state::escape: {
        char c = *p++;
        if (c == '[') {
          st_ = state::csi;
          nParams_ = 0;
          paramStarted_ = false;
          private_ = 0;
          intermediate_ = 0;
          // Most sequences (colours above all) change nothing followed here: when the
          // whole sequence is in this chunk and its final byte is not one of ours, it is
          // skipped without reading its parameters.
          const char* q = p;
          while (q < end && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) <= 0x3f) ++q;
          if (q < end && static_cast<unsigned char>(*q) >= 0x40 && static_cast<unsigned char>(*q) <= 0x7e &&
              std::strchr("hlrpu", *q) == nullptr) {
            p = q + 1;
            st_ = state::ground;
          }
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          st_ = state::string;  // skipped: nothing inside counts
        } else if (c == 'c') {
          clearAll();  // full reset
          st_ = state::ground;
        } else if (c != '\x1b') {
          st_ = state::ground;
        }
        break;
      }
      case state::csi: {
        unsigned char c = static_cast<unsigned char>(*p++);
        if (c >= '0' && c <= '9') {
          if (!paramStarted_) {
            if (nParams_ < kMaxParams) params_[nParams_++] = 0;
            paramStarted_ = true;
          }
          int& v = params_[nParams_ - 1];
          v = std::min(v * 10 + (c - '0'), kMaxParam);
        } else if (c == ';' || c == ':') {
          if (!paramStarted_ && nParams_ < kMaxParams) params_[nParams_++] = 0;
          paramStarted_ = false;
        } else if (c >= '<' && c <= '?') {
          if (nParams_ == 0 && !paramStarted_) private_ = static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x2f) {
          intermediate_ = static_cast<char>(c);
        } else if (c >= 0x40 && c <= 0x7e) {
          dispatchCSI(static_cast<char>(c));
          st_ = state::ground;
        } else if (c == 0x1b) {
          st_ = state::escape;
        } else if (c == 0x18 || c == 0x1a) {
          st_ = state::ground;  // cancelled
        }
        break;
      }
      case state::string: {
        const char* q = p;
        while (q < end && *q != '\a' && *q != '\x1b' && *q != '\x18' && *q != '\x1a') ++q;
        if (q == end) return;
        st_ = *q == '\x1b' ? state::stringEscape : state::ground;
        p = q + 1;
        break;
      }
      case state::stringEscape:
        // ESC \ ends the string; any other ESC starts a sequence of its own.
        if (*p == '\\') {
          ++p;
          st_ = state::ground;
        } else {
          st_ = state::escape;
        }
        break;
    }
  }
}

terminalModeTracker::reset terminalModeTracker::resetSequence(int rows) const {
  reset r;
  bool margins = originMode_ || scrollRegion(rows);
  // Both move the cursor to the top: done first, so that leaving the alternate screen
  // then puts the cursor back where it was on the main screen.
  if (margins) r.bytes += "\x1b[?6l\x1b[r";
  // ?1049l restores the cursor saved when the alternate screen was entered; on the main
  // screen it would jump to whatever was saved last, so there ?47l, which only switches.
  r.bytes += altScreen_ ? "\x1b[?1049l" : "\x1b[?47l";
  if (keyboardPushes_ > 0) r.bytes += "\x1b[<" + std::to_string(keyboardPushes_) + "u";
  if (keyboardFlagsSet_) r.bytes += "\x1b[=0;1u";
  r.bytes += kAlwaysReset;
  if (margins && !altScreen_) {
    // The cursor is at the top of the main screen: down to its last line, then a new one.
    r.bytes += "\x1b[9999;1H\n";
    r.lineStart = true;
  }
  return r;
}

}  // namespace yorbe
