/*
 * Runs a program on a new PTY and serves the master side until the output ends. ptyProcess::start
 * plans the launch, creates the wake eventfd, opens the pair and spawns the child; pumpOutput,
 * write and waitExit can then run on separate threads. They meet in shared state: hungUp_ with its
 * eventfd ends readers and writers, while reaped_ under reapMu_ decides who may still signal or
 * reap the pid. A hang-up by itself sends no signal to the program.
 */
#include "pty/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/strings.h"
#include "pty/nice_unix.h"

namespace yorbe {

// The configured shell is returned without a check that it exists, while SHELL must pass stat() to
// be used. /bin/sh is the answer even when none of the candidates was found.
std::string resolvePTYShell(const std::string& configured) {
  std::string c = trimSpace(configured);
  if (!c.empty()) return c;
  struct stat st;
  if (const char* env = ::getenv("SHELL")) {
    std::string e = trimSpace(env);
    if (!e.empty() && ::stat(e.c_str(), &st) == 0) return e;
  }
  for (const char* cand : {"/bin/bash", "/usr/bin/bash", "/bin/sh"})
    if (::stat(cand, &st) == 0) return cand;
  return "/bin/sh";
}

// The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps both opens from giving
// this process a controlling terminal, and O_CLOEXEC keeps the descriptors out of programs started
// meanwhile.
result<std::pair<uniqueFd, uniqueFd>> openPlatformPTY() {
  uniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(sysError("open /dev/ptmx", errno));
  if (::grantpt(master.get()) != 0) return std::unexpected(sysError("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return std::unexpected(sysError("unlockpt", errno));
  char name[128];
  // ptsname_r returns the error number itself, so e is reported here instead of errno.
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return std::unexpected(sysError("ptsname", e));
  uniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(sysError(std::string("open ") + name, errno));
  return std::pair<uniqueFd, uniqueFd>(std::move(master), std::move(slave));
}

bool isPermissionDeniedErr(const error& e) { return e.code == EACCES || e.code == EPERM; }

std::string devptsMountOptions(const std::string& mountinfoPath) {
  auto content = readFile(mountinfoPath);
  if (!content) return {};
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    if (f.size() < 5 || f[4] != "/dev/pts") continue;
    // The number of optional fields before "-" varies, so the type and options are found relative
    // to it. In "25 22 0:22 / /dev/pts rw shared:3 - devpts devpts rw,mode=620" the dash is field
    // 7, the type field 8 and the returned options field 10, counting from 0.
    auto sep = std::find(f.begin(), f.end(), "-");
    if (sep == f.end()) continue;
    size_t i = static_cast<size_t>(sep - f.begin());
    if (i + 3 >= f.size()) continue;
    if (f[i + 1] != "devpts") continue;
    return f[i + 3];
  }
  return {};
}

std::string describeDevPTS() {
  std::vector<std::string> items;
  struct stat st;
  char buf[64];
  if (::stat("/dev/ptmx", &st) == 0) {
    std::snprintf(buf, sizeof buf, "/dev/ptmx mode=%04o", static_cast<unsigned>(st.st_mode & 07777));
    items.push_back(buf);
  } else {
    items.push_back("/dev/ptmx stat error: " + sysError("stat /dev/ptmx", errno).msg);
  }
  std::string opts = devptsMountOptions();
  if (!opts.empty()) items.push_back("devpts (" + opts + ")");
  std::string out;
  for (auto& i : items) {
    if (!out.empty()) out += "; ";
    out += i;
  }
  return out;
}

error newPTYAllocationError(const error& cause) {
  std::string msg = "could not allocate a remote PTY: " + cause.msg;
  std::string desc = describeDevPTS();
  if (!desc.empty()) msg += "; " + desc;
  if (isPermissionDeniedErr(cause))
    msg +=
        "; the remote devpts denies /dev/ptmx (e.g. mounted ptmxmode=000): remount it writable with `sudo mount -o "
        "remount,ptmxmode=0666 /dev/pts` or expose a writable /dev/ptmx so the yorbe daemon can open a terminal";
  // The cause's code is kept, so isPermissionDeniedErr still works on the longer error.
  return error(std::move(msg), cause.code);
}

result<std::pair<pid_t, uniqueFd>> startPTYCommand(const ptyStartSpec& spec, int cols, int rows,
                                                   const ptyOpener& openPTY) {
  auto pair = openPTY ? openPTY() : openPlatformPTY();
  if (!pair) return std::unexpected(newPTYAllocationError(pair.error()));
  uniqueFd master = std::move(pair->first);
  uniqueFd slave = std::move(pair->second);
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  // Set before the spawn, so the program finds this size at its first look.
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(sysError("set window size", errno));
  spawnOptions o;
  o.path = spec.path;
  o.argv = spec.argv;
  o.env = spec.env;
  o.dir = spec.dir;
  o.newSession = true;
  o.controllingTTY = 0;
  o.stdinFd = o.stdoutFd = o.stderrFd = slave.get();
  auto pid = spawnProcess(o);
  if (!pid) return std::unexpected(pid.error());
  applyWorkloadNice(*pid);
  // As long as the parent held a slave descriptor, the master would not report the end of the
  // program's output.
  slave.reset();
  // Reader and writer wait in poll() together with the session's hang-up event.
  (void)setNonblocking(master.get(), true);
  return std::pair<pid_t, uniqueFd>(*pid, std::move(master));
}

namespace {

// Writes the command into a private startup script; returns its path.
result<std::string> writeStartupScript(const std::string& command) {
  const char* tmp = ::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string path = dir + "/yorbed-startup-XXXXXX.sh";
  // The 3 is the length of ".sh", which mkostemps leaves alone while it replaces the six X in
  // place, so path then names the real file.
  int fd = ::mkostemps(path.data(), 3, O_CLOEXEC);
  if (fd < 0) return std::unexpected(wrapError("could not create startup script temp file", sysError("open", errno)));
  uniqueFd f(fd);
  auto st = writeAll(f.get(), command);
  if (!st) {
    f.reset();
    ::unlink(path.c_str());
    return std::unexpected(wrapError("could not write startup script", st.error()));
  }
  if (::fchmod(f.get(), 0400) != 0) {
    int e = errno;
    f.reset();
    ::unlink(path.c_str());
    return std::unexpected(wrapError("could not write startup script", sysError("chmod", e)));
  }
  return path;
}

}  // namespace

// The limit applies to the trimmed text: 122880 bytes still go inline, 122881 go to a script. Once
// the script exists the caller owns it through tmpScript, which stays empty in the other cases.
result<ptyLaunch> planPTYLaunch(const std::string& shell, const std::string& command) {
  std::string cmdText = trimSpace(command);
  ptyLaunch l;
  if (cmdText.empty()) {
    l.path = shell;
    l.argv = {shell};
  } else if (cmdText.size() <= maxInlineCommandBytes) {
    l.path = "/bin/sh";
    l.argv = {"/bin/sh", "-c", cmdText};
  } else {
    auto script = writeStartupScript(cmdText);
    if (!script) return std::unexpected(script.error());
    l.tmpScript = *script;
    l.path = "/bin/sh";
    l.argv = {"/bin/sh", l.tmpScript};
  }
  return l;
}

int exitCodeFromWaitErr(const result<waitOutcome>& w) {
  if (!w) return -1;
  return w->exitCode;
}

result<std::unique_ptr<ptyProcess>> ptyProcess::start(const ptyProgram& program) {
  auto launch = planPTYLaunch(program.shell, program.command);
  if (!launch) return std::unexpected(launch.error());
  std::unique_ptr<ptyProcess> p(new ptyProcess);
  p->tmpScript_ = launch->tmpScript;  // removed by the destructor on any failure below
  p->wake_ = uniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_) return std::unexpected(sysError("eventfd", errno));
  ptyStartSpec spec{launch->path, launch->argv, program.env, program.cwd};
  auto started = startPTYCommand(spec, program.cols, program.rows, program.openPTY);
  if (!started) return std::unexpected(started.error());
  p->pid_ = started->first;
  p->master_ = std::move(started->second);
  return p;
}

// Marks the child reaped under the same lock as the kill, so that sendSignal cannot hit the pid
// once waitProcess has freed it. The wait itself runs after the lock is dropped.
ptyProcess::~ptyProcess() {
  hangUp();
  bool reap = false;
  {
    checkedLock lk(reapMu_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reaped_ = reap = true;
    }
  }
  if (reap) (void)waitProcess(pid_);
  if (!tmpScript_.empty()) ::unlink(tmpScript_.c_str());
}

void ptyProcess::pumpOutput(const std::function<void(std::string_view)>& onOutput) {
  // One buffer for the life of the pump; receivers copy what they keep.
  auto buf = std::make_unique_for_overwrite<char[]>(ptyReadChunkBytes);
  int fd = master_.get();
  for (;;) {
    if (hungUp()) return;
    ssize_t n = ::read(fd, buf.get(), ptyReadChunkBytes);
    if (n > 0) {
      onOutput(std::string_view(buf.get(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;  // EIO: every slave descriptor is closed
    // Nothing to read for now, so sleep until the master or wake_ has news. POLLHUP on the master
    // is not tested here: the loop goes back to read(), which delivers what is left and then
    // reports the end.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (p[1].revents & POLLIN)) return;
    if (r > 0 && (p[0].revents & POLLNVAL)) return;
  }
}

int ptyProcess::waitExit(std::stop_token stop) {
  if (pid_ <= 0) return -1;
  // A stop request kills the program so the wait below ends; the child is waited
  // for without reaping first, so the kill can never hit a reused pid.
  std::stop_callback onStop(stop, [this] { kill(); });
  int code = -1;
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (r == 0) break;
    if (errno == EINTR) continue;
    break;  // reaped elsewhere or not our child: nothing to wait for
  }
  {
    // Whoever sets reaped_ first does the reaping; code stays -1 here if the child was already
    // reaped. After a successful waitid the child has exited, so waitProcess does not hold the
    // lock for long.
    checkedLock lk(reapMu_);
    if (!reaped_) {
      reaped_ = true;
      code = exitCodeFromWaitErr(waitProcess(pid_));
    }
  }
  if (!tmpScript_.empty()) {
    ::unlink(tmpScript_.c_str());
    tmpScript_.clear();
  }
  return code;
}

// Sends data in pieces as the terminal takes them: of 10 bytes, a write that takes 6 leaves 4 for
// the next round. On an error the caller is not told how much had already gone out.
status ptyProcess::write(std::string_view data) {
  int fd = master_.get();
  while (!data.empty()) {
    if (hungUp()) return fail("pty closed");
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return fail("pty write made no progress");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(sysError("write pty", errno));
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return std::unexpected(sysError("poll pty", errno));
    if (r > 0 && (p[1].revents & POLLIN)) return fail("pty closed");
    if (r > 0 && (p[0].revents & (POLLERR | POLLNVAL))) return fail("pty closed");
  }
  return {};
}

// Makes up to eight attempts with no pause between them, each setting the size and reading it
// back, since a successful TIOCSWINSZ alone is not taken as proof. Only the last attempt's failure
// is returned.
status ptyProcess::resize(int cols, int rows) {
  std::string lastErr;
  int fd = master_.get();
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) {
      lastErr = sysError("set window size", errno).msg;
      continue;
    }
    struct winsize got {};
    if (::ioctl(fd, TIOCGWINSZ, &got) != 0) {
      lastErr = sysError("get window size", errno).msg;
      continue;
    }
    if (got.ws_col == ws.ws_col && got.ws_row == ws.ws_row) return {};
    char buf[160];
    std::snprintf(buf, sizeof buf, "pty size remained %dx%d after resize to %dx%d", got.ws_col, got.ws_row, cols,
                  rows);
    lastErr = buf;
  }
  return fail(lastErr);
}

void ptyProcess::kill() { sendSignal(SIGKILL); }

// Holding reapMu_ across the check and the kill keeps waitExit from reaping the pid in between.
void ptyProcess::sendSignal(int sig) {
  checkedLock lk(reapMu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

status ptyProcess::writeNoWait(std::string_view data) {
  while (!data.empty()) {
    if (hungUp()) return fail("pty closed");
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {};
    return std::unexpected(sysError("write pty", n < 0 ? errno : EIO));
  }
  return {};
}

// Sets the flag first, then makes wake_ readable; the exchange lets only the first call do so. The
// eventfd is never read, so it stays readable and also ends polls that begin later.
void ptyProcess::hangUp() {
  if (hungUp_.exchange(true)) return;
  if (wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

}  // namespace yorbe
