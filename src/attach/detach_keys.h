// The detach sequence, typed at the start of a line as ssh's escapes are: Enter, then
// "~" and ".". "~~" there sends one "~"; a "~" followed by anything else is sent as
// typed. A "~" at the end of a read waits for the next key.
#pragma once

#include <string>
#include <string_view>

namespace yorbe {

class detachKeyFilter {
 public:
  struct outcome {
    std::string forward;   // what goes to the session
    bool detach = false;   // the sequence was typed; nothing after it is forwarded
  };
  outcome feed(std::string_view keys);

 private:
  enum class state { lineStart, inLine, afterTilde };
  state st_ = state::lineStart;
};

}  // namespace yorbe
