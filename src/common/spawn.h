// Starting children safely from a multithreaded process: everything is prepared
// before fork, and the child only makes async-signal-safe calls before execve.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace yorbe {

struct spawnOptions {
  std::string path;                // executable; looked up in PATH when it has no '/'
  std::vector<std::string> argv;   // argv[0] included
  std::optional<std::vector<std::string>> env;  // empty optional: inherit environ
  std::string dir;                 // working directory; empty: inherit
  bool newSession = false;         // setsid()
  // Started through an intermediate process that exits at once, so the child belongs
  // to init (or the nearest subreaper) from the start: nobody here has to wait for it
  // and it never lingers as a zombie. The returned pid is the child's. Not with
  // controllingTTY.
  bool orphan = false;
  int controllingTTY = -1;         // with newSession: TIOCSCTTY on this fd (in the child's numbering)
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // -1: /dev/null
  // Extra descriptors: child fd number -> parent fd. Only these (and 0..2) survive exec.
  std::vector<std::pair<int, int>> extraFds;
  std::optional<int> nice;         // scheduling priority for the child
};

// Returns the child's pid once execve has succeeded, or the reason it failed.
result<pid_t> spawnProcess(const spawnOptions& opts);

// Looks a program up along PATH of the current environment.
std::optional<std::string> lookPath(const std::string& name);

struct waitOutcome {
  int exitCode = -1;   // -1 when killed by a signal
  int signal = 0;
};
// Waits for pid (retrying on EINTR).
result<waitOutcome> waitProcess(pid_t pid);

}  // namespace yorbe
