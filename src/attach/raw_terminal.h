// The local terminal in raw mode, put back on every way out: the owner's restore (or
// its destructor) on normal and error paths, and a handler for the signals that would
// otherwise end the process with the terminal still raw (the handler restores the
// saved state, then lets the signal take its default course). Only SIGKILL and
// SIGSTOP cannot be caught.
#pragma once

#include <termios.h>

#include <memory>

#include "common/result.h"

namespace yorbe {

class rawTerminal {
 public:
  // Saves the state of fd (a terminal) and switches it to raw mode.
  static result<std::unique_ptr<rawTerminal>> enter(int fd);
  ~rawTerminal();
  rawTerminal(const rawTerminal&) = delete;
  rawTerminal& operator=(const rawTerminal&) = delete;

  // Puts the saved state back (once; later calls do nothing).
  void restore();
  // Puts the saved state back for a while (the process is about to stop) ...
  void pause();
  // ... and raw mode again once it runs on. Nothing after restore.
  status resume();

 private:
  rawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
  bool paused_ = false;
};

// Signals that end the process abnormally (faults and aborts): restore the terminal
// first. Installed by rawTerminal::enter; exposed for tests.
void installTerminalFaultHandlers();

}  // namespace yorbe
