// A small fuzz driver for the first message of a WebSocket connection, over real
// sockets: auth frames built from a seeded generator (sound ones, mangled JSON, wrong
// opcodes, fragments, interleaved pings, unmasked or oversized frames, random bytes)
// and sent in small pieces with pauses between them, several connections at once.
// Every connection must end in an admission (sound frame) or a close with an auth or
// protocol status, in time; afterwards the server still answers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "raw_ws.h"

namespace {

using namespace wstest;

enum class outcome { refused, admitted, either };

struct fuzzCase {
  std::string bytes;  // everything the client sends after the upgrade
  outcome want = outcome::refused;
  std::string what;
};

std::string mangle(std::mt19937& rng, std::string s) {
  std::uniform_int_distribution<int> op(0, 3);
  int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.erase(at, 1 + rng() % 4); break;
      case 2: s.insert(at, 1, "{}[]\",:\\\x00\xff"[rng() % 11]); break;
      default: s = s.substr(0, at); break;
    }
  }
  return s;
}

fuzzCase makeCase(std::mt19937& rng) {
  std::vector<std::string> bodies = {
      authJSON(kToken),
      "{\"type\":\"auth\",\"token\":\"" + std::string(kToken) + "\",\"session_id\":\"s\",\"cols\":100,\"rows\":30}",
      authJSON("not-the-token"),
      "{\"type\":\"Auth\",\"token\":\"" + std::string(kToken) + "\"}",
      "{\"type\":\"auth\",\"token\":\"\"}",
      "{\"type\":\"auth\",\"token\":7}",
      "[]",
      "",
  };
  // Half the cases start from a sound body, so that admissions are exercised too.
  size_t pick = rng() % 2 ? rng() % 2 : rng() % bodies.size();
  std::string body = bodies[pick];
  bool soundBody = pick <= 1;
  fuzzCase c;
  switch (rng() % 8) {
    case 0:  // whole text frame, possibly mangled
      c.want = soundBody ? outcome::admitted : outcome::refused;
      if (rng() % 2) {
        std::string m = mangle(rng, body);
        // A mangled sound frame may still be one (a changed session name).
        if (soundBody && m != body) c.want = outcome::either;
        body = m;
      }
      c.bytes = textFrame(body);
      c.what = "text";
      break;
    case 1: {  // fragments, with a ping between them
      size_t cut = body.empty() ? 0 : rng() % body.size();
      c.bytes = frame(0x01, body.substr(0, cut)) + frame(0x89, "p") + frame(0x80, body.substr(cut));
      c.want = soundBody ? outcome::admitted : outcome::refused;
      c.what = "fragments";
      break;
    }
    case 2:
      c.bytes = frame(0x82, body);
      c.what = "binary";
      break;
    case 3:
      c.bytes = frame(0x81, body, false);
      c.what = "unmasked";
      break;
    case 4: {  // declares more than the terminal or RPC limit
      std::string hdr = "\x81\xff";
      for (int i = 7; i >= 0; --i) hdr += static_cast<char>(((uint64_t{8} << 20) >> (8 * i)) & 0xff);
      c.bytes = hdr + "\x01\x02\x03\x04" + std::string(1000, 'a');
      c.what = "oversized";
      break;
    }
    case 5: {  // a frame cut short: the deadline ends it
      std::string f = textFrame(body);
      c.bytes = f.substr(0, rng() % std::max<size_t>(f.size(), 1));
      c.what = "truncated";
      break;
    }
    case 6: {  // random bytes
      size_t n = rng() % 64;
      for (size_t i = 0; i < n; ++i) c.bytes += static_cast<char>(rng());
      c.what = "random";
      break;
    }
    default:  // a close, then the auth frame
      c.bytes = frame(0x88, std::string("\x03\xe8", 2)) + textFrame(body);
      c.what = "close first";
      break;
  }
  return c;
}

TEST(wsAuthFuzz, slowPartialWritesEndInAdmissionOrAClose) {
  server srv;
  ASSERT_GT(srv.port, 0);
  int baseThreads = srv.threads();
  std::string host = "127.0.0.1:" + std::to_string(srv.port);
  // Cases that stop mid-frame wait out the 5 s auth deadline; many workers keep the
  // run short while staying well under the cap on unauthenticated connections.
  constexpr int kCases = 120, kWorkers = 16;
  std::vector<fuzzCase> cases;
  std::mt19937 rng(20261215);
  for (int i = 0; i < kCases; ++i) cases.push_back(makeCase(rng));

  std::atomic<int> next{0}, admitted{0}, closed{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto worker = [&](unsigned seed) {
    std::mt19937 local(seed);
    for (int i; (i = next++) < kCases;) {
      const auto& c = cases[static_cast<size_t>(i)];
      auto fail = [&](const std::string& why) {
        std::lock_guard lk(mu);
        failures.push_back("case " + std::to_string(i) + " (" + c.what + "): " + why);
      };
      client cl;
      const char* path = i % 4 == 0 ? "/terminal" : "/rpc";
      if (!cl.connectTo(srv.port) || cl.upgrade(path, host) != 101) {
        fail("no upgrade");
        continue;
      }
      // Pieces of 1..16 bytes with pauses of 0..3 ms: never near the deadline in total.
      for (size_t at = 0; at < c.bytes.size();) {
        size_t n = std::min<size_t>(1 + local() % 16, c.bytes.size() - at);
        if (!cl.send(std::string_view(c.bytes).substr(at, n))) break;
        at += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(local() % 4));
      }
      auto f = cl.readFrame(20s);
      while (f.opcode == 10 || f.opcode == 9) f = cl.readFrame(20s);  // pong
      if (f.opcode == 1 && c.want != outcome::refused) {
        if (f.payload.find("\"ready\"") == std::string::npos) fail("not a ready frame: " + f.payload);
        ++admitted;
        cl.send(frame(0x88, std::string("\x03\xe8", 2)));
        if (!cl.waitEnd()) fail("admitted connection did not end after our close");
        continue;
      }
      if (c.want == outcome::admitted) {
        fail("sound auth not admitted: opcode " + std::to_string(f.opcode) + " " + f.payload);
        continue;
      }
      if (f.opcode == 1) {
        fail("admitted: " + f.payload);
        continue;
      }
      if (f.opcode == -1 && f.timedOut) {
        fail("no answer in 20 s");
        continue;
      }
      if (f.opcode == 8) {
        int code = f.closeCode();
        // 1000 only echoes a close the client sent first.
        bool echo = code == 1000 && c.what == "close first";
        if (!echo && code != 1002 && code != 1003 && code != 1007 && code != 1008 && code != 1009)
          fail("close code " + std::to_string(code) + " " + f.closeReason());
        ++closed;
      }
      if (!cl.waitEnd()) fail("the connection was kept after the close");
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, 1000u + static_cast<unsigned>(w));
  for (auto& t : threads) t.join();

  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(admitted.load(), 0);
  EXPECT_GT(closed.load(), 0);
  std::printf("auth fuzz: %d cases, %d admitted, %d closed with a status\n", kCases, admitted.load(), closed.load());
  EXPECT_NE(healthz(srv.port).find("\"ok\":true"), std::string::npos);
  // Every connection's thread has ended: none is stuck on a half-read frame.
  auto deadline = clock_t_::now() + 20s;
  while (srv.threads() > baseThreads + 2 && clock_t_::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_LE(srv.threads(), baseThreads + 2) << "threads before: " << baseThreads;
}

}  // namespace
