/*
 * Starts a daemon in the background and gives the daemon its own startup steps. The parent starts
 * the child with a pipe on descriptor 3 and then waits on the read end for a line or end of file.
 * The child takes its lock, replaces the socket and signals readiness, in that order, so a client
 * told "ready" can connect at once.
 */
#include "persistent/daemon_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "common/build_identity.h"
#include "common/socket.h"
#include "common/spawn.h"
#include "common/strings.h"
#include "rpc/rpc_protocol.h"

extern char** environ;

namespace yorbe {

result<uniqueFd> startPersistentDaemonChild(const std::vector<std::string>& args, const std::string& logPath) {
  std::string exe = selfExecutablePath();
  if (exe.empty()) return fail("cannot locate the running executable");
  return startPersistentDaemonChild(exe, args, logPath);
}

result<uniqueFd> startPersistentDaemonChild(const std::string& exe, const std::vector<std::string>& args,
                                            const std::string& logPath) {
  // Appending keeps earlier runs' output, and O_NOFOLLOW makes the open fail if the log path is a
  // symbolic link.
  uniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return std::unexpected(error("open " + logPath + ": " + errnoText(errno), errno));
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // An inherited entry is dropped, since getenv could find it before the new one and the child
    // would signal on the wrong descriptor.
    if (std::string_view(*e).rfind("YORBE_REMOTE_DAEMON_READY_FD=", 0) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("YORBE_REMOTE_DAEMON_READY_FD=3");

  spawnOptions o;
  o.path = exe;
  o.argv.push_back(exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.newSession = true;
  o.stdoutFd = log.get();
  o.stderrFd = log.get();
  o.extraFds = {{3, pipe->write.get()}};
  // The child outlives us and is never waited for: it starts as an orphan, so init
  // reaps it and no thread of ours has to.
  o.orphan = true;
  auto pid = spawnProcess(o);
  if (!pid) return std::unexpected(pid.error());
  // Our copy of the write end must go, or the reader would never see end of file when the child
  // dies early.
  pipe->write.reset();
  return std::move(pipe->read);
}

status waitPersistentDaemonReady(uniqueFd readEnd, const std::string& logPath) {
  // One line, read byte by byte so nothing after it is consumed, within 5 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("persistent daemon did not become ready; log: " + logPath);
    pollfd p{readEnd.get(), POLLIN, 0};
    // The remainder was cut to whole milliseconds, so 1 is added: 1.6 ms left becomes 1, then a
    // wait of 2, which ends past the deadline instead of just before it.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) return fail("persistent daemon exited before readiness signal; log: " + logPath + ": " +
                                             errnoText(errno));
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(readEnd.get(), &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      std::string why = n == 0 ? "EOF" : errnoText(errno);
      return fail("persistent daemon exited before readiness signal; log: " + logPath + ": " + why);
    }
    line += c;
    // The size limit stops a child that writes without a newline; 4096 such bytes fail the
    // comparison below.
    if (c == '\n' || line.size() >= 4096) {
      std::string t = trimSpace(line);
      if (t != "ready")
        return fail("persistent daemon sent unexpected readiness signal " + quoteString(t) + "; log: " + logPath);
      return {};
    }
  }
}

// The lock lives as long as the returned descriptor, so the caller must keep it open while the
// daemon serves.
result<uniqueFd> takeDaemonLock(const std::string& path, const std::string& busyText) {
  uniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(error("open " + path + ": " + errnoText(errno), errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(busyText);
    return std::unexpected(error("flock " + path + ": " + errnoText(errno), errno));
  }
  return lock;
}

// Call this with the slot's lock held: the unlink clears a stale file that would make the bind
// fail, but would equally take the socket away from a running daemon.
result<uniqueFd> listenDaemonSocket(const std::string& path) {
  ::unlink(path.c_str());
  auto listener = unixListen(path);
  if (!listener) return listener;
  ::chmod(path.c_str(), 0600);  // a failure here is not fatal: the directory is private
  return listener;
}

// Does nothing when the variable is absent, as in a daemon started by hand.
void signalPersistentDaemonReady() {
  const char* v = ::getenv("YORBE_REMOTE_DAEMON_READY_FD");
  if (!v) return;
  std::string t = trimSpace(v);
  if (t.empty()) return;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(t.c_str(), &end, 10);
  // Rejects trailing text such as "3x", and the standard streams 0 to 2, which must not be written
  // to or closed here.
  if (errno != 0 || *end != '\0' || fd < 3 || fd > INT32_MAX) return;
  (void)writeAll(static_cast<int>(fd), "ready\n");
  ::close(static_cast<int>(fd));
}

}  // namespace yorbe
