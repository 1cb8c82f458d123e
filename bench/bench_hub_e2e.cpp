// End-to-end figures of `yorbed serve --stdio`: output throughput as a client decodes
// it, keystroke latency, and the daemon's CPU and memory with many chatty sessions.
// Input files as in bench_hub (YORBE_BENCH_DIR); YORBE_SCALE_SESSIONS overrides the
// 200 sessions of the scale run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/spawn.h"

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

std::string dataFile(const std::string& name) {
  const char* d = ::getenv("YORBE_BENCH_DIR");
  return std::string(d && *d ? d : "/tmp") + "/" + name;
}

// One daemon per object, under its own temporary home, spoken to in lines over two pipes. Closing
// its input asks it to end; the destructor does that, waits about 5 s and then kills it, so that
// no daemon outlives its benchmark.
class daemonProc {
 public:
  // SIGPIPE is ignored so that a write to a daemon that has ended fails instead of killing the
  // benchmark; callers then see the end as an empty line().
  daemonProc() {
    ::signal(SIGPIPE, SIG_IGN);
    home_ = (std::filesystem::temp_directory_path() / "yorbe-bench-home-XXXXXX").string();
    if (!::mkdtemp(home_.data())) return;
    auto in = makePipe();
    auto out = makePipe();
    spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {"yorbed", "serve", "--stdio"};
    so.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                      "SHELL=/bin/sh"};
    so.stdinFd = in->read.get();
    so.stdoutFd = out->write.get();
    auto pid = spawnProcess(so);
    if (pid) pid_ = *pid;
    // Only the parent's ends are kept. The child's ends close with the locals in and out; a write
    // end left open here would keep line() from seeing the end of output.
    in_ = std::move(in->write);
    out_ = std::move(out->read);
  }
  ~daemonProc() {
    in_.reset();
    if (pid_ > 0) {
      for (int i = 0; i < 500; ++i) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          // 0 marks the child as reaped, so the kill below cannot hit a process that has since got
          // the same number.
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)waitProcess(pid_);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  void closeInput() { in_.reset(); }
  void send(const std::string& line) { (void)writeAll(in_.get(), line + "\n"); }
  // Next complete line of output; empty at end of output.
  std::string line() {
    // pos_ marks the first unread byte. With "a\nb\nc" buffered, two calls return a and b and move
    // pos_ to 2 and 4; the third reads on until c has its newline. Consumed bytes are erased only
    // beyond 1 MiB, as shifting the buffer for each line would be slow.
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > (1 << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return l;
      }
      char chunk[1 << 16];
      auto n = readSome(out_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) return {};
      buf_.append(chunk, *n);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  std::string home_;
  pid_t pid_ = 0;
  uniqueFd in_, out_;
  std::string buf_;
  size_t pos_ = 0;
};

// A plain text search, not a JSON parser: the value ends at the next quote and escapes are not
// undone, which suits base64. From {"data_base64":"YQ=="} it returns YQ==; a missing key gives an
// empty string.
std::string field(const std::string& line, const std::string& key) {
  std::string k = "\"" + key + "\":\"";
  auto p = line.find(k);
  if (p == std::string::npos) return {};
  p += k.size();
  return line.substr(p, line.find('"', p) - p);
}

// command goes into the JSON unescaped, so it must hold no double quote or backslash. The
// attachment id and token are fixed, and BM_KeystrokeLatency repeats both in its writes.
std::string attachReq(int id, const std::string& sid, const std::string& command, int cols = 200, int rows = 50) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"pty.attach\",\"params\":{\"session_id\":\"" + sid +
         "\",\"attachment_id\":\"a\",\"client_attachment_token\":\"t\",\"cols\":" + std::to_string(cols) +
         ",\"rows\":" + std::to_string(rows) + ",\"command\":\"" + command + "\"}}";
}

void BM_StdioThroughput(benchmark::State& state, const char* name) {
  std::string file = dataFile(name);
  std::error_code ec;
  size_t bytes = std::filesystem::file_size(file, ec);
  if (ec) {
    state.SkipWithError("input file missing (set YORBE_BENCH_DIR)");
    return;
  }
  for (auto _ : state) {
    daemonProc d;
    d.send(attachReq(1, "bench", "exec cat " + file));
    std::optional<std::chrono::steady_clock::time_point> first;
    auto last = std::chrono::steady_clock::now();
    size_t got = 0;
    for (;;) {
      std::string l = d.line();
      if (l.empty()) break;
      if (l.starts_with("{\"event\":\"pty.data\"")) {
        auto b = base64Decode(field(l, "data_base64"));
        if (b && !b->empty()) {
          // The clock runs from the first decoded output to the last, so starting the daemon and
          // the shell is left out.
          if (!first) first = std::chrono::steady_clock::now();
          got += b->size();
          last = std::chrono::steady_clock::now();
        }
      } else if (l.starts_with("{\"event\":\"pty.exit\"")) {
        break;
      }
    }
    double secs = first ? std::chrono::duration<double>(last - *first).count() : 1;
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / secs;
    state.counters["decoded_bytes"] = static_cast<double>(got);
  }
}

void BM_KeystrokeLatency(benchmark::State& state) {
  daemonProc d;
  d.send(attachReq(1, "keys", "exec cat", 80, 24));
  // Wait for the attach response and the replay.
  for (int seen = 0; seen < 2;) {
    std::string l = d.line();
    if (l.empty()) {
      state.SkipWithError("daemon ended");
      return;
    }
    // The two may come in either order. Later ids start at 2, so the id prefix can match only the
    // attach response.
    if (l.starts_with("{\"id\":1") || l.starts_with("{\"event\":\"pty.ready\"")) ++seen;
  }
  std::vector<double> us;
  int id = 2;
  for (auto _ : state) {
    us.clear();
    // No key is a newline, so the 1000 bytes stay in one unfinished input line of the terminal and
    // cat does not get them; the echo is the line discipline's. Linux holds at most 4095 such
    // bytes, so many more keys would need a newline in between.
    for (int i = 0; i < 1000; ++i) {
      auto start = std::chrono::steady_clock::now();
      d.send("{\"id\":" + std::to_string(id++) +
             ",\"method\":\"pty.write\",\"params\":{\"session_id\":\"keys\",\"attachment_id\":\"a\","
             "\"client_attachment_token\":\"t\",\"data_base64\":\"YQ==\"}}");
      // Other lines, such as the answer to the write, are skipped. The next key is sent only after
      // this echo, so two echoes cannot merge into an event that would fail the exact comparison.
      for (;;) {
        std::string l = d.line();
        if (l.empty()) {
          state.SkipWithError("daemon ended");
          return;
        }
        if (l.starts_with("{\"event\":\"pty.data\"") && base64Decode(field(l, "data_base64")).value_or("") == "a")
          break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    // The library expects seconds, so a median of 80 us is passed as 0.00008. Of 1000 sorted
    // times, index 500 is the median and 990 the p99.
    state.SetIterationTime(us[us.size() / 2] / 1e6);
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

struct procStat {
  double cpuSecs = 0;
  long rssKB = 0;
};
procStat readProc(pid_t pid) {
  procStat p;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(st)), {});
  auto close = s.rfind(')');
  if (close != std::string::npos) {
    // The command name in parentheses can itself hold blanks and brackets, so fields are counted
    // from the last bracket. f[0] is field 3, the state, which makes f[11] and f[12] user and
    // system time in ticks: 150 + 50 ticks at 100 per second are 2 s.
    std::istringstream in(s.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() > 13) p.cpuSecs = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) p.rssKB = std::atol(line.c_str() + 6);
  return p;
}

void BM_ScaleChattySessions(benchmark::State& state) {
  int n = 200;
  if (const char* e = ::getenv("YORBE_SCALE_SESSIONS")) n = std::max(1, std::atoi(e));
  for (auto _ : state) {
    daemonProc d;
    // bash's read with a timeout waits 10 ms without starting a process.
    std::string cmd = "exec bash -c 'for ((i=0;i<1000;i++)); do echo line $i; read -t 0.01; done'";
    for (int i = 0; i < n; ++i) d.send(attachReq(i + 1, "s" + std::to_string(i), cmd, 80, 24));
    std::atomic<bool> stop{false};
    // From here on only this thread calls line(), whose buffer has no lock; the main thread keeps
    // to pid() and closeInput().
    std::thread drain([&] {
      int exits = 0;
      while (exits < n) {
        std::string l = d.line();
        if (l.empty()) break;
        if (l.starts_with("{\"event\":\"pty.exit\"")) ++exits;
      }
      stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    auto p0 = readProc(d.pid());
    long peak = 0;
    while (!stop && std::chrono::steady_clock::now() - t0 < 60s) {
      std::this_thread::sleep_for(500ms);
      peak = std::max(peak, readProc(d.pid()).rssKB);
    }
    auto p1 = readProc(d.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["sessions"] = n;
    // Percent of one core, for the daemon without its shells: 30 CPU seconds over 15 s of wall
    // time give 200.
    state.counters["daemon_cpu_pct"] = 100.0 * (p1.cpuSecs - p0.cpuSecs) / wall;
    state.counters["daemon_peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    d.closeInput();  // the daemon ends its sessions and its output
    // If the 60 s ran out first, the thread is still reading in line(); the end of output lets it
    // return, so the input has to be closed before the join.
    drain.join();
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_StdioThroughput, ascii, "ascii-200MB.txt")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_StdioThroughput, sgr, "sgr-200MB.txt")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_StdioThroughput, utf8, "utf8-100MB.txt")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_KeystrokeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
BENCHMARK(BM_ScaleChattySessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
