/*
 * Starts real child processes and checks what they inherit, how failed starts are reported and how
 * their end is decoded. Most cases fill a spawnOptions, spawn, drop the parent's copies of the
 * child's descriptors, read the output to its end and then wait for the pid. Smaller tests cover
 * error wrapping, the guard that turns an exception into a log text, and descriptor ownership.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/fault.h"
#include "common/fd.h"
#include "common/result.h"
#include "common/spawn.h"

using namespace yorbe;

namespace {

// Stops at end of file or on an error. A pipe reaches its end only when every write end is closed,
// so callers must close their own first.
std::string readAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = readSome(fd, buf, sizeof buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace

TEST(Spawn, RunsWithEnvDirAndExtraDescriptors) {
  auto out = makePipe();
  auto extra = makePipe();
  ASSERT_TRUE(out && extra);
  spawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "echo \"$FOO\"; pwd; echo via3 >&3; echo nothing-else-open; ls /proc/self/fd | wc -l"};
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.dir = "/tmp";
  o.stdoutFd = out->write.get();
  // Each pair gives the number in the child, then the parent's descriptor to put there.
  o.extraFds = {{3, extra->write.get()}};
  auto pid = spawnProcess(o);
  ASSERT_TRUE(pid) << pid.error().msg;
  // Both write ends must go before reading, or the reads would wait on the parent's own open
  // copies.
  out->write.reset();
  extra->write.reset();
  std::string got = readAllFd(out->read.get());
  auto w = waitProcess(*pid);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->exitCode, 0);
  // 0,1,2,3 plus the one ls opens for /proc/self/fd: no stray inherited descriptor.
  EXPECT_EQ(got, "bar\n/tmp\nnothing-else-open\n5\n");
  EXPECT_EQ(readAllFd(extra->read.get()), "via3\n");
}

TEST(Spawn, ReportsExecAndChdirFailures) {
  spawnOptions o;
  o.path = "/nonexistent/prog";
  // A failed exec comes back as an error from the spawn itself, with no pid to wait for.
  auto r = spawnProcess(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fork/exec /nonexistent/prog: no such file or directory");

  o.path = "/bin/true";
  o.dir = "/nonexistent-dir";
  r = spawnProcess(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "chdir /nonexistent-dir: no such file or directory");

  o.path = "definitely-not-a-program-here";
  // Clearing the directory leaves the program name as the only cause of failure.
  o.dir.clear();
  r = spawnProcess(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("executable file not found"), std::string::npos);
}

TEST(Spawn, NewSessionWithControllingTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  uniqueFd m(master), s(slave);
  spawnOptions o;
  o.path = "/bin/sh";
  // A controlling terminal makes /dev/tty openable; the session id equals the pid.
  o.argv = {"sh", "-c", "test -t 0 && echo tty-ok >/dev/tty; ps -o sid= -p $$ | tr -d ' '; echo pid $$"};
  o.newSession = true;
  // Descriptor 0 in the child is the terminal's slave end, set as its stdin on the next line.
  o.controllingTTY = 0;
  o.stdinFd = o.stdoutFd = o.stderrFd = s.get();
  auto pid = spawnProcess(o);
  ASSERT_TRUE(pid) << pid.error().msg;
  // While the parent holds the slave end open, the read loop on the master would never see the
  // child's side go away.
  s.reset();
  std::string got;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(m.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child side is gone
    got.append(buf, static_cast<size_t>(n));
  }
  auto w = waitProcess(*pid);
  ASSERT_TRUE(w);
  EXPECT_NE(got.find("tty-ok"), std::string::npos) << got;
  // The terminal turns each newline into \r\n. The first number is the session id printed by ps,
  // the second the shell's own pid, and both must equal the spawned pid.
  EXPECT_NE(got.find(std::to_string(*pid) + "\r\npid " + std::to_string(*pid)), std::string::npos) << got;
}

TEST(Spawn, ChildSeesDefaultSignalsEvenWhenParentIgnoresSigpipe) {
  // Ignored signals stay ignored across exec, so unless the spawn resets them the mask read below
  // would have the SIGPIPE bit set.
  ignoreSigpipe();
  auto out = makePipe();
  ASSERT_TRUE(out);
  spawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "grep SigIgn /proc/self/status"};
  o.stdoutFd = out->write.get();
  auto pid = spawnProcess(o);
  ASSERT_TRUE(pid);
  out->write.reset();
  std::string got = readAllFd(out->read.get());
  (void)waitProcess(*pid);
  EXPECT_EQ(got, "SigIgn:\t0000000000000000\n");
}

TEST(Spawn, ExitStatusAndSignal) {
  spawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "exit 7"};
  auto pid = spawnProcess(o);
  ASSERT_TRUE(pid);
  EXPECT_EQ(waitProcess(*pid)->exitCode, 7);
  // The shell kills itself, so the status holds a signal; exitCode is then -1, which no normal
  // exit gives.
  o.argv = {"sh", "-c", "kill -9 $$"};
  pid = spawnProcess(o);
  ASSERT_TRUE(pid);
  auto w = waitProcess(*pid);
  EXPECT_EQ(w->exitCode, -1);
  EXPECT_EQ(w->signal, 9);
}

TEST(Errors, WrapAsOuterColonInner) {
  // Wrapping puts a prefix before the message and keeps the innermost code, so callers can still
  // test for 111.
  error inner("connection refused", 111);
  auto e = wrapError("dial", wrapError("connect", inner));
  EXPECT_EQ(e.msg, "dial: connect: connection refused");
  EXPECT_EQ(e.code, 111);
  EXPECT_EQ(sysError("open x", ENOENT).msg, "open x: no such file or directory");
}

TEST(Fault, GuardedTaskLogsAndContinues) {
  std::string logged;
  bool ok = runGuarded("stream", [] { throw std::runtime_error("boom"); }, [&](std::string_view l) { logged = l; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(logged.rfind("stream: boom\n", 0), 0u) << logged;
  EXPECT_GT(logged.size(), std::string("stream: boom\n").size());  // a stack trace follows
  EXPECT_TRUE(runGuarded("fine", [] {}, [&](std::string_view) { FAIL(); }));
}

TEST(Fd, DescriptorsAreCloseOnExecAndClosedOnce) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  EXPECT_TRUE(fcntl(p->read.get(), F_GETFD) & FD_CLOEXEC);
  // The raw number is kept so the kernel can be asked about it once the owner has let go.
  int raw = p->read.get();
  uniqueFd moved = std::move(p->read);
  EXPECT_FALSE(p->read.valid());
  moved.reset();
  // A second reset must do nothing, since the number could by then belong to another open file.
  moved.reset();
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}
