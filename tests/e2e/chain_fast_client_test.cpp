// A client that reads as fast as it can gets every byte of a program's output
// through the whole persistent chain (proxy -> router -> holder -> keeper), in
// order, while busy loops compete for the CPUs. The output is compared byte by
// byte with what the PTY makes of the file (LF becomes CR LF), so a lost, doubled,
// reordered or replaced (caught-up instead of streamed) piece shows with its offset.
//
// The sizes are small here so CI stays fast; scripts/chain-fast-client runs the
// full form (200 MB per file, 10 runs each) through the same test:
//   YORBE_FAST_CLIENT_MB      megabytes per file (default 3)
//   YORBE_FAST_CLIENT_RUNS    runs per file (default 2)
//   YORBE_FAST_CLIENT_BUSY    busy loops beside the client (default 3)
//   YORBE_FAST_CLIENT_PLAIN   1: the same client against plain `serve --stdio`
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/spawn.h"
#include "common/strings.h"
#include "support/daemon_env.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;

namespace {

size_t envSize(const char* name, size_t def) {
  const char* v = ::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? static_cast<size_t>(n) : def;
}

// A small deterministic generator, so every run sees the same bytes.
struct rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string word(rng& r) {
  std::string w;
  for (uint32_t i = 0, n = 2 + r.below(8); i < n; ++i) w += static_cast<char>('a' + r.below(26));
  return w;
}

// Lines of at most 80 columns: plain words; words in 256-colour, truecolour and bold
// with resets and erase-to-end-of-line; or words, accented letters, CJK (two
// columns) and emoji.
enum class textKind { ascii, sgr, utf8 };

std::string makeText(textKind kind, size_t bytes, uint64_t seed) {
  rng r{seed | 1};
  std::string out;
  out.reserve(bytes + 512);
  while (out.size() < bytes) {
    int cols = 0;
    const int width = 20 + static_cast<int>(r.below(61));
    while (cols < width) {
      switch (kind) {
        case textKind::ascii: {
          std::string w = word(r);
          out += w;
          out += ' ';
          cols += static_cast<int>(w.size()) + 1;
          break;
        }
        case textKind::sgr: {
          std::string w = word(r);
          switch (r.below(4)) {
            case 0: out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m"; break;
            case 1:
              out += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) + ";" +
                     std::to_string(r.below(256)) + "m";
              break;
            case 2: out += "\x1b[1;3" + std::to_string(r.below(8)) + "m"; break;
            default: out += "\x1b[4m"; break;
          }
          out += w;
          out += "\x1b[0m ";
          cols += static_cast<int>(w.size()) + 1;
          break;
        }
        case textKind::utf8: {
          switch (r.below(4)) {
            case 0: {
              std::string w = word(r);
              out += w;
              cols += static_cast<int>(w.size());
              break;
            }
            case 1:
              for (int i = 0; i < 4; ++i) appendUTF8(out, 0xE0 + r.below(0x20));  // accented Latin
              cols += 4;
              break;
            case 2:
              for (int i = 0; i < 3; ++i) appendUTF8(out, 0x4E00 + r.below(0x51A6));  // CJK, two columns each
              cols += 6;
              break;
            default:
              appendUTF8(out, 0x1F600 + r.below(0x50));  // emoji, two columns
              cols += 2;
              break;
          }
          out += ' ';
          cols += 1;
          break;
        }
      }
    }
    if (kind == textKind::sgr && r.below(3) == 0) out += "\x1b[K";
    out += '\n';
  }
  return out;
}

// What a PTY in its default mode makes of the text: every LF becomes CR LF.
std::string onlcr(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 40);
  for (char c : in) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Processes that keep the CPUs busy until the object goes.
struct busyLoops {
  explicit busyLoops(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      spawnOptions so;
      so.path = "/bin/sh";
      so.argv = {"sh", "-c", "while :; do :; done"};
      // Each in a session of its own, as another user's job would be: the kernel
      // shares the CPUs between sessions first, and loops in the client's own session
      // would take three quarters of the client's share and none of the daemons'.
      so.newSession = true;
      auto pid = spawnProcess(so);
      if (pid) pids.push_back(*pid);
    }
  }
  ~busyLoops() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      (void)waitProcess(p);
    }
  }
  std::vector<pid_t> pids;
};

// The proxy as the app runs it, read as fast as the machine allows.
struct fastClient {
  fastClient(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto i = makePipe();
    auto o = makePipe();
    spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {"yorbed"};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = env;
    so.stdinFd = i->read.get();
    so.stdoutFd = o->write.get();
    auto p = spawnProcess(so);
    if (p) pid = *p;
    in = std::move(i->write);
    out = std::move(o->read);
    buf.reserve(4 << 20);
  }
  ~fastClient() {
    in.reset();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)waitProcess(pid);
    }
  }
  void send(const std::string& line) { (void)writeAll(in.get(), line + "\n"); }

  // The next line without its LF, or nullopt at end of output or after the deadline.
  std::optional<std::string_view> line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string_view l(buf.data() + pos, nl - pos);
        pos = nl + 1;
        return l;
      }
      buf.erase(0, pos);
      pos = 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      size_t old = buf.size();
      buf.resize(old + (1 << 20));
      ssize_t n = ::read(out.get(), buf.data() + old, 1 << 20);
      buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return std::nullopt;
    }
  }

  pid_t pid = -1;
  uniqueFd in, out;
  std::string buf;
  size_t pos = 0;
};

std::string daemonLogLines(const daemonEnv& d, std::string_view what) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.home()))
    if (e.path().extension() == ".log")
      for (std::istringstream in(readFile(e.path().string()).value_or("")); !in.eof();) {
        std::string line;
        std::getline(in, line);
        if (line.find(what) != std::string::npos) out += e.path().filename().string() + ": " + line + "\n";
      }
  return out;
}

std::string_view fieldOf(std::string_view line, std::string_view key) {
  std::string pat = "\"" + std::string(key) + "\":\"";
  size_t k = line.find(pat);
  if (k == std::string_view::npos) return {};
  k += pat.size();
  size_t e = line.find('"', k);
  return e == std::string_view::npos ? std::string_view() : line.substr(k, e - k);
}

struct runOutcome {
  bool attached = false;
  bool exited = false;      // pty.exit seen
  bool timedOut = false;
  size_t matched = 0;       // bytes equal to the expected stream, from its start
  size_t received = 0;      // bytes after the start marker
  std::string mismatch;     // where and how the stream first differed
  double seconds = 0;
};

// One session: the program waits for a line of input, prints a marker, then the
// file; everything after the marker must equal `expected`.
// With a pause, the client stops reading for that long once the marker has come.
runOutcome runOnce(const daemonEnv& d, const std::string& session, const std::string& file,
                   const std::string& expected, std::chrono::seconds limit, bool plain = false,
                   std::chrono::milliseconds pause = {}) {
  runOutcome res;
  // YORBE_FAST_CLIENT_PLAIN=1 runs the same client against plain `serve --stdio`.
  plain = plain || (::getenv("YORBE_FAST_CLIENT_PLAIN") && std::string(::getenv("YORBE_FAST_CLIENT_PLAIN")) == "1");
  fastClient c(plain ? std::vector<std::string>{"serve", "--stdio"} : d.proxyArgs(), d.env);
  const std::string marker = "<<fast-client-start>>";
  // The program starts only on our input, so none of the file reaches the attach's
  // replay: every byte of it has to come as live output.
  const std::string command = "stty -echo; head -c1 >/dev/null; printf '" + marker + "'; exec cat '" + file + "'";
  std::string params = R"({"session_id":")" + session +
                       R"(","attachment_id":"fast","client_attachment_token":"t","cols":200,"rows":50,"command":")" +
                       command + R"("})";
  c.send(R"({"id":1,"method":"pty.attach","params":)" + params + "}");
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Until the attach is answered.
  for (;;) {
    auto l = c.line(deadline);
    if (!l) {
      res.timedOut = true;
      res.mismatch = "no answer to pty.attach";
      return res;
    }
    if (l->find("\"id\":1,") != std::string_view::npos) {
      res.attached = l->find("\"ok\":true") != std::string_view::npos;
      if (!res.attached) {
        res.mismatch = "attach failed: " + std::string(*l);
        return res;
      }
      break;
    }
  }
  const std::string key = base64Encode("\n");
  auto t0 = std::chrono::steady_clock::now();
  c.send(R"({"id":2,"method":"pty.write","params":{"session_id":")" + session +
         R"(","attachment_id":"fast","client_attachment_token":"t","data_base64":")" + key + R"("}})");
  std::string before;  // decoded bytes until the marker has been seen
  bool started = false;
  for (;;) {
    auto l = c.line(deadline);
    if (!l) {
      res.timedOut = std::chrono::steady_clock::now() >= deadline;
      if (res.mismatch.empty()) res.mismatch = res.timedOut ? "time limit reached" : "output ended without pty.exit";
      break;
    }
    if (l->find("\"event\":\"pty.exit\"") != std::string_view::npos) {
      res.exited = true;
      break;
    }
    if (l->find("\"event\":\"pty.data\"") == std::string_view::npos) continue;
    auto b64 = fieldOf(*l, "data_base64");
    auto bytes = base64Decode(b64);
    if (!bytes) {
      res.mismatch = "undecodable data_base64";
      break;
    }
    std::string_view chunk = *bytes;
    if (!started) {
      before += chunk;
      size_t at = before.find(marker);
      if (at == std::string::npos) continue;
      started = true;
      chunk = std::string_view(before).substr(at + marker.size());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    res.received += chunk.size();
    if (!res.mismatch.empty()) continue;
    size_t n = std::min(chunk.size(), expected.size() - std::min(expected.size(), res.matched));
    size_t same = 0;
    while (same < n && chunk[same] == expected[res.matched + same]) ++same;
    res.matched += same;
    if (same < chunk.size()) {
      res.mismatch = "first difference at byte " + std::to_string(res.matched) + " of " +
                     std::to_string(expected.size()) + "; got " + quoteString(chunk.substr(same, 40)) +
                     (res.matched < expected.size()
                          ? ", expected " + quoteString(std::string_view(expected).substr(res.matched, 40))
                          : std::string(" past the end"));
    }
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!started && res.mismatch.empty()) res.mismatch = "the start marker never arrived";
  return res;
}

}  // namespace

TEST(ChainFastClient, EveryByteOfAsciiSgrAndUtf8InOrderBesideBusyLoops) {
  const size_t mb = envSize("YORBE_FAST_CLIENT_MB", 3);
  const size_t runs = envSize("YORBE_FAST_CLIENT_RUNS", 2);
  const size_t busy = ::getenv("YORBE_FAST_CLIENT_BUSY") ? std::strtoul(::getenv("YORBE_FAST_CLIENT_BUSY"), nullptr, 10)
                                                         : 3;
  // Generous: a 200 MB file beside busy loops on a loaded 2-CPU machine.
  const auto limit = std::chrono::seconds(60 + 3 * mb);
  daemonEnv d;
  struct fileCase {
    const char* name;
    textKind kind;
  };
  const fileCase cases[] = {{"ascii", textKind::ascii}, {"sgr", textKind::sgr}, {"utf8", textKind::utf8}};
  busyLoops loops(busy);
  for (const auto& fc : cases) {
    std::string text = makeText(fc.kind, mb * 1000 * 1000, 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(fc.kind));
    std::string file = d.tmp / (std::string(fc.name) + ".txt");
    {
      uniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
      ASSERT_TRUE(writeAll(fd.get(), text).has_value());
    }
    const std::string expected = onlcr(text);
    text.clear();
    text.shrink_to_fit();
    for (size_t run = 0; run < runs; ++run) {
      SCOPED_TRACE(std::string(fc.name) + " run " + std::to_string(run + 1) + " of " + std::to_string(runs));
      auto r = runOnce(d, std::string("fast-") + fc.name + "-" + std::to_string(run), file, expected, limit);
      ASSERT_TRUE(r.attached) << r.mismatch;
      EXPECT_TRUE(r.exited) << "no pty.exit after the program ended: " << r.mismatch;
      EXPECT_EQ(r.mismatch, "");
      EXPECT_EQ(r.matched, expected.size());
      EXPECT_EQ(r.received, expected.size());
      std::printf("[ fast client ] %s run %zu: %zu of %zu bytes in order, %.2f s (%.1f MB/s), %s, %zu busy loops\n",
                  fc.name, run + 1, r.matched, expected.size(), r.seconds,
                  static_cast<double>(r.matched) / 1e6 / std::max(r.seconds, 1e-6),
                  r.exited ? "then pty.exit" : "no pty.exit", busy);
      if (::testing::Test::HasFatalFailure() || r.mismatch.size()) {
        // What the daemons said about it: which hop fell behind or was cut.
        std::istringstream said(daemonLogLines(d, "behind") + daemonLogLines(d, "cut"));
        for (std::string line; std::getline(said, line);) std::printf("[ fast client ] %s\n", line.c_str());
        break;
      }
    }
  }
}

// A client that stops reading for a moment while far more output than its queue holds
// goes by holds the program back instead: it gets every byte, through the chain and
// from plain stdio alike, and nobody is caught up.
TEST(ChainFastClient, AClientThatPausesForAMomentGetsEveryByte) {
  daemonEnv d;
  std::string text = makeText(textKind::ascii, 24 * 1000 * 1000, 7);
  std::string file = d.tmp / "pause.txt";
  {
    uniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(writeAll(fd.get(), text).has_value());
  }
  const std::string expected = onlcr(text);
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain stdio" : "chain");
    auto r = runOnce(d, plain ? "pause-plain" : "pause-chain", file, expected, std::chrono::seconds(120), plain,
                     std::chrono::milliseconds(300));
    ASSERT_TRUE(r.attached) << r.mismatch;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.mismatch, "");
    EXPECT_EQ(r.matched, expected.size());
  }
  EXPECT_EQ(daemonLogLines(d, "behind"), "");
}
