// What the session's output switched on in the local terminal, and the bytes that hand
// the terminal back in its usual modes when yorbed-attach lets go of it.
#pragma once

#include <string>
#include <string_view>

namespace yorbe {

class terminalModeTracker {
 public:
  // Notes the alternate-screen switches in a chunk of output (sequences split across
  // chunks are missed; the reset below is safe either way).
  void observe(std::string_view out);
  bool altScreen() const { return altScreen_; }
  // Leaves the alternate screen if the session was on it, then resets attributes and
  // turns off what programs commonly switch on: hidden cursor, bracketed paste, mouse
  // and focus reporting, application cursor keys and keypad.
  std::string resetSequence() const;

 private:
  bool altScreen_ = false;
};

}  // namespace yorbe
