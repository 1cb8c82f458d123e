// Hub benchmarks: output throughput against a raw PTY reader of the same file, attach
// latency with a full scrollback, and memory per idle session.
//
// Input files come from YORBE_BENCH_DIR (the peers' generated data: ascii-200MB.txt,
// sgr-200MB.txt, utf8-100MB.txt, sgr-200col-16433lines.txt); without it a 50 MB ASCII
// file is generated in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/spawn.h"
#include "terminal/pty_model.h"
#include "pty/ws_pty.h"
#include "pty/ws_pty_testing.h"

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

// A persistent attach as an RPC client makes it.
attachRequest rpcAttach(const std::string& sid, const std::string& aid, int cols, int rows,
                        const std::string& command, bool requireExisting) {
  attachRequest r;
  r.sessionID = sid;
  r.attachmentID = aid;
  r.cols = cols;
  r.rows = rows;
  r.command = command;
  r.clientToken = "t";
  r.requireExisting = requireExisting;
  return r;
}

// A set, non-empty variable wins on every call. Otherwise the static initialiser runs once, so all
// benchmarks of the process share one generated file instead of writing it again.
std::string benchDir() {
  if (const char* d = ::getenv("YORBE_BENCH_DIR"); d && *d) return d;
  static std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "yorbe-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) return std::string("/tmp");
    std::ofstream f(t + "/ascii-50MB.txt");
    // The fixed seed gives the same text in every run, which keeps figures comparable between
    // runs.
    std::mt19937 rng(42);
    const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"};
    size_t total = 0;
    std::string line;
    while (total < 50000000) {
      line.clear();
      // The longest word with its blank is 8 characters, so a line ends at 70 to 77 characters
      // plus the newline, and the file at most 77 bytes past 50,000,000.
      while (line.size() < 70) {
        line += words[rng() % 9];
        line += ' ';
      }
      line += '\n';
      f << line;
      total += line.size();
    }
    return t;
  }();
  return dir;
}

// With generated data the sgr and utf8 names fall back to the ASCII file, so their figures then
// say nothing about escape sequences or multibyte text.
std::string inputFile(const std::string& name) {
  std::string p = benchDir() + "/" + name;
  if (std::filesystem::exists(p)) return p;
  return benchDir() + "/ascii-50MB.txt";
}

size_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// A tiny reader of a PTY master while `cat FILE` writes the slave: the physical limit.
void BM_RawPTYRead(benchmark::State& state, const char* name) {
  std::string file = inputFile(name);
  size_t bytes = fileSize(file);
  for (auto _ : state) {
    auto pair = openPlatformPTY();
    if (!pair) {
      state.SkipWithError("no pty");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    spawnOptions so;
    so.path = "/bin/cat";
    so.argv = {"cat", file};
    so.newSession = true;
    so.controllingTTY = 0;
    so.stdinFd = so.stdoutFd = so.stderrFd = pair->second.get();
    auto pid = spawnProcess(so);
    // The parent must give up its slave descriptor: as long as one is open, the master's read
    // blocks after cat has ended, and the loop below would not finish.
    pair->second.reset();
    std::vector<char> buf(wsPTYReadBytes);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(pair->first.get(), buf.data(), buf.size());
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Linux reports EIO on the master once the last slave descriptor is closed, so an error
      // other than EINTR is the normal end here.
      break;
    }
    if (pid) (void)waitProcess(*pid);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    // The rate is in file bytes, not in got, which can be larger when the terminal adds carriage
    // returns: 200,000,000 bytes in 0.5 s give 400 MB/s. The counter is overwritten in each
    // iteration and so shows the last one.
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / secs;
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// A session running `cat FILE` into one attachment drained by a reader thread.
void BM_HubThroughput(benchmark::State& state, const char* name, bool rendered) {
  std::string file = inputFile(name);
  size_t bytes = fileSize(file);
  for (auto _ : state) {
    wsPTYServerConfig c;
    c.Shell = "/bin/sh";
    c.RawReplay = !rendered;
    auto hub = newWebSocketPTYHub(nullptr, c);
    auto start = std::chrono::steady_clock::now();
    // exec puts cat in the shell's place, so the session's process ends with the file and no idle
    // shell keeps the session open.
    auto a = hub->attach(rpcAttach("bench", "a", 200, 50, "exec cat " + file, false));
    if (!a) {
      state.SkipWithError(a.error().msg.c_str());
      return;
    }
    size_t got = 0;
    for (;;) {
      wsPTYOutgoingFrame f;
      auto st = a->attachment->send.pop(f, a->done.get());
      if (st == popStatus::item) {
        got += f.payload.size();
        continue;
      }
      // Frames can still be queued when pop reports something other than an item. Draining them
      // keeps the tail of the output in bytes_out and inside the measured time.
      std::deque<wsPTYOutgoingFrame> rest;
      a->attachment->send.drain(rest);
      for (auto& r : rest) got += r.payload.size();
      break;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a->ctx->fired()) state.SkipWithError("the reader fell behind and was dropped");
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / secs;
    state.counters["bytes_out"] = static_cast<double>(got);
    hub->closeAll();
    hub->waitTasksIdle(10s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// Attach (ready frame plus the whole replay queued) to a session holding 16,384
// scrollback lines of 200 coloured columns.
void BM_AttachLatencyFullScrollback(benchmark::State& state) {
  std::string file = inputFile("sgr-200col-16433lines.txt");
  wsPTYServerConfig c;
  c.Shell = "/bin/sh";
  auto hub = newWebSocketPTYHub(nullptr, c);
  // sleep takes the shell's place after cat, so the session stays alive and silent for the
  // attaches that follow.
  auto first = hub->attach(rpcAttach("full", "loader", 200, 50, "cat " + file + "; exec sleep 100000", false));
  if (!first) {
    state.SkipWithError(first.error().msg.c_str());
    return;
  }
  // Drain until the whole file has been recorded (ONLCR adds one byte per line), so
  // the attaches below find an idle session.
  size_t want = 0;
  {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For example, a file of two lines with 2 characters each has 6 bytes and is expected as 8.
    want = data.size() + static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
  }
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    wsPTYOutgoingFrame f;
    // The 200 ms limit returns control when no frame comes, so the 60 s deadline is still checked.
    // Frames of other types are taken off the queue but not counted, as want is in terminal bytes.
    if (first->attachment->send.pop(f, nullptr, 200ms) == popStatus::item && f.messageType == wsPTYMessageBinary)
      got += f.payload.size();
  }
  hub->detach(first->attachment);
  size_t lines = 0, replayBytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Requiring an existing session makes the attach fail if the loaded one has gone; a fresh,
    // empty session would give a latency far too low.
    auto a = hub->attach(rpcAttach("full", "x", 200, 50, "", true));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    if (!a) {
      state.SkipWithError(a.error().msg.c_str());
      break;
    }
    std::deque<wsPTYOutgoingFrame> q;
    // Only the attach is timed. The queue is read afterwards to size what that one attach put
    // there, ready frame included.
    a->attachment->send.drain(q);
    replayBytes = 0;
    for (auto& f : q) replayBytes += f.payload.size();
    hub->detach(a->attachment);
  }
  wsPTYHubTesting::inspectSessionModel(*hub, {wsPTYSessionPersistent, "full", 0},
                                       [&](const ptyModel& m) { lines = m.scrollbackLines(); });
  // A file of 16,433 one-row lines leaves the cursor on row 16,434; 50 rows remain on the screen
  // and 16,384 are scrollback. The counter shows whether the loaded session really reached that.
  state.counters["scrollback_lines"] = static_cast<double>(lines);
  state.counters["replay_bytes"] = static_cast<double>(replayBytes);
  hub->closeAll();
  hub->waitTasksIdle(10s);
}

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The number starts after the 6 characters of the label; atol skips blanks and stops at the
  // unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0.
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Resident memory of the hub per idle session (ring plus model with an empty screen);
// the shells themselves are other processes.
void BM_IdleSessionMemory(benchmark::State& state, bool rendered) {
  const int n = 50;
  for (auto _ : state) {
    wsPTYServerConfig c;
    c.Shell = "/bin/sh";
    c.RawReplay = !rendered;
    auto hub = newWebSocketPTYHub(nullptr, c);
    // Read after the hub exists, so its fixed cost stays out of the per-session figure.
    long before = rssKB();
    for (int i = 0; i < n; ++i) {
      auto a = hub->attach(rpcAttach("idle" + std::to_string(i), "a", 80, 24, "exec sleep 100000", false));
      if (a) hub->detach(a->attachment);
    }
    std::this_thread::sleep_for(200ms);
    long after = rssKB();
    // Measured before closeAll, while the sessions still hold their memory. A growth of 10,000 KiB
    // over 50 sessions gives 200 KiB each.
    state.counters["KiB_per_session"] = static_cast<double>(after - before) / n;
    hub->closeAll();
    hub->waitTasksIdle(10s);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_RawPTYRead, ascii, "ascii-200MB.txt")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HubThroughput, ascii_raw_replay, "ascii-200MB.txt", false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HubThroughput, ascii_rendered, "ascii-200MB.txt", true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RawPTYRead, sgr, "sgr-200MB.txt")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HubThroughput, sgr_rendered, "sgr-200MB.txt", true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RawPTYRead, utf8, "utf8-100MB.txt")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HubThroughput, utf8_rendered, "utf8-100MB.txt", true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The ten iterations share one call of the function, so the session is loaded once.
BENCHMARK(BM_AttachLatencyFullScrollback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_IdleSessionMemory, rendered, true)->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleSessionMemory, raw, false)->Iterations(1);

BENCHMARK_MAIN();
