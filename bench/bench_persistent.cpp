// End-to-end figures of the persistent chain (proxy -> router -> holder) against plain
// `serve --stdio`, measured back to back in one run:
//   - connection time until the first answer, with nothing running (router and
//     holder start) and with both running;
//   - ping round trips and keystroke echo, with the latency each hop adds (the
//     holder hop is measured on the holder's own socket);
//   - terminal output throughput of the input files, with the daemons' CPU seconds.
//
//   bench_persistent [DIR with ascii-200MB.txt, sgr-200MB.txt, utf8-100MB.txt]
// Without files in DIR (default $YORBE_BENCH_DIR or /tmp) it writes a 200 MB ASCII
// file of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/spawn.h"
#include "holder/holder_client.h"
#include "persistent/daemon_auth.h"
#include "persistent/slot_paths.h"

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
  // Lines until one contains needle (false at end of output).
  bool until(std::string_view needle) {
    for (;;) {
      std::string_view l = line();
      if (l.empty() && pos == 0 && buf.empty()) return false;
      if (l.find(needle) != std::string_view::npos) return true;
    }
  }
};

std::vector<std::string> baseEnv(const std::string& home) {
  return {"HOME=" + home, "YORBE_REMOTE_DAEMON_SOCKET_DIR=" + home + "/sock", "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
          "LANG=C.UTF-8"};
}

std::vector<std::string> proxyArgs(const std::string& slot) { return {"serve", "--stdio", "--persistent", "--slot", slot}; }

struct stats {
  double p50, p99;
};

stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double since(clk::time_point t0) { return std::chrono::duration<double, std::micro>(clk::now() - t0).count(); }

stats pingLatency(proc& p, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    p.send("{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}");
    p.line();
    us.push_back(since(t0));
  }
  return summarize(us);
}

const char* kEchoProgram = "stty raw -echo; exec cat";

// A keystroke written with pty.write until its echo comes back as pty.data.
stats keystrokeEcho(proc& p, const std::string& session, int n) {
  p.send(R"({"id":1,"method":"pty.attach","params":{"session_id":")" + session +
         R"(","attachment_id":"a","client_attachment_token":"t","cols":80,"rows":24,"command":")" + kEchoProgram + R"("}})");
  p.until("\"id\":1");
  // The program is ready once a first key comes back.
  std::string key = base64Encode("k");
  auto write = [&](int id) {
    p.send(R"({"id":)" + std::to_string(id) + R"(,"method":"pty.write","params":{"session_id":")" + session +
           R"(","attachment_id":"a","client_attachment_token":"t","data_base64":")" + key + R"("}})");
  };
  write(2);
  p.until("\"pty.data\"");
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    write(10 + i);
    p.until("\"pty.data\"");
    us.push_back(since(t0));
  }
  return summarize(us);
}

// The same on the holder's socket: a data frame in, the echo as a data frame out.
stats holderEcho(const std::string& slot, int n) {
  auto paths = holderPathsForSlot(slot);
  auto sock = locatePersistentDaemonSocket(*paths);
  auto token = readPersistentDaemonTokenFile(paths->tokenPath);
  if (!paths || !sock || !token) return {0, 0};
  auto conn = dialPersistentDaemon(*sock, *token);
  if (!conn) return {0, 0};
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  holderClient c(std::move(*conn),
                 [&](uint32_t, std::string_view b) {
                   std::lock_guard lk(mu);
                   got += b.size();
                   cv.notify_all();
                 },
                 nullptr);
  (void)c.Create("holder-echo", 0, 0, 80, 24, kEchoProgram, "");
  (void)c.Attach("holder-echo", 0, 0, 1);
  auto roundTrip = [&] {
    std::unique_lock lk(mu);
    size_t before = got;
    lk.unlock();
    (void)c.Input(1, "k");
    lk.lock();
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return got > before; });
  };
  roundTrip();
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    roundTrip();
    us.push_back(since(t0));
  }
  (void)c.CloseSession("holder-echo");
  return summarize(us);
}

// Attaches a session that cats the file and counts decoded output until pty.exit.
double throughputMBs(proc& p, const std::string& file, size_t& received) {
  auto t0 = clk::now();
  p.send(R"({"id":1,"method":"pty.attach","params":{"session_id":"bench-)" + std::to_string(::getpid()) +
         std::to_string(clk::now().time_since_epoch().count()) +
         R"(","client_attachment_token":"t","cols":200,"rows":50,"command":"cat )" + file + R"("}})");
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
  return static_cast<double>(std::filesystem::file_size(file)) / 1e6 / secs;
}

// CPU seconds (user + system) of every process whose command line has all words.
double cpuSeconds(const std::vector<std::string>& words) {
  double total = 0;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cf(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cf)), {});
    for (auto& ch : cmd)
      if (ch == '\0') ch = ' ';
    bool all = !cmd.empty();
    for (auto& w : words) all = all && cmd.find(w) != std::string::npos;
    if (!all) continue;
    std::ifstream sf(e.path() / "stat");
    std::string st((std::istreambuf_iterator<char>(sf)), {});
    auto rp = st.rfind(')');
    if (rp == std::string::npos) continue;
    std::vector<std::string> f;
    std::string cur;
    for (char ch : st.substr(rp + 2)) {
      if (ch == ' ') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / hz;
  }
  return total;
}

double connectMs(const std::string& slot, const std::vector<std::string>& env) {
  auto t0 = clk::now();
  proc c(proxyArgs(slot), env);
  c.send(R"({"id":1,"method":"ping"})");
  c.line();
  return since(t0) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dataDir = argc > 1 ? argv[1] : (::getenv("YORBE_BENCH_DIR") ? ::getenv("YORBE_BENCH_DIR") : "/tmp");
  std::string dir = std::filesystem::temp_directory_path() / ("yorbe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/home");
  auto env = baseEnv(dir + "/home");
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("YORBE_REMOTE_DAEMON_SOCKET_DIR", (dir + "/home/sock").c_str(), 1);
  const std::string slot = "bench" + std::to_string(::getpid());

  std::vector<std::string> files;
  for (const char* f : {"ascii-200MB.txt", "sgr-200MB.txt", "utf8-100MB.txt"})
    if (std::filesystem::exists(dataDir + "/" + f)) files.push_back(dataDir + "/" + f);
  if (files.empty()) {
    std::string file = dir + "/ascii-200MB.txt";
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('!' + i % 90);
    line += '\n';
    uniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += line;
    for (size_t w = 0; w < size_t{200} << 20; w += chunk.size()) (void)writeAll(fd.get(), chunk);
    files.push_back(file);
  }

  // Connection time: nothing running, then router and holder running.
  std::vector<double> cold, warm;
  for (int i = 0; i < 5; ++i) {
    std::string s = slot + "c" + std::to_string(i);
    cold.push_back(connectMs(s, env));
    for (int j = 0; j < 4; ++j) warm.push_back(connectMs(s, env));
    std::system(("pkill -KILL -f 'slot " + s + "' >/dev/null 2>&1").c_str());
  }
  auto c = summarize(cold), w = summarize(warm);
  std::printf("connect until first answer, router and holder start: median %.1f ms (of %zu)\n", c.p50, cold.size());
  std::printf("connect until first answer, both running:           median %.1f ms (of %zu)\n", w.p50, warm.size());

  {
    proc plain({"serve", "--stdio"}, env);
    proc proxied(proxyArgs(slot), env);
    pingLatency(plain, 50);
    pingLatency(proxied, 50);
    auto a = pingLatency(plain, 1000);
    auto b = pingLatency(proxied, 1000);
    std::printf("ping round trip, plain stdio:          p50 %.0f us, p99 %.0f us\n", a.p50, a.p99);
    std::printf("ping round trip, proxy -> router:      p50 %.0f us, p99 %.0f us (proxy+router add %.0f us)\n", b.p50,
                b.p99, b.p50 - a.p50);
    auto ep = keystrokeEcho(plain, "echo-plain", 1000);
    auto eh = holderEcho(slot, 1000);
    auto ec = keystrokeEcho(proxied, "echo-chain", 1000);
    std::printf("keystroke echo, plain stdio (PTY in the serving process): p50 %.0f us, p99 %.0f us\n", ep.p50, ep.p99);
    std::printf("keystroke echo, on the holder socket:                      p50 %.0f us, p99 %.0f us\n", eh.p50, eh.p99);
    std::printf("keystroke echo, proxy -> router -> holder:                 p50 %.0f us, p99 %.0f us\n", ec.p50, ec.p99);
    std::printf("  added by the holder hop (holder socket vs plain): %.0f us; by proxy + router: %.0f us\n",
                eh.p50 - ep.p50, ec.p50 - eh.p50);
  }
  for (const auto& file : files) {
    size_t gotPlain = 0, gotChain = 0;
    const size_t want = std::filesystem::file_size(file);
    proc plain({"serve", "--stdio"}, env);
    double cpu0 = cpuSeconds({"serve --stdio"});
    double s = throughputMBs(plain, file, gotPlain);
    double plainCPU = cpuSeconds({"serve --stdio"}) - cpu0;
    proc proxied(proxyArgs(slot), env);
    proxied.send(R"({"id":0,"method":"ping"})");
    proxied.line();
    double d0 = cpuSeconds({"--slot " + slot});
    double r = throughputMBs(proxied, file, gotChain);
    double chainCPU = cpuSeconds({"--slot " + slot}) - d0;
    auto name = std::filesystem::path(file).filename().string();
    std::printf("%s plain stdio:             %6.1f MB/s (%s), daemon CPU %.2f s\n", name.c_str(), s,
                gotPlain + 4096 >= want ? "complete" : "client dropped", plainCPU);
    std::printf("%s proxy->router->holder:   %6.1f MB/s (%s), proxy+router+holder CPU %.2f s (%.0f%% of plain)\n",
                name.c_str(), r, gotChain + 4096 >= want ? "complete" : "client dropped", chainCPU, 100 * r / s);
  }
  std::system(("pkill -KILL -f 'slot " + slot + "' >/dev/null 2>&1; rm -rf " + dir).c_str());
  return 0;
}
