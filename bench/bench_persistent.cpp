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
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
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

// The executable under test: YORBE_BENCH_YORBED names another build (to compare two
// builds in one sitting); the chain's other processes are started from it too.
std::string yorbedBin() {
  const char* v = ::getenv("YORBE_BENCH_YORBED");
  return v && *v ? v : YORBED_BIN;
}


struct proc {
  pid_t pid = -1;
  uniqueFd in, out;
  std::string buf;

  proc(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto i = makePipe();
    auto o = makePipe();
    spawnOptions so;
    so.path = yorbedBin();
    so.argv = {so.path};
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

// The bytes a PTY in its default mode delivers for the file: every LF becomes CR LF.
size_t ptyBytesOf(const std::string& file) {
  size_t n = 0, lf = 0;
  uniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t k = ::read(fd.get(), buf.data(), buf.size());
    if (k <= 0) break;
    n += static_cast<size_t>(k);
    lf += static_cast<size_t>(std::count(buf.data(), buf.data() + k, '\n'));
  }
  return n + lf;
}

size_t decodedLen(std::string_view b64) {
  size_t n = b64.size() / 4 * 3;
  if (!b64.empty() && b64.back() == '=') --n;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --n;
  return n;
}

// Attaches a session that cats the file once it gets a line of input, so that the
// whole file comes as live output (none of it in the attach's replay); counts the
// decoded output until pty.exit. The clock runs from the input to pty.exit.
// With YORBE_BENCH_PERF_DIR set, each throughput run is sampled with `perf record`
// (call graphs) on the processes that pids() names once the session is attached,
// into DIR/<label>.data.
struct perfRecording {
  perfRecording(const std::string& label, const std::vector<pid_t>& pids) {
    const char* dir = ::getenv("YORBE_BENCH_PERF_DIR");
    if (!dir || !*dir || pids.empty()) return;
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    spawnOptions so;
    so.path = "/usr/bin/perf";
    so.argv = {"perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g", "-o",
               std::string(dir) + "/" + label + ".data", "-p", list};
    auto pid = spawnProcess(so);
    if (pid) {
      pid_ = *pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
    }
  }
  ~perfRecording() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    (void)waitProcess(pid_);
  }
  pid_t pid_ = -1;
};

double throughputMBs(proc& p, const std::string& file, size_t& received, const std::string& label = {},
                     const std::function<std::vector<pid_t>()>& pids = {}) {
  std::string session = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(clk::now().time_since_epoch().count());
  // The program prints a marker before the file; what came before it (the attach's
  // replay of the empty screen) is not counted.
  const std::string marker = "<<bench-start>>";
  p.send(R"({"id":1,"method":"pty.attach","params":{"session_id":")" + session +
         R"(","attachment_id":"b","client_attachment_token":"t","cols":200,"rows":50,"command":"stty -echo; head -c1 >/dev/null; printf ')" +
         marker + "'; exec cat " + file + R"("}})");
  p.until("\"id\":1,");
  std::optional<perfRecording> perf;
  if (pids) perf.emplace(label, pids());
  auto t0 = clk::now();
  p.send(R"({"id":2,"method":"pty.write","params":{"session_id":")" + session +
         R"(","attachment_id":"b","client_attachment_token":"t","data_base64":")" + base64Encode("\n") + R"("}})");
  size_t bytes = 0;
  std::string before;
  bool started = false;
  for (;;) {
    std::string_view l = p.line();
    if (l.empty()) break;
    if (l.find("\"pty.exit\"") != std::string::npos) break;
    auto k = l.find("\"data_base64\":\"");
    if (k == std::string::npos) continue;
    k += 15;
    auto e = l.find('"', k);
    if (started) {
      bytes += decodedLen(l.substr(k, e - k));
      continue;
    }
    before += base64Decode(l.substr(k, e - k)).value_or("");
    if (auto at = before.find(marker); at != std::string::npos) {
      started = true;
      bytes = before.size() - at - marker.size();
    }
  }
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  received = bytes;
  return static_cast<double>(std::filesystem::file_size(file)) / 1e6 / secs;
}

// Pids of processes whose command line contains every one of the words.
std::vector<pid_t> processesWith(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its command line then reads as empty.
    std::string cmd = readFile((e.path() / "cmdline").string()).value_or("");
    for (auto& ch : cmd)
      if (ch == '\0') ch = ' ';
    bool all = !cmd.empty();
    for (auto& w : words) all = all && cmd.find(w) != std::string::npos;
    if (all) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string commandLine(pid_t pid) {
  std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (auto& ch : cmd)
    if (ch == '\0') ch = ' ';
  return cmd;
}

// CPU seconds (user + system) a process has used so far; negative once it is gone.
double processCPU(pid_t pid) {
  std::string st = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto rp = st.rfind(')');
  if (rp == std::string::npos) return -1;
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
  if (f.size() <= 12) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU used by a set of processes during a measurement. The set is looked up anew
// every 50 ms, so a process that starts during it (a keeper) counts, and each
// process's last reading is kept, so one that ends during it (a keeper whose
// program ended) counts up to its last sample too.
class cpuMeter {
 public:
  explicit cpuMeter(std::function<std::vector<pid_t>()> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_()) {
      base_[p] = last_[p] = std::max(0.0, processCPU(p));
      names_[p] = commandLine(p);
    }
    sampler_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!done_) {
        lk.unlock();
        sample();
        lk.lock();
        cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
    });
  }
  // Stops sampling and returns the CPU seconds used since construction.
  double stop() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    sampler_.join();
    sample();
    double total = 0;
    for (auto& [p, v] : last_) total += v - (base_.count(p) ? base_[p] : 0.0);
    return total;
  }
  // After stop: the CPU seconds of each process.
  std::map<pid_t, double> perProcess() const {
    std::map<pid_t, double> out;
    for (auto& [p, v] : last_) out[p] = v - (base_.count(p) ? base_.at(p) : 0.0);
    return out;
  }

  // After stop: the command line of each process, as first seen.
  const std::map<pid_t, std::string>& commandLines() const { return names_; }

 private:
  void sample() {
    for (pid_t p : pids_()) {
      double v = processCPU(p);
      if (v >= 0) last_[p] = std::max(last_[p], v);
      if (!names_.count(p)) names_[p] = commandLine(p);
    }
  }
  std::function<std::vector<pid_t>()> pids_;
  std::map<pid_t, double> base_, last_;
  std::map<pid_t, std::string> names_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread sampler_;
};

// Ends the daemons of one of our own slots, by pid.
void killSlot(const std::string& slot) {
  for (pid_t p : processesWith({"--slot " + slot + " "})) ::kill(p, SIGKILL);
}

double connectMs(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto t0 = clk::now();
  proc c(args, env);
  c.send(R"({"id":1,"method":"ping"})");
  c.line();
  return since(t0) / 1000;
}

// Time to start and reap /bin/true, the floor of any process start.
double trueMs() {
  auto t0 = clk::now();
  spawnOptions so;
  so.path = "/bin/true";
  so.argv = {"/bin/true"};
  auto pid = spawnProcess(so);
  if (pid) (void)waitProcess(*pid);
  return since(t0) / 1000;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Reconnect with router and holder running: a new proxy until its first answer,
// next to plain stdio until its first answer and /bin/true until it is reaped,
// interleaved so that load changes hit all three alike.
void reconnectFigures(const std::string& slot, const std::vector<std::string>& env, int n) {
  connectMs(proxyArgs(slot), env);  // starts router and holder
  std::vector<double> t, plain, proxied;
  std::string loadBefore = loadAverage();
  for (int i = 0; i < n; ++i) {
    t.push_back(trueMs());
    plain.push_back(connectMs({"serve", "--stdio"}, env));
    proxied.push_back(connectMs(proxyArgs(slot), env));
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("reconnect, router and holder running (%d runs each, interleaved; load %s -> %s):\n", n,
              loadBefore.c_str(), loadAverage().c_str());
  std::printf("  /bin/true, start to exit:             median %.2f ms (min %.2f)\n", med(t), lo(t));
  std::printf("  serve --stdio, start to first answer: median %.2f ms (min %.2f)\n", med(plain), lo(plain));
  std::printf("  proxy -> router, start to first answer: median %.2f ms (min %.2f); %.2f ms over plain stdio\n",
              med(proxied), lo(proxied), med(proxied) - med(plain));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dataDir = ::getenv("YORBE_BENCH_DIR") ? ::getenv("YORBE_BENCH_DIR") : "/tmp";
  int reconnectRuns = 15, throughputRuns = 1;
  bool onlyReconnect = false, skipThroughput = false, skipLatency = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reconnect-only") onlyReconnect = true;
    else if (a == "--no-throughput") skipThroughput = true;
    else if (a == "--no-latency") skipLatency = true;
    else if (a == "--reconnect-runs" && i + 1 < argc) reconnectRuns = std::max(1, std::atoi(argv[++i]));
    else if (a == "--throughput-runs" && i + 1 < argc) throughputRuns = std::max(1, std::atoi(argv[++i]));
    else dataDir = a;
  }
  std::string dir = std::filesystem::temp_directory_path() / ("yorbe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/home");
  auto env = baseEnv(dir + "/home");
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("YORBE_REMOTE_DAEMON_SOCKET_DIR", (dir + "/home/sock").c_str(), 1);
  const std::string slot = "bench" + std::to_string(::getpid());
  std::printf("load average at start: %s\n", loadAverage().c_str());

  if (onlyReconnect) {
    reconnectFigures(slot, env, reconnectRuns);
    killSlot(slot);
    std::filesystem::remove_all(dir);
    return 0;
  }

  std::vector<std::string> files;
  for (const char* f : {"ascii-200MB.txt", "sgr-200MB.txt", "utf8-200MB.txt", "utf8-100MB.txt"}) {
    if (std::string(f) == "utf8-100MB.txt" && std::filesystem::exists(dataDir + "/utf8-200MB.txt")) continue;
    if (std::filesystem::exists(dataDir + "/" + f)) files.push_back(dataDir + "/" + f);
  }
  if (files.empty() && !skipThroughput) {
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

  // Connection time with nothing running (router and holder start).
  std::vector<double> cold;
  for (int i = 0; i < 5; ++i) {
    std::string s = slot + "c" + std::to_string(i);
    cold.push_back(connectMs(proxyArgs(s), env));
    killSlot(s);
  }
  std::printf("connect until first answer, router and holder start: median %.1f ms (of %zu)\n",
              summarize(cold).p50, cold.size());
  reconnectFigures(slot, env, reconnectRuns);

  if (!skipLatency) {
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
  if (skipThroughput) files.clear();
  auto role = [](const std::string& cmd) -> std::string {
    if (cmd.find("--persistent-server") != std::string::npos) return "router";
    if (cmd.find("--holder") != std::string::npos) return "holder";
    if (cmd.find("--keeper") != std::string::npos) return "keeper";
    if (cmd.find("--persistent ") != std::string::npos) return "proxy";
    return "other";
  };
  for (const auto& file : files) {
    const size_t want = ptyBytesOf(file);
    auto name = std::filesystem::path(file).filename().string();
    std::vector<double> rawMBs, plainMBs, chainMBs, plainCPU, chainCPU;
    std::map<std::string, std::vector<double>> parts;
    bool plainComplete = true, chainComplete = true;
    for (int run = 0; run < throughputRuns; ++run) {
      size_t gotPlain = 0, gotChain = 0;
      if (const char* raw = ::getenv("YORBE_BENCH_PTYBENCH"); raw && *raw) {
        // The physical limit in the same loop: a raw PTY reader of the same file.
        std::string out;
        if (FILE* f = ::popen((std::string(raw) + " " + file).c_str(), "r")) {
          char b[1024];
          while (std::fgets(b, sizeof b, f)) out += b;
          ::pclose(f);
        }
        if (auto k = out.find("mb_s="); k != std::string::npos) rawMBs.push_back(std::atof(out.c_str() + k + 5));
      }
      {
        proc plain({"serve", "--stdio"}, env);
        pid_t pp = plain.pid;
        cpuMeter m([pp] { return std::vector<pid_t>{pp}; });
        plainMBs.push_back(throughputMBs(plain, file, gotPlain, name + "-plain-" + std::to_string(run),
                                         [pp] { return std::vector<pid_t>{pp}; }));
        plainCPU.push_back(m.stop());
      }
      {
        proc proxied(proxyArgs(slot), env);
        proxied.send(R"({"id":0,"method":"ping"})");
        proxied.line();
        pid_t pp = proxied.pid;
        auto pids = [&] {
          auto v = processesWith({"--slot " + slot + " "});
          if (std::find(v.begin(), v.end(), pp) == v.end()) v.push_back(pp);
          return v;
        };
        cpuMeter m(pids);
        chainMBs.push_back(throughputMBs(proxied, file, gotChain, name + "-chain-" + std::to_string(run), pids));
        chainCPU.push_back(m.stop());
        for (auto& [p, v] : m.perProcess()) parts[role(m.commandLines().at(p))].push_back(v);
      }
      plainComplete = plainComplete && gotPlain == want;
      chainComplete = chainComplete && gotChain == want;
      if (gotPlain != want || gotChain != want)
        std::printf("  %s run %d: plain got %zu, chain got %zu of %zu bytes\n", name.c_str(), run + 1, gotPlain,
                    gotChain, want);
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    if (!rawMBs.empty())
      std::printf("%s raw PTY reader:          %6.1f MB/s\n", name.c_str(), med(rawMBs));
    std::printf("%s plain stdio:             %6.1f MB/s (%s), daemon CPU %.2f s (median of %d)%s\n", name.c_str(),
                med(plainMBs), plainComplete ? "every byte" : "BYTES MISSING", med(plainCPU), throughputRuns,
                rawMBs.empty() ? "" : ("; throughput " + std::to_string(med(plainMBs) / med(rawMBs)).substr(0, 4) +
                                       " of the raw PTY reader").c_str());
    std::printf("%s proxy->router->holder:   %6.1f MB/s (%s), chain CPU %.2f s; throughput %.2f of plain, CPU %.2f of plain\n",
                name.c_str(), med(chainMBs), chainComplete ? "every byte" : "BYTES MISSING", med(chainCPU),
                med(chainMBs) / med(plainMBs), med(chainCPU) / med(plainCPU));
    std::string split;
    for (auto& [r, v] : parts) {
      char b[64];
      std::snprintf(b, sizeof b, " %s %.2f s", r.c_str(), med(v));
      split += b;
    }
    std::printf("  chain CPU by process (medians):%s\n", split.c_str());
  }
  killSlot(slot);
  std::filesystem::remove_all(dir);
  return 0;
}
