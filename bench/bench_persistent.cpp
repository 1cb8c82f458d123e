// End-to-end figures of the persistent path against plain `serve --stdio`:
// ping round trips, terminal output throughput, and the first connection's start-up.
//
//   bench_persistent [MB of output, default 200]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/spawn.h"

using namespace yorbe;
using clk = std::chrono::steady_clock;

namespace {

struct proc {
  pid_t pid = -1;
  uniqueFd in, out;
  std::string buf;

  proc(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto i = makePipe();
    auto o = makePipe();
    spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {YORBED_BIN};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = env;
    so.stdinFd = i->read.get();
    so.stdoutFd = o->write.get();
    pid = *spawnProcess(so);
    in = std::move(i->write);
    out = std::move(o->read);
    ::fcntl(out.get(), F_SETPIPE_SZ, 1 << 20);  // the reader must keep up, or it is dropped
    buf.reserve(4 << 20);
  }
  ~proc() {
    in.reset();
    ::kill(pid, SIGKILL);
    (void)waitProcess(pid);
  }
  void send(const std::string& line) { (void)writeAll(in.get(), line + "\n"); }
  size_t pos = 0;
  // Next line (without LF); valid until the next call.
  std::string_view line() {
    for (;;) {
      auto nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string_view l(buf.data() + pos, nl - pos);
        pos = nl + 1;
        return l;
      }
      buf.erase(0, pos);
      pos = 0;
      size_t old = buf.size();
      buf.resize(old + (1 << 20));
      ssize_t n = ::read(out.get(), buf.data() + old, 1 << 20);
      buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return {};
    }
  }
};

std::vector<std::string> baseEnv(const std::string& home) {
  return {"HOME=" + home, "YORBE_REMOTE_DAEMON_SOCKET_DIR=" + home + "/sock", "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
          "LANG=C.UTF-8"};
}

struct latency {
  double median, p99;
};

latency pingLatency(proc& p, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    p.send("{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}");
    p.line();
    us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Attaches a session that cats the file and counts decoded output until pty.exit.
// A client that falls behind is dropped by design, so the count tells a complete run.
double throughputMBs(proc& p, const std::string& file, size_t& received) {
  auto t0 = clk::now();
  p.send(R"({"id":1,"method":"pty.attach","params":{"session_id":"bench","client_attachment_token":"t","cols":200,"rows":50,"command":"stty -onlcr; cat )" +
         file + R"("}})");
  size_t bytes = 0;
  for (;;) {
    std::string_view l = p.line();
    if (l.empty()) break;
    if (l.find("\"pty.exit\"") != std::string::npos) break;
    auto k = l.find("\"data_base64\":\"");
    if (k == std::string::npos) continue;
    k += 15;
    auto e = l.find('"', k);
    bytes += (e - k) / 4 * 3;  // padding is negligible at this size
  }
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  received = bytes;
  return bytes / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  std::string dir = std::filesystem::temp_directory_path() / ("yorbe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/home");
  std::string file = dir + "/out.txt";
  {
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('!' + i % 90);
    line += '\n';
    uniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += line;
    for (size_t w = 0; w < mb << 20; w += chunk.size()) (void)writeAll(fd.get(), chunk);
  }
  auto env = baseEnv(dir + "/home");

  // First connection on a fresh host: the proxy starts the router.
  auto t0 = clk::now();
  double startupMs;
  {
    proc first({"serve", "--stdio", "--persistent", "--slot", "bench"}, env);
    first.send(R"({"id":1,"method":"ping"})");
    first.line();
    startupMs = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
  }
  std::printf("first connection (router start) until first answer: %.1f ms\n", startupMs);

  {
    proc plain({"serve", "--stdio"}, env);
    proc proxied({"serve", "--stdio", "--persistent", "--slot", "bench"}, env);
    pingLatency(plain, 50);
    pingLatency(proxied, 50);
    auto a = pingLatency(plain, 1000);
    auto b = pingLatency(proxied, 1000);
    std::printf("ping round trip, plain stdio:  median %.0f us, p99 %.0f us\n", a.median, a.p99);
    std::printf("ping round trip, via proxy:    median %.0f us, p99 %.0f us (added median %.0f us)\n", b.median, b.p99,
                b.median - a.median);
  }
  {
    size_t gotPlain = 0, gotProxy = 0;
    proc plain({"serve", "--stdio"}, env);
    double s = throughputMBs(plain, file, gotPlain);
    proc proxied({"serve", "--stdio", "--persistent", "--slot", "bench"}, env);
    double r = throughputMBs(proxied, file, gotProxy);
    size_t want = mb << 20;
    std::printf("terminal output %zu MiB, plain stdio: %.1f MB/s (%s: %zu of %zu bytes)\n", mb, s,
                gotPlain >= want ? "complete" : "client dropped", gotPlain, want);
    std::printf("terminal output %zu MiB, via proxy:   %.1f MB/s (%s: %zu of %zu bytes; %.0f%% of plain)\n", mb, r,
                gotProxy >= want ? "complete" : "client dropped", gotProxy, want, 100 * r / s);
  }
  // The router of this run ends with its slot's processes.
  std::system(("pkill -KILL -f 'slot bench' >/dev/null 2>&1; rm -rf " + dir).c_str());
  return 0;
}
