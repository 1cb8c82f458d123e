/*
 * Keeps a task's exception from spreading: runGuarded turns it into one log text, made of the
 * task's label, the message and a stack trace, and a false return.
 */
#include "common/fault.h"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "common/fd.h"
#include "common/thread_stacks.h"

namespace yorbe {

void logToStderr(std::string_view line) {
  std::string l(line);
  if (l.empty() || l.back() != '\n') l += '\n';
  (void)writeAll(2, l);
}

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The first frame is this function.
  return n > 1 ? formatStackFrames(frames + 1, n - 1) : std::string();
}

std::string currentFaultText() {
  try {
    // Rethrows the current exception to find its type; with none being handled, this would end the
    // process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

bool runGuarded(std::string_view what, const std::function<void()>& fn, const logFn& log) {
  std::string msg;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
    msg = "unknown fault";
  }
  std::string line(what);
  line += ": ";
  line += msg;
  line += "\n";
  // The stack has already unwound here, so the trace shows runGuarded's callers, not the throwing
  // code.
  line += stackTrace();
  if (log) log(line);
  return false;
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace yorbe
