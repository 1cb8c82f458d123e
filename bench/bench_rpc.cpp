// Request rate of the line protocol over a pipe, and base64 throughput.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/fd.h"
#include "rpc/rpc_server.h"

using namespace yorbe;

// One iteration sends 256 pings in a single write and ends when as many newlines have come back,
// so the rate is for pipelined requests rather than single round trips.
static void BM_PingOverPipe(benchmark::State& state) {
  auto in = makePipe();
  auto out = makePipe();
  std::thread server([&] { (void)runRPCServer(in->read.get(), out->write.get(), nullptr, false); });
  const int batch = 256;
  std::string req;
  for (int i = 0; i < batch; ++i) req += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    // Writes from its own thread because pipes hold a limited amount: if both sides were blocked
    // writing, nobody would drain the replies.
    std::thread writer([&] { (void)writeAll(in->write.get(), req); });
    int lines = 0;
    while (lines < batch) {
      ssize_t n = ::read(out->read.get(), buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buf[static_cast<size_t>(i)] == '\n';
    }
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // Must precede the join, as closing the write end is what gives the server its end of input.
  in->write.reset();
  server.join();
}
// The server and writer threads do much of the work, which this thread's CPU time would miss.
BENCHMARK(BM_PingOverPipe)->UseRealTime();

static void BM_Base64Encode(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), '\0');
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string out;
  for (auto _ : state) {
    // Keeps the capacity, so later iterations reuse the buffer.
    out.clear();
    base64AppendEncode(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(32768)->Arg(1 << 20);

static void BM_Base64Decode(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), '\0');
  std::mt19937 rng(2);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string enc = base64Encode(data);
  for (auto _ : state) benchmark::DoNotOptimize(base64Decode(enc));
  // Counts decoded bytes, not the longer base64 text.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(32768);

BENCHMARK_MAIN();
