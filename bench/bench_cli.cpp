// Wall time of one whole `yorbe` invocation: process start, socket connect, one v2
// request and its answer, output, exit. The peer on the unix socket answers at once,
// so the figure is the CLI's own cost. Reported as the median over 200 runs, next to
// the cost of starting and reaping /bin/true the same way.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/spawn.h"

namespace {

using clk = std::chrono::steady_clock;

// Answers every request line on every connection with a fixed workspace list.
class instantApp {
 public:
  instantApp() {
    char tmpl[] = "/tmp/yorbe-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/app.sock";
    listen_ = yorbe::uniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_.get(), 64) != 0)
      std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~instantApp() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  void serve() {
    static constexpr std::string_view reply =
        "{\"id\":\"0\",\"ok\":true,\"result\":{\"workspaces\":[{\"id\":\"w1\",\"index\":0,\"title\":\"main\"}]}}\n";
    while (!stop_) {
      struct pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      yorbe::uniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      char buf[4096];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)yorbe::writeAll(c.get(), reply);
    }
  }

  std::string dir_, path_;
  yorbe::uniqueFd listen_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

double childCPUSeconds() {
  struct rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time, and the child's own CPU time (less sensitive to a busy machine).
void report(benchmark::State& state, std::vector<double>& secs, const std::vector<double>& cpu) {
  if (secs.empty()) return;
  std::sort(secs.begin(), secs.end());
  state.counters["median_ms"] = secs[secs.size() / 2] * 1e3;
  state.counters["p90_ms"] = secs[secs.size() * 9 / 10] * 1e3;
  state.counters["min_ms"] = secs.front() * 1e3;
  state.counters["child_cpu_median_ms"] = median(cpu) * 1e3;
}

double runOnce(const yorbe::spawnOptions& o, benchmark::State& state, std::vector<double>& cpu) {
  double cpu0 = childCPUSeconds();
  auto t0 = clk::now();
  auto pid = yorbe::spawnProcess(o);
  if (!pid) {
    state.SkipWithError(pid.error().msg.c_str());
    return 0;
  }
  auto w = yorbe::waitProcess(*pid);
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  cpu.push_back(childCPUSeconds() - cpu0);
  if (!w || w->exitCode != 0) state.SkipWithError("command failed");
  return s;
}

void BM_yorbeV2Command(benchmark::State& state) {
  instantApp app;
  yorbe::spawnOptions o;
  o.path = YORBED_BIN;
  o.argv = {"yorbe", "list-workspaces"};
  o.env = std::vector<std::string>{"HOME=" + app.dir(), "PATH=/usr/bin:/bin", "YORBE_SOCKET_PATH=" + app.path()};
  std::vector<double> secs, cpu;
  for (auto _ : state) {
    double s = runOnce(o, state, cpu);
    state.SetIterationTime(s);
    secs.push_back(s);
  }
  report(state, secs, cpu);
}
BENCHMARK(BM_yorbeV2Command)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: starting and reaping a trivial program the same way.
void BM_spawnTrue(benchmark::State& state) {
  yorbe::spawnOptions o;
  o.path = "/bin/true";
  o.argv = {"true"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  std::vector<double> secs, cpu;
  for (auto _ : state) {
    double s = runOnce(o, state, cpu);
    state.SetIterationTime(s);
    secs.push_back(s);
  }
  report(state, secs, cpu);
}
BENCHMARK(BM_spawnTrue)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
