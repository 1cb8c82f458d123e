#include "persistent/daemon_start.h"
#include "common/strings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "build_identity.h"
#include "common/spawn.h"
#include "rpc/rpc_protocol.h"

extern char** environ;

namespace yorbe {

result<uniqueFd> startPersistentDaemonChild(const std::vector<std::string>& args, const std::string& logPath) {
  std::string exe = selfExecutablePath();
  if (exe.empty()) return fail("cannot locate the running executable");
  uniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return std::unexpected(error("open " + logPath + ": " + errnoText(errno), errno));
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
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
  auto pid = spawnProcess(o);
  if (!pid) return std::unexpected(pid.error());
  // Released: the child outlives us. A thread reaps it so it never lingers as a zombie
  // while this process still runs.
  std::thread([p = *pid] { (void)waitProcess(p); }).detach();
  pipe->write.reset();
  return std::move(pipe->read);
}

status waitPersistentDaemonReady(uniqueFd readEnd, const std::string& logPath) {
  auto shared = std::make_shared<uniqueFd>(std::move(readEnd));
  auto promise = std::make_shared<std::promise<status>>();
  auto fut = promise->get_future();
  std::thread([shared, promise, logPath] {
    std::string line;
    char c;
    status st;
    for (;;) {
      ssize_t n = ::read(shared->get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string why = n == 0 ? "EOF" : errnoText(errno);
        st = fail("persistent daemon exited before readiness signal; log: " + logPath + ": " + why);
        break;
      }
      line += c;
      if (c == '\n' || line.size() >= 4096) {
        std::string t = trimSpace(line);
        if (t != "ready")
          st = fail("persistent daemon sent unexpected readiness signal " + quoteString(t) + "; log: " + logPath);
        break;
      }
    }
    promise->set_value(st);
  }).detach();
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return fail("persistent daemon did not become ready; log: " + logPath);
  return fut.get();
}

void signalPersistentDaemonReady() {
  const char* v = ::getenv("YORBE_REMOTE_DAEMON_READY_FD");
  if (!v) return;
  std::string t = trimSpace(v);
  if (t.empty()) return;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || fd < 3 || fd > INT32_MAX) return;
  (void)writeAll(static_cast<int>(fd), "ready\n");
  ::close(static_cast<int>(fd));
}

}  // namespace yorbe
