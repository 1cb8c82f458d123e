// A program on a new PTY: the shell and command rules, the child's environment,
// the controlling terminal, the workload priority, and the master side with its
// reads, writes, resizes, hang-up and exit. Used by the hub for local sessions and
// by any process that keeps a session alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/result.h"
#include "common/spawn.h"
#include "common/thread_annotations.h"

namespace yorbe {

// Allocates a PTY pair: master, slave.
using ptyOpener = std::function<result<std::pair<uniqueFd, uniqueFd>>()>;

// Commands longer than this run from a startup script instead of "-c".
inline constexpr size_t maxInlineCommandBytes = 122880;
// Bytes read from the master at a time.
inline constexpr size_t ptyReadChunkBytes = 32768;

// What to start.
struct ptyProgram {
  std::string shell;                // resolved shell (resolvePTYShell)
  std::string command;              // empty: the shell alone; else run by /bin/sh
  std::string cwd;                  // empty: ours
  std::vector<std::string> env;     // the whole environment of the child
  int cols = 80, rows = 24;
  ptyOpener openPTY;                // empty: the platform allocation
};

// How a program is run: path, arguments and the startup script (if any) written
// for a long command. The script is removed by the caller when no longer needed.
struct ptyLaunch {
  std::string path;
  std::vector<std::string> argv;
  std::string tmpScript;
};
// The shell alone, "/bin/sh -c command", or "/bin/sh script" for a command longer
// than maxInlineCommandBytes (the script is written 0400 to the temporary directory).
result<ptyLaunch> planPTYLaunch(const std::string& shell, const std::string& command);

class ptyProcess {
 public:
  // Starts the program; on failure nothing is left behind (the script is removed).
  static result<std::unique_ptr<ptyProcess>> start(const ptyProgram& program);
  // Kills a child that was never waited for, reaps it, removes the startup script.
  ~ptyProcess();
  ptyProcess(const ptyProcess&) = delete;
  ptyProcess& operator=(const ptyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until the PTY ends (the program and every holder of the slave
  // closed it) or it is hung up; each chunk goes to onOutput, on this thread.
  void pumpOutput(const std::function<void(std::string_view)>& onOutput);
  // Waits for the program and reaps it; removes the startup script. The exit status,
  // or -1 after a signal or a failed wait. A stop request kills the program.
  int waitExit(std::stop_token stop);

  // Writes every byte; an error once the PTY is hung up or gone.
  status write(std::string_view data);
  // Writes what the terminal takes now without waiting; the rest is dropped.
  status writeNoWait(std::string_view data);
  // Sets the window size and checks that it took (a few attempts).
  status resize(int cols, int rows);

  // SIGKILL, unless the program has been reaped already.
  void kill();
  // Sends sig to the program, unless it has been reaped already.
  void sendSignal(int sig);
  // Wakes and ends every reader and writer, once. The master stays open until the
  // process object is destroyed, so no thread can be left on a reused descriptor.
  void hangUp();
  bool hungUp() const { return hungUp_.load(std::memory_order_relaxed); }

 private:
  ptyProcess() = default;

  pid_t pid_ = 0;
  uniqueFd master_;
  uniqueFd wake_;  // eventfd, readable once hung up
  std::string tmpScript_;
  std::atomic<bool> hungUp_{false};
  checkedMutex reapMu_;  // kill() never signals a pid that has been reaped
  bool reaped_ GUARDED_BY(reapMu_) = false;
};

std::string resolvePTYShell(const std::string& configured);
result<std::pair<uniqueFd, uniqueFd>> openPlatformPTY();

// Starts a child on a new PTY (new session, the slave as controlling terminal,
// the workload priority applied). Returns the pid and the master, non-blocking;
// the parent's slave is closed.
struct ptyStartSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};
result<std::pair<pid_t, uniqueFd>> startPTYCommand(const ptyStartSpec& spec, int cols, int rows,
                                                   const ptyOpener& openPTY);

error newPTYAllocationError(const error& cause);
std::string describeDevPTS();
std::string devptsMountOptions(const std::string& mountinfoPath = "/proc/self/mountinfo");
bool isPermissionDeniedErr(const error& e);
int exitCodeFromWaitErr(const result<waitOutcome>& w);

}  // namespace yorbe
