/*
 * Starts a program with fork and execve and tells the parent whether the exec really happened. The
 * two sides are linked by a pipe that a successful exec closes: a failing child writes a stage
 * number and errno into it, so the parent reads either a message or end of file. Path, arguments,
 * environment and descriptor table are settled before the fork, and the parent returns only after
 * the pipe has answered. Unless orphan is set, the returned pid must later be waited for, or the
 * ended child stays a zombie.
 */
#include "common/spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.h"

extern char** environ;

namespace yorbe {

namespace {

// Reports a failed step from the child and ends it. errno is saved first because write may change
// it, and _exit skips the exit handlers and stdio buffers copied from the parent. Stage numbers
// must agree with stageName and with the tests for 4 and 5 in spawnProcess.
[[noreturn]] void childFail(int errfd, int stage) {
  int e = errno;
  int msg[2] = {stage, e};
  (void)!::write(errfd, msg, sizeof msg);
  _exit(127);
}

// Any one execute bit is enough, whoever it applies to; if this user may not run the file, execve
// reports it later. stat follows symbolic links, and directories are ruled out by S_ISREG.
bool isExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

result<std::string> absoluteFromHere(const std::string& rel) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::unexpected(sysError("getwd", errno));
  std::string out(buf);
  std::string_view r(rel);
  while (r.starts_with("./")) r.remove_prefix(2);
  // In "/srv", "./tool" becomes "/srv/tool"; in "/" no second slash is added.
  if (out != "/") out += '/';
  out.append(r);
  return out;
}

const char* stageName(int stage) {
  switch (stage) {
    case 1: return "setsid";
    case 2: return "set controlling terminal";
    case 3: return "dup";
    case 4: return "chdir";
    case 5: return "exec";
    case 6: return "fork";
    default: return "start";
  }
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutable(name) ? std::optional(name) : std::nullopt;
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets an empty last entry count. With PATH "/bin:" the first round tries /bin, then start
  // is 5, equal to the size, and the empty entry is tried as ".".
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string_view dir = std::string_view(p).substr(start, end - start);
    std::string cand(dir.empty() ? std::string_view(".") : dir);
    cand.append("/").append(name);
    if (isExecutable(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

result<pid_t> spawnProcess(const spawnOptions& o) {
  std::string path = o.path;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    // An empty name also ends here, since "dir/" is no regular file; path therefore has a first
    // character below.
    if (!found) return fail("exec: \"" + path + "\": executable file not found in $PATH", ENOENT);
    path = *found;
  }
  // The program is found relative to our own working directory (an empty or relative
  // PATH entry, or a relative path), so it is fixed here, before the child changes
  // directory; otherwise the exec would pick up whatever lies in the child's directory.
  if (path.front() != '/') {
    auto abs = absoluteFromHere(path);
    if (!abs) return std::unexpected(abs.error());
    path = *abs;
  }

  // Everything the child needs, built before fork.
  std::vector<char*> argv;
  // The pointers borrow the strings of the options, which must stay unchanged until this function
  // returns. Building the array after fork could deadlock in malloc on a lock that another thread
  // held.
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArr = environ;
  if (o.env) {
    for (auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArr = envp.data();
  }
  uniqueFd devnull;
  if (o.stdinFd < 0 || o.stdoutFd < 0 || o.stderrFd < 0) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return std::unexpected(sysError("open /dev/null", errno));
  }
  // Child fd -> parent fd, 0..2 first.
  std::vector<std::pair<int, int>> mapping = {
      {0, o.stdinFd >= 0 ? o.stdinFd : devnull.get()},
      {1, o.stdoutFd >= 0 ? o.stdoutFd : devnull.get()},
      {2, o.stderrFd >= 0 ? o.stderrFd : devnull.get()},
  };
  for (auto& m : o.extraFds) mapping.push_back(m);
  // The highest descriptor number the child will use. With targets 0, 1, 2 and 5 and an error pipe
  // at 4, the pipe moves to 6 or above and staging starts beyond it.
  int maxTarget = 2;
  for (auto& m : mapping) maxTarget = std::max(maxTarget, m.first);
  // Sized here because the child must not allocate; it only fills in the slots.
  std::vector<int> staged(mapping.size(), -1);
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  const char* execPath = path.c_str();

  auto errPipe = makePipe();
  if (!errPipe) return std::unexpected(errPipe.error());
  int errfd = errPipe->write.get();
  // The error pipe must sit above every target so dup2 cannot clobber it.
  if (errfd <= maxTarget) {
    int moved = ::fcntl(errfd, F_DUPFD_CLOEXEC, maxTarget + 1);
    if (moved < 0) return std::unexpected(sysError("fcntl", errno));
    errPipe->write.reset(moved);
    errfd = moved;
  }
  int stageBase = std::max(maxTarget, errfd) + 1;

  // All signals stay blocked across the fork, so none of the parent's handlers can run in the
  // child before the dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // Ignored signals would stay ignored across exec, so every one is set back. The calls for
    // SIGKILL and SIGSTOP fail, which does no harm.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.newSession && ::setsid() < 0) childFail(errfd, 1);
    // The second fork follows setsid, so the child is in the new session without leading it, and a
    // non-leader cannot take a controlling terminal. _Fork runs no atfork handlers and is
    // async-signal-safe, unlike fork.
    if (o.orphan) {
      // The intermediate reports the child's pid and leaves; the child carries on.
      pid_t child = ::_Fork();
      if (child < 0) childFail(errfd, 6);
      if (child > 0) {
        // Stage 0 marks a pid message; failures use 1 and up.
        int msg[2] = {0, child};
        (void)!::write(errfd, msg, sizeof msg);
        _exit(0);
      }
    }
    // Stage every source above all targets, then place it.
    for (size_t i = 0; i < mapping.size(); ++i) {
      // Copying first lets mappings cross, such as 0 from 1 and 1 from 0, without one dup2
      // destroying the other's source. It also makes source and target differ, so dup2 really
      // copies and the target loses close-on-exec.
      staged[i] = ::fcntl(mapping[i].second, F_DUPFD, stageBase);
      if (staged[i] < 0) childFail(errfd, 3);
    }
    for (size_t i = 0; i < mapping.size(); ++i) {
      if (::dup2(staged[i], mapping[i].first) < 0) childFail(errfd, 3);
    }
    for (size_t i = 0; i < mapping.size(); ++i) ::close(staged[i]);
    // Descriptors inherited without close-on-exec from whoever started us must not
    // leak into the child: close the gaps below the error pipe, mark the rest.
    for (int fd = 3; fd < errfd; ++fd) {
      bool target = false;
      for (size_t i = 0; i < mapping.size(); ++i) target = target || mapping[i].first == fd;
      if (!target) ::close(fd);
    }
    // Where the kernel refuses the call, the numbers up to 65535 are closed one by one instead.
    if (::syscall(SYS_close_range, errfd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = errfd + 1; fd < 65536; ++fd) ::close(fd);
    }
    // Has to follow both setsid and the placement above, as the number refers to the child's own
    // descriptors.
    if (o.newSession && o.controllingTTY >= 0 && ::ioctl(o.controllingTTY, TIOCSCTTY, 0) < 0)
      childFail(errfd, 2);
    if (o.nice) {
      errno = 0;
      ::setpriority(PRIO_PROCESS, 0, *o.nice);  // best effort
    }
    if (dir && ::chdir(dir) < 0) childFail(errfd, 4);
    ::execve(execPath, argv.data(), envArr);
    childFail(errfd, 5);
  }
  // Saved before later calls can overwrite it.
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(sysError("fork", forkErr));
  // While the parent holds a write end, the reads below would never see end of file.
  errPipe->write.reset();
  if (o.orphan) {
    // Messages of the intermediate (the child's pid) and of the child (a failure) until
    // the child's exec closes the pipe.
    pid_t child = -1;
    std::optional<std::pair<int, int>> failure;
    // The pid and a failure come from two processes and may arrive in either order, so the loop
    // goes on to end of file instead of stopping at the first message.
    for (;;) {
      int msg[2] = {0, 0};
      ssize_t n = ::read(errPipe->read.get(), msg, sizeof msg);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof msg)) break;
      if (msg[0] == 0) child = msg[1];
      else failure = std::pair{msg[0], msg[1]};
    }
    // Reaps the intermediate only; the child itself is not ours to wait for.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (failure) {
      if (failure->first == 4) return std::unexpected(sysError("chdir " + o.dir, failure->second));
      if (failure->first == 5) return std::unexpected(sysError("fork/exec " + path, failure->second));
      return std::unexpected(sysError(stageName(failure->first), failure->second));
    }
    if (child <= 0) return fail("start " + path + ": the intermediate process ended without starting it");
    return child;
  }
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(errPipe->read.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  // A full message means failure, and the child is reaped here because the caller gets no pid. End
  // of file means that exec succeeded.
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (msg[0] == 4) return std::unexpected(sysError("chdir " + o.dir, msg[1]));
    if (msg[0] == 5) return std::unexpected(sysError("fork/exec " + path, msg[1]));
    return std::unexpected(sysError(stageName(msg[0]), msg[1]));
  }
  return pid;
}

result<waitOutcome> waitProcess(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(sysError("wait", errno));
  }
  // Without WUNTRACED only ended children are reported. Exit status 3 gives exitCode 3 and signal
  // 0; a SIGKILL gives -1 and 9.
  waitOutcome w;
  if (WIFEXITED(st)) {
    w.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    w.exitCode = -1;
    w.signal = WTERMSIG(st);
  }
  return w;
}

}  // namespace yorbe
