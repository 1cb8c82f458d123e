/*
 * Switches a terminal to raw mode and back, and keeps a global copy of its saved attributes for a
 * signal handler. gFd tells the handler whether there is something to restore: enter and resume
 * set it before the switch to raw mode, and pause and restore clear it before they put the
 * attributes back themselves. There is one global slot, so the handler covers the terminal entered
 * last.
 */
#include "attach/raw_terminal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace yorbe {

namespace {

// The state the fault handler restores; published before raw mode is entered.
termios gSaved;
std::atomic<int> gFd{-1};

void restoreFromSignal(int sig) {
  // The exchange claims the descriptor, so a second signal finds -1 and does not restore again.
  int fd = gFd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int setAttr(int fd, const termios& t) {
  int r;
  do r = ::tcsetattr(fd, TCSADRAIN, &t);
  while (r != 0 && errno == EINTR);
  return r;
}

termios rawFrom(const termios& saved) {
  termios raw = saved;
  ::cfmakeraw(&raw);
  // A read returns as soon as one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

}  // namespace

void installTerminalFaultHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = restoreFromSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ}) ::sigaction(sig, &sa, nullptr);
}

result<std::unique_ptr<rawTerminal>> rawTerminal::enter(int fd) {
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(sysError("tcgetattr", errno));
  gSaved = saved;
  gFd.store(fd);
  installTerminalFaultHandlers();
  if (setAttr(fd, rawFrom(saved)) != 0) {
    int err = errno;
    gFd.store(-1);
    return std::unexpected(sysError("tcsetattr", err));
  }
  return std::unique_ptr<rawTerminal>(new rawTerminal(fd, saved));
}

void rawTerminal::restore() {
  if (restored_) return;
  restored_ = true;
  gFd.store(-1);
  (void)setAttr(fd_, saved_);
}

void rawTerminal::pause() {
  if (restored_ || paused_) return;
  paused_ = true;
  gFd.store(-1);
  (void)setAttr(fd_, saved_);
}

status rawTerminal::resume() {
  if (restored_) return {};
  paused_ = false;
  // Published before raw mode returns, so a fault in between still restores the terminal.
  gFd.store(fd_);
  if (setAttr(fd_, rawFrom(saved_)) != 0) return std::unexpected(sysError("tcsetattr", errno));
  return {};
}

rawTerminal::~rawTerminal() { restore(); }

}  // namespace yorbe
