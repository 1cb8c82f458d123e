// End-to-end figures of yorbed-attach over the whole local persistent chain (client,
// stdio proxy, router, session PTY):
//   - keystroke echo: a key written to the client's terminal until its echo, drawn by
//     the session's terminal line discipline, is back on that terminal;
//   - output throughput: `cat FILE` in the session with the client's output going to
//     /dev/null, next to the raw PTY reader of the peer baselines on the same file
//     (runs interleaved), plus one run whose output is counted.
//
//   bench_attach [FILE] [RUNS] [PTYBENCH]
// FILE defaults to the peers' ascii-200MB.txt, PTYBENCH to the peers' built reader.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/spawn.h"

using namespace yorbe;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string gTmp;
std::vector<std::string> gEnv;
const std::string kSlot = "bench-attach-" + std::to_string(::getpid());

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Reads from fd until want appears in what was read (or the time runs out).
bool readUntil(int fd, std::string& seen, const std::string& want, std::chrono::milliseconds limit) {
  auto deadline = clk::now() + limit;
  while (seen.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void echoLatency(int samples) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  uniqueFd m(master);
  uniqueFd slave(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
  winsize ws{24, 80, 0, 0};
  ::ioctl(slave.get(), TIOCSWINSZ, &ws);
  spawnOptions so;
  so.path = YORBED_ATTACH_BIN;
  so.argv = {YORBED_ATTACH_BIN, "--slot", kSlot, "echo"};
  so.env = gEnv;
  so.newSession = true;
  so.controllingTTY = 0;
  so.stdinFd = so.stdoutFd = so.stderrFd = slave.get();
  auto pid = spawnProcess(so);
  if (!pid) {
    std::printf("cannot start yorbed-attach: %s\n", pid.error().msg.c_str());
    return;
  }
  slave.reset();
  std::string seen;
  if (!readUntil(m.get(), seen, "in$ ", 20s)) {
    std::printf("no prompt from the session\n");
    ::kill(*pid, SIGKILL);
    return;
  }
  std::vector<double> us;
  for (int i = 0; i < samples + 20; ++i) {
    // A letter, echoed as itself; then DEL, echoed as backspace, blank, backspace.
    for (auto [key, echo] : {std::pair<std::string, std::string>{"x", "x"}, {"\x7f", "\b \b"}}) {
      seen.clear();
      auto t0 = clk::now();
      (void)writeAll(m.get(), key);
      if (!readUntil(m.get(), seen, echo, 5s)) {
        std::printf("echo lost\n");
        ::kill(*pid, SIGKILL);
        return;
      }
      if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
      std::this_thread::sleep_for(2ms);
    }
  }
  (void)writeAll(m.get(), "\r~.");
  (void)waitProcess(*pid);
  std::printf("keystroke echo through yorbed-attach and the local chain (%zu keys): p50 %.0f us, p90 %.0f us, p99 %.0f us\n",
              us.size(), percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
}

// One session that cats file; the client's output goes to out (a path). Returns MB/s of
// file bytes over the time from typing the command to the client's exit, and its code.
std::pair<double, int> attachThroughput(const std::string& file, const std::string& session, const std::string& out,
                                        size_t* counted = nullptr) {
  auto in = makePipe();
  auto outPipe = makePipe();
  uniqueFd outFd(counted ? -1 : ::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  uniqueFd errFd(::open((gTmp + "/attach.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  spawnOptions so;
  so.path = YORBED_ATTACH_BIN;
  so.argv = {YORBED_ATTACH_BIN, "--slot", kSlot, session};
  so.env = gEnv;
  so.stdinFd = in->read.get();
  so.stdoutFd = counted ? outPipe->write.get() : outFd.get();
  so.stderrFd = errFd.get();
  auto t0 = clk::now();
  auto pid = spawnProcess(so);
  if (!pid) return {0, -1};
  in->read.reset();
  outPipe->write.reset();
  (void)writeAll(in->write.get(), "exec cat " + file + "\n");
  in->write.reset();
  if (counted) {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(outPipe->read.get(), buf, sizeof buf)) > 0) *counted += static_cast<size_t>(n);
  }
  auto w = waitProcess(*pid);
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  return {static_cast<double>(std::filesystem::file_size(file)) / 1e6 / secs, w ? w->exitCode : -1};
}

double rawReader(const std::string& ptybench, const std::string& file) {
  auto in = makePipe();
  auto out = makePipe();
  spawnOptions so;
  so.path = ptybench;
  so.argv = {ptybench, file};
  so.stdoutFd = out->write.get();
  auto pid = spawnProcess(so);
  if (!pid) return 0;
  out->write.reset();
  std::string text;
  readUntil(out->read.get(), text, "\n", 600s);
  (void)waitProcess(*pid);
  auto p = text.find("mb_s=");
  return p == std::string::npos ? 0 : std::atof(text.c_str() + p + 5);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string file = argc > 1 ? argv[1] : "/work/peers/data/ascii-200MB.txt";
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string ptybench = argc > 3 ? argv[3] : "/work/peers/build/ptybench";
  char tmpl[] = "/tmp/bench-attach-XXXXXX";
  gTmp = ::mkdtemp(tmpl);
  std::filesystem::create_directories(gTmp + "/home");
  std::ofstream(gTmp + "/inner.rc") << "PS1='in$ '\n";
  gEnv = {"HOME=" + gTmp + "/home", "YORBE_REMOTE_DAEMON_SOCKET_DIR=" + gTmp + "/sock", "PATH=/usr/bin:/bin",
          "SHELL=/bin/sh", "TMPDIR=" + gTmp, "LANG=C.UTF-8", "ENV=" + gTmp + "/inner.rc"};

  echoLatency(1000);

  if (!std::filesystem::exists(file)) {
    std::printf("no %s: output throughput not measured\n", file.c_str());
  } else {
    size_t counted = 0;
    auto check = attachThroughput(file, "counted", "", &counted);
    std::printf("counted run: %zu bytes reached the client's output for %ju file bytes, exit %d, %.1f MB/s\n",
                counted, static_cast<uintmax_t>(std::filesystem::file_size(file)), check.second, check.first);
    std::vector<double> ours, raw;
    bool haveRaw = ::access(ptybench.c_str(), X_OK) == 0;
    for (int i = 0; i < runs; ++i) {
      auto r = attachThroughput(file, "out" + std::to_string(i), "/dev/null");
      // Exit 0 is the session's own status seen at the very end. Otherwise the router
      // dropped this client (its queue overflowed) and the session ended before the
      // client was back, so the run did not deliver every byte: it does not count.
      if (r.second == 0) ours.push_back(r.first);
      std::printf("run %d: yorbed-attach > /dev/null %.1f MB/s (exit %d%s)", i + 1, r.first, r.second,
                  r.second == 0 ? "" : ", dropped by the router: not counted");
      if (haveRaw) {
        raw.push_back(rawReader(ptybench, file));
        std::printf(", raw PTY reader %.1f MB/s", raw.back());
      }
      std::printf("\n");
    }
    double mo = percentile(ours, 0.5);
    std::printf("complete runs: %zu of %d\n", ours.size(), runs);
    if (haveRaw) {
      double mr = percentile(raw, 0.5);
      std::printf("median: yorbed-attach %.1f MB/s, raw PTY reader %.1f MB/s, ratio %.2f\n", mo, mr, mo / mr);
    } else {
      std::printf("median: yorbed-attach %.1f MB/s (no raw reader at %s)\n", mo, ptybench.c_str());
    }
  }
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("--slot " + kSlot + " ") != std::string::npos || cmd.ends_with("--slot " + kSlot + " "))
      ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
  std::filesystem::remove_all(gTmp);
  return 0;
}
