#include "rpc/git_exec.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/spawn.h"

namespace yorbe {

size_t limitedWriter::write(std::string_view p) {
  size_t take = std::min(p.size(), n);
  w.append(p.data(), take);
  n -= take;
  return p.size();
}

result<gitExecResult> runCapturedProgram(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& cwd, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return std::unexpected(errPipe.error());

  spawnOptions so;
  so.path = program;
  so.argv.reserve(args.size() + 1);
  so.argv.push_back(program);
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.dir = cwd;
  // Its own process group, so that the timeout also reaches helpers it started
  // (hooks, aliases run through a shell) that would otherwise keep the pipes open.
  so.newSession = true;
  so.stdinFd = -1;  // the null device
  so.stdoutFd = outPipe->write.get();
  so.stderrFd = errPipe->write.get();
  auto pid = spawnProcess(so);
  if (!pid) return std::unexpected(pid.error());
  outPipe->write.reset();
  errPipe->write.reset();
  (void)setNonblocking(outPipe->read.get(), true);
  (void)setNonblocking(errPipe->read.get(), true);

  limitedWriter sinks[2];
  uniqueFd* fds[2] = {&outPipe->read, &errPipe->read};
  const auto deadline = clock::now() + timeout;
  // After the kill, output still in the pipes is collected for a short while; a pipe
  // kept open by a process outside the group cannot hold the request past that.
  constexpr auto kGrace = std::chrono::seconds(2);
  clock::time_point giveUp = clock::time_point::max();
  bool killed = false, reaped = false;
  int status = 0;
  std::string buf(65536, '\0');

  auto killGroup = [&] {
    if (killed) return;
    killed = true;
    ::kill(-*pid, SIGKILL);
    if (!reaped) ::kill(*pid, SIGKILL);
    giveUp = clock::now() + kGrace;
  };

  for (;;) {
    if (!reaped) {
      pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid) reaped = true;
      else if (r < 0 && errno != EINTR) return std::unexpected(sysError("wait", errno));
    }
    bool open = fds[0]->valid() || fds[1]->valid();
    if (reaped && !open) break;
    auto now = clock::now();
    if (now >= deadline) killGroup();
    if (killed && now >= giveUp) break;

    pollfd p[2];
    int idx[2], n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i]->valid()) {
        p[n] = {fds[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    // Short slices while the program runs, so its exit is noticed without a signal handler.
    auto until = killed ? giveUp : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    int wait = static_cast<int>(std::min<long long>(left, reaped ? 1000 : 50));
    int r = ::poll(p, static_cast<nfds_t>(n), std::max(wait, 1));
    if (r < 0 && errno != EINTR) return std::unexpected(sysError("poll", errno));
    for (int k = 0; r > 0 && k < n; ++k) {
      if (!p[k].revents) continue;
      int i = idx[k];
      for (;;) {
        ssize_t got = ::read(fds[i]->get(), buf.data(), buf.size());
        if (got > 0) {
          sinks[i].write(std::string_view(buf.data(), static_cast<size_t>(got)));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fds[i]->reset();  // end of output (or a read error: nothing more will come)
        break;
      }
    }
  }
  gitExecResult res;
  if (reaped) {
    res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    // Still there after the kill and the grace period: wait for it to go.
    killGroup();
    auto w = waitProcess(*pid);
    if (!w) return std::unexpected(w.error());
    res.exitCode = w->exitCode;
  }
  res.stdoutBytes = std::move(sinks[0].w);
  res.stderrBytes = std::move(sinks[1].w);
  return res;
}

}  // namespace yorbe
