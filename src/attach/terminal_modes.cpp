#include "attach/terminal_modes.h"

#include <cstring>

namespace yorbe {

void terminalModeTracker::observe(std::string_view out) {
  size_t pos = 0;
  for (;;) {
    pos = out.find("\x1b[?", pos);
    if (pos == std::string_view::npos) return;
    std::string_view rest = out.substr(pos + 3);
    for (std::string_view mode : {"1049", "1047", "47"}) {
      if (rest.size() > mode.size() && rest.compare(0, mode.size(), mode) == 0) {
        char c = rest[mode.size()];
        if (c == 'h') altScreen_ = true;
        else if (c == 'l') altScreen_ = false;
        break;
      }
    }
    pos += 3;
  }
}

std::string terminalModeTracker::resetSequence() const {
  std::string s;
  if (altScreen_) s += "\x1b[?1049l";
  s += "\x1b[0m\x1b[?25h\x1b[?2004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?1l\x1b>";
  return s;
}

}  // namespace yorbe
