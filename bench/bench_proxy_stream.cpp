// Proxy stream throughput through the built `yorbed serve --stdio`, both directions,
// next to a plain loopback TCP copy of the same volume as the ceiling.
//
//   peer -> daemon: a local TCP peer sends 200 MB into a subscribed stream; the client
//                   reads serve --stdio's output and decodes every data event.
//   client -> peer: the client sends "proxy.write" requests of 32 KiB; the peer counts.
//
// Figures are decoded payload bytes per second (MB/s with MB = 10^6 bytes).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "common/base64.h"
#include "common/fd.h"
#include "common/spawn.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t kTotal = 200'000'000;
// Payload of one proxy.write request, and also the receive buffer size in the raw TCP run.
constexpr size_t kChunk = 32768;

// A loopback listening socket. sin_port stays 0, so the kernel picks a free port, and getsockname
// then reads that port back for the peer to dial.
struct listener {
  yorbe::uniqueFd fd;
  int port = 0;
  listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd.get(), 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Blocks until a connection arrives; the returned uniqueFd owns the accepted socket.
  yorbe::uniqueFd accept() { return yorbe::uniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A daemon child with the parent's ends of its stdin and stdout pipes. Each daemon benchmark
// iteration makes a new one, so no stream state carries over between runs.
struct daemonProc {
  pid_t pid = -1;
  yorbe::uniqueFd in, out;
  std::string buf;
  bool start() {
    auto i = yorbe::makePipe();
    auto o = yorbe::makePipe();
    if (!i || !o) return false;
    yorbe::spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {YORBED_BIN, "serve", "--stdio"};
    // The child's pipe ends stay owned by the local pipe objects, which go away when start
    // returns; were the parent to keep the stdout write end, line would never see end of output.
    so.stdinFd = i->read.get();
    so.stdoutFd = o->write.get();
    auto p = yorbe::spawnProcess(so);
    if (!p) return false;
    pid = *p;
    in = std::move(i->write);
    out = std::move(o->read);
    return true;
  }
  // One output line (without LF), valid until the next call; false at the end.
  size_t begin = 0, end = 0;
  // Unread bytes are buf[begin, end). The view points straight into buf, and a later call may move
  // or reallocate that storage. An unterminated last line is dropped at end of output.
  bool line(std::string_view& l) {
    if (buf.empty()) buf.resize(4 << 20);
    for (;;) {
      auto* p = static_cast<char*>(std::memchr(buf.data() + begin, '\n', end - begin));
      if (p) {
        l = std::string_view(buf.data() + begin, static_cast<size_t>(p - (buf.data() + begin)));
        begin = static_cast<size_t>(p - buf.data()) + 1;
        return true;
      }
      // No complete line is left, so the partial one moves to the front to free space for the next
      // read.
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      // After the move above, a full buffer means that a single line fills all of it, so only then
      // does it double.
      if (end == buf.size()) buf.resize(buf.size() * 2);
      ssize_t n = ::read(out.get(), buf.data() + end, buf.size() - end);
      if (n <= 0) return false;
      end += static_cast<size_t>(n);
    }
  }
  // CPU seconds (user + system) the daemon used so far.
  double cpuSeconds() const {
    auto st = yorbe::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!st) return 0;
    // The command name in parentheses may itself hold spaces or ')', so splitting starts after the
    // last ')'.
    auto rp = st->rfind(')');
    if (rp == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> f;
    // Skipping ") " makes f[0] field 3, so field n is f[n - 3]: utime is f[11] and stime f[12],
    // both in clock ticks.
    size_t i = rp + 2;
    while (i < st->size() && f.size() < 13) {
      size_t e = st->find(' ', i);
      f.push_back(st->substr(i, e - i));
      i = e + 1;
    }
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ~daemonProc() {
    in.reset();
    // With pid still -1 after a failed start, kill would signal every process this user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)yorbe::waitProcess(pid);
    }
  }
};

// Opens s-1 to a fresh listener and returns the peer's side.
yorbe::uniqueFd openStream(daemonProc& d, listener& l) {
  // The response is read but not parsed; callers use the fixed id s-1, which relies on this being
  // the first stream of a new daemon.
  std::string req = "{\"id\":1,\"method\":\"proxy.open\",\"params\":{\"host\":\"127.0.0.1\",\"port\":" +
                    std::to_string(l.port) + "}}\n";
  (void)yorbe::writeAll(d.in.get(), req);
  auto peer = l.accept();
  std::string_view resp;
  // Takes the proxy.open response off the output, so that later reads start after it.
  d.line(resp);
  return peer;
}

void BM_ProxyStreamPeerToClient(benchmark::State& state) {
  for (auto _ : state) {
    daemonProc d;
    if (!d.start()) {
      state.SkipWithError("cannot start yorbed");
      return;
    }
    listener l;
    auto peer = openStream(d, l);
    (void)yorbe::writeAll(d.in.get(), "{\"id\":2,\"method\":\"proxy.stream.subscribe\",\"params\":{\"stream_id\":\"s-1\"}}\n");
    std::string payload(65536, 'p');
    // 131 is odd, so the pattern runs through all 256 byte values before repeating: 7, 138, 13
    // (269 - 256), and so on.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
    auto start = clock_type::now();
    // Sending needs its own thread: this one must drain the daemon's output meanwhile, or full
    // pipes and socket buffers would stall the transfer.
    std::thread sender([&] {
      size_t sent = 0;
      while (sent < kTotal) {
        // The last write is shorter: after 3051 full blocks (199,950,336 bytes), 49,664 remain.
        size_t n = std::min(payload.size(), kTotal - sent);
        if (!yorbe::writeAll(peer.get(), std::string_view(payload.data(), n))) break;
        sent += n;
      }
      ::shutdown(peer.get(), SHUT_WR);
    });
    size_t got = 0;
    std::string_view l2;
    constexpr std::string_view key = "\"data_base64\":\"";
    // The count is tested first, so no further line is awaited once the whole volume has arrived.
    while (got < kTotal && d.line(l2)) {
      auto at = l2.find(key);
      // Lines without a data field, such as the subscribe response, carry no payload.
      if (at == std::string::npos) continue;
      at += key.size();
      auto end = l2.find('"', at);
      auto dec = yorbe::base64Decode(l2.substr(at, end - at));
      if (dec) got += dec->size();
    }
    auto secs = std::chrono::duration<double>(clock_type::now() - start).count();
    sender.join();
    // Manual time leaves daemon start and stream setup out of the figure.
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = static_cast<double>(got) / secs / 1e6;
    // Read while the daemon still runs, since its /proc entry goes away once it is reaped; this
    // covers CPU since process start, setup included.
    state.counters["daemon_cpu_s"] = d.cpuSeconds();
    if (got != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_ProxyWriteClientToPeer(benchmark::State& state) {
  for (auto _ : state) {
    daemonProc d;
    if (!d.start()) {
      state.SkipWithError("cannot start yorbed");
      return;
    }
    listener l;
    auto peer = openStream(d, l);
    std::string chunk(kChunk, 'w');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 17 + 3);
    std::string req = "{\"method\":\"proxy.write\",\"params\":{\"stream_id\":\"s-1\",\"data_base64\":\"" +
                      yorbe::base64Encode(chunk) + "\"}}\n";
    // Rounds up to whole chunks: 200,000,000 / 32768 gives 6103, plus 1 is 6104 writes, or
    // 200,015,872 bytes.
    const size_t writes = kTotal / kChunk + 1;
    auto start = clock_type::now();
    std::thread client([&] {
      std::string batch;
      for (size_t i = 0; i < writes; ++i) {
        batch += req;
        // A request is 43,763 bytes long, so a batch goes out after 24 of them; the second
        // condition flushes the 8 left over at the end.
        if (batch.size() >= 1 << 20 || i + 1 == writes) {
          if (!yorbe::writeAll(d.in.get(), batch)) break;
          batch.clear();
        }
      }
    });
    // Drains stdout in parallel so that the daemon cannot block on a full pipe; ends after one
    // line per request or at end of output.
    std::thread responses([&] {
      std::string_view l2;
      for (size_t i = 0; i < writes && d.line(l2); ++i) {
      }
    });
    size_t got = 0;
    std::string buf(1 << 20, '\0');
    const size_t want = writes * kChunk;
    while (got < want) {
      ssize_t n = ::recv(peer.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Taken when the peer has the last byte, before the joins, so waiting for remaining response
    // lines is not timed.
    auto secs = std::chrono::duration<double>(clock_type::now() - start).count();
    client.join();
    responses.join();
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = static_cast<double>(got) / secs / 1e6;
    state.counters["daemon_cpu_s"] = d.cpuSeconds();
    if (got != want) state.SkipWithError("short write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The ceiling: the same volume over one loopback TCP connection, no daemon in between.
void BM_RawLoopbackTCP(benchmark::State& state) {
  for (auto _ : state) {
    listener l;
    yorbe::uniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(l.port));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // from the listen backlog.
    auto peer = l.accept();
    std::string payload(65536, 'r');
    auto start = clock_type::now();
    std::thread sender([&] {
      size_t sent = 0;
      while (sent < kTotal) {
        size_t n = std::min(payload.size(), kTotal - sent);
        if (!yorbe::writeAll(peer.get(), std::string_view(payload.data(), n))) break;
        sent += n;
      }
      ::shutdown(peer.get(), SHUT_WR);
    });
    size_t got = 0;
    std::string buf(kChunk, '\0');
    // Runs until end of stream, which the sender's SHUT_WR produces after its last byte.
    for (;;) {
      ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    auto secs = std::chrono::duration<double>(clock_type::now() - start).count();
    sender.join();
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = static_cast<double>(got) / secs / 1e6;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

// One iteration already moves the whole volume, so each benchmark is pinned to one and repeated
// three times to show the spread.
BENCHMARK(BM_RawLoopbackTCP)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyStreamPeerToClient)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyWriteClientToPeer)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
