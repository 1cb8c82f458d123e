// Lease admission, auth frames and close-reason fitting, on real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/digest.h"
#include "support/process.h"
#include "support/stranger.h"
#include "websocket/ws_lease.h"

namespace yorbe {
namespace {

using testsupport::sha256Hex;

// Drives consumeWebSocketLease with lease files written to disk, an auth frame and a fixed time,
// then checks the outcome and whether the file remains. frameFor and lease build the frame and the
// JSON text, so a case states only what differs from a sound lease. Separate tests race several
// threads for a single-use lease and plant hostile files in a shared directory. The remaining
// tests cover the frame decoding and normalisation that frameFor relies on, and the texts sent
// when a connection closes.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Normalises the frame as the terminal endpoint does: a blank session becomes "default" and is not
// marked explicit, and " s1 " is trimmed to "s1". The token keeps its spaces.
wsAuthFrame frameFor(std::string token, std::string session = "") {
  wsAuthFrame f;
  f.Type = "auth";
  f.Token = std::move(token);
  f.SessionID = std::move(session);
  normalizeTerminalAuth(f);
  return f;
}

// Passed to each check in place of the wall clock, so expiry cases can sit exactly on the
// boundary.
constexpr int64_t now = 1700000000;

struct leaseCase {
  const char* name;
  std::string lease;  // JSON text; empty: no file
  std::string token;
  std::string session;
  int wantCode;       // 0 = admitted
  bool wantFileAfter;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const leaseCase& c, std::ostream* os) { *os << c.name; }

class leaseTable : public ::testing::TestWithParam<leaseCase> {};

TEST_P(leaseTable, checksAndKeepsOrDeletesTheFile) {
  const auto& c = GetParam();
  testsupport::tempDir dir;
  std::string path = dir / "lease.json";
  // With empty text the path is never created, which is how the missing-file case arises.
  if (!c.lease.empty()) writeText(path, c.lease);
  auto st = consumeWebSocketLease(path, frameFor(c.token, c.session), now);
  if (c.wantCode == 0) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on an admitted result.
    EXPECT_TRUE(st.has_value()) << st.error().msg;
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code, c.wantCode) << st.error().msg;
  }
  // Checked for both outcomes: only an admitted single-use lease may disappear, while a rejected
  // or expired one must stay.
  EXPECT_EQ(std::filesystem::exists(path), c.wantFileAfter);
}

std::string lease(const std::string& body) { return "{" + body + "}"; }
const std::string good = sha256Hex("tok");
// Expires at 1700000060, one minute after now, so cases using it cannot fail on expiry.
const std::string exp = "\"expires_at_unix\":" + std::to_string(now + 60);

// Most cases change one thing from the sound lease. "tok " differs from "tok" by one space and
// must fail, since tokens are not trimmed. An expiry equal to now already counts as expired.
// good.substr(1) leaves 63 hex digits, one short of a SHA-256 digest. A lease bound to "s1"
// rejects a frame that names no session.
INSTANTIATE_TEST_SUITE_P(
    cases, leaseTable,
    ::testing::Values(
        leaseCase{"valid", lease("\"version\":1,\"token_sha256\":\"" + good + "\"," + exp), "tok", "", 0, true},
        leaseCase{"upperCaseDigestWithSpaces",
                  lease("\"version\":1,\"token_sha256\":\"  " +
                        [] {
                          // Works on a copy because good is const. Together with the two leading
                          // spaces and the trailing JSON tab escape, this requires the digest
                          // comparison to ignore case and surrounding whitespace.
                          std::string u = good;
                          for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
                          return u;
                        }() +
                        "\\t\"," + exp),
                  "tok", "", 0, true},
        leaseCase{"missingFile", "", "tok", "", leaseErrMissing, false},
        leaseCase{"wrongToken", lease("\"version\":1,\"token_sha256\":\"" + good + "\"," + exp), "tok ", "",
                  leaseErrRejected, true},
        leaseCase{"version2", lease("\"version\":2,\"token_sha256\":\"" + good + "\"," + exp), "tok", "",
                  leaseErrRejected, true},
        leaseCase{"digest63", lease("\"version\":1,\"token_sha256\":\"" + good.substr(1) + "\"," + exp), "tok", "",
                  leaseErrRejected, true},
        leaseCase{"notJSON", "version=1", "tok", "", leaseErrRejected, true},
        leaseCase{"expiresThisSecond",
                  lease("\"version\":1,\"token_sha256\":\"" + good + "\",\"expires_at_unix\":" + std::to_string(now)),
                  "tok", "", leaseErrExpired, true},
        leaseCase{"expiredSingleUseStays",
                  lease("\"version\":1,\"single_use\":true,\"token_sha256\":\"" + good +
                        "\",\"expires_at_unix\":" + std::to_string(now - 1)),
                  "tok", "", leaseErrExpired, true},
        leaseCase{"boundSessionWithoutSession",
                  lease("\"version\":1,\"session_id\":\"s1\",\"token_sha256\":\"" + good + "\"," + exp), "tok", "",
                  leaseErrRejected, true},
        leaseCase{"boundSessionMatches",
                  lease("\"version\":1,\"session_id\":\"s1\",\"token_sha256\":\"" + good + "\"," + exp), "tok",
                  " s1 ", 0, true},
        leaseCase{"singleUseDeleted",
                  lease("\"version\":1,\"single_use\":true,\"token_sha256\":\"" + good + "\"," + exp), "tok", "", 0,
                  false},
        leaseCase{"singleUseWrongTokenStays",
                  lease("\"version\":1,\"single_use\":true,\"token_sha256\":\"" + good + "\"," + exp), "nope", "",
                  leaseErrRejected, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(wsLease, singleUseAdmitsExactlyOneOfManyConcurrentChecks) {
  testsupport::tempDir dir;
  std::string path = dir / "lease.json";
  for (int round = 0; round < 20; ++round) {
    // Written anew each round, because the admitted check of the round before deleted it.
    writeText(path, lease("\"version\":1,\"single_use\":true,\"token_sha256\":\"" + good + "\"," + exp));
    std::atomic<int> admitted{0}, missing{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        auto st = consumeWebSocketLease(path, frameFor("tok"), now);
        if (st)
          ++admitted;
        else if (st.error().code == leaseErrMissing)
          ++missing;
      });
    // All threads must finish before the counters are read and the next round rewrites the file.
    for (auto& t : ts) t.join();
    ASSERT_EQ(admitted.load(), 1);
    // With one admitted, seven missing accounts for all eight threads, so no loser may report a
    // rejection or expiry instead.
    ASSERT_EQ(missing.load(), 7);
  }
}

// A lease in a directory that another user can write: whatever they put at the path
// (their own lease for their own token, a link to a real lease, a FIFO that would
// block the reader, an oversized file) is rejected, at once, and a sound lease
// checked right after is still admitted.
TEST(wsLease, untrustedLeaseFilesAreRejectedWithoutBlocking) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::tempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string shared = dir / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  std::string real = dir / "real.json";
  // Hides the outer good within this test: here it is the whole lease text, not just the digest.
  std::string good = lease("\"version\":1,\"token_sha256\":\"" + sha256Hex("tok") + "\",\"expires_at_unix\":" +
                           std::to_string(now + 600));
  writeText(real, good);

  // Each row sets exactly one of the two callbacks and leaves the other null; the loop picks by
  // testing plantAsStranger.
  struct row {
    const char* name;
    std::function<int()> plantAsStranger;  // runs as the other user; 0 on success
    std::function<void(const std::string&)> plantAsUs;
  };
  auto strangerWrites = [&](const std::string& path, mode_t mode) {
    // Captures by copy because path may refer to a temporary that is gone by the time the closure
    // runs.
    return [=] {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
      if (fd < 0) return 1;
      bool ok = ::write(fd, good.data(), good.size()) == static_cast<ssize_t>(good.size());
      ::close(fd);
      // The umask may have removed bits from the mode given to open, so chmod sets it exactly.
      return ok && ::chmod(path.c_str(), mode) == 0 ? 0 : 1;
    };
  };
  // Order matters: the first three rows spell out a.json, b.json and c.json, and the loop derives
  // the same letters by counting. A row inserted before them would make the check look at the
  // wrong path.
  const row rows[] = {
      {"owned by another user", strangerWrites(shared + "/a.json", 0644), nullptr},
      {"symbolic link to a sound lease", [&] { return ::symlink(real.c_str(), (shared + "/b.json").c_str()); },
       nullptr},
      {"FIFO", [&] { return ::mkfifo((shared + "/c.json").c_str(), 0666); }, nullptr},
      {"ours but group-writable", nullptr,
       [&](const std::string& p) {
         writeText(p, good);
         ::chmod(p.c_str(), 0664);
       }},
      {"ours but world-writable", nullptr,
       [&](const std::string& p) {
         // Mode 0606 leaves the group without write access, so only the world-writable bit differs
         // from an acceptable file.
         writeText(p, good);
         ::chmod(p.c_str(), 0606);
       }},
      {"ours but far too large", nullptr,
       [&](const std::string& p) {
         // Replaces the closing brace with a 1 MiB pad field and closes the object again. The text
         // is still valid JSON with the right token, leaving size as the reason to reject it.
         writeText(p, good.substr(0, good.size() - 1) + ",\"pad\":\"" + std::string(1 << 20, 'x') + "\"}");
         ::chmod(p.c_str(), 0600);
       }},
  };
  char name = 'a';
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    std::string path = shared + "/" + name++ + ".json";
    if (c.plantAsStranger) {
      ASSERT_EQ(testsupport::runAsStranger(c.plantAsStranger), 0);
    } else {
      c.plantAsUs(path);
    }
    std::atomic<bool> returned{false};
    // Runs on its own thread so that a check stuck on the FIFO becomes a reported failure instead
    // of hanging the test.
    std::thread check([&] {
      auto st = consumeWebSocketLease(path, frameFor("tok"), now);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(leaseCloseReason(st.error()), "lease rejected") << st.error().msg;
      returned = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!returned && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!returned) {
      // Opening the FIFO for writing lets a blocked reader's open complete, so the join below can
      // return. O_NONBLOCK keeps this open from waiting itself.
      ADD_FAILURE() << "the lease check blocked";
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // releases a reader stuck on a FIFO
    }
    check.join();
    // The lease lock is free again: other clients are admitted.
    auto other = consumeWebSocketLease(real, frameFor("tok"), now);
    EXPECT_TRUE(other.has_value()) << other.error().msg;
  }
}

TEST(wsLease, closeReasonsOfTheLeaseErrors) {
  EXPECT_EQ(leaseCloseReason(errAttachLeaseMissing()), "no active lease");
  EXPECT_EQ(leaseCloseReason(errAttachLeaseExpired()), "lease expired");
  EXPECT_EQ(leaseCloseReason(errAttachLeaseRejected()), "lease rejected");
  // A file error (for instance a directory where the file should be) is a rejection.
  testsupport::tempDir dir;
  auto st = consumeWebSocketLease(dir.path(), frameFor("tok"), now);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(leaseCloseReason(st.error()), "lease rejected");
}

TEST(wsAuthFrame, decodingAndNormalisation) {
  struct c {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"auth","token":"t"})", true},
      {R"({"type":"Auth","token":"t"})", false},
      {R"({"type":"auth","token":""})", false},
      {R"({"type":"auth"})", false},
      {R"({"type":"auth","token":"t","cols":"80"})", false},
      {R"({"type":"auth","token":"t","cols":80.5})", false},
      {R"({"type":"auth","token":"t","session_id":null})", true},
      {R"([1])", false},
      {"not json", false},
  };
  for (auto& k : cases) EXPECT_EQ(decodeWSAuthFrame(k.text).has_value(), k.ok) << k.text;

  auto f = *decodeWSAuthFrame(R"({"type":"auth","token":" t ","session_id":"  ","cols":0,"rows":70000})");
  // Copied before normalizeTerminalAuth changes f in place, so both endpoints start from the same
  // decoded frame.
  auto r = f;
  normalizeTerminalAuth(f);
  EXPECT_EQ(f.Token, " t ");  // used byte for byte
  EXPECT_EQ(f.SessionID, "default");
  EXPECT_FALSE(f.SessionIDExplicit);
  // Zero columns fall back to 80, while 70000 rows are clamped to 65535, the largest 16-bit value.
  EXPECT_EQ(f.Cols, 80);
  EXPECT_EQ(f.Rows, 65535);
  normalizeRPCAuth(r);  // no trimming on the RPC endpoint
  EXPECT_EQ(r.SessionID, "  ");
}

// A WebSocket control frame carries at most 125 bytes and the close code takes two, leaving 123
// for the reason. Cutting must not split a character: "x" plus 61 two-byte characters fills 123,
// without the "x" only 122 fit, and 30 four-byte characters give 120. A long run of 0xff bytes has
// no valid boundary to cut at and yields nothing.
TEST(wsCloseReason, fitsOnAUTF8Boundary) {
  struct c {
    std::string in;
    size_t wantLen;
  } cases[] = {
      {std::string(123, 'a'), 123},
      {std::string(124, 'a'), 123},
      {"x" + [] { std::string s; for (int i = 0; i < 70; ++i) s += "\xc3\xa9"; return s; }(), 123},
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\xc3\xa9"; return s; }(), 122},
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), 120},
      {std::string(200, '\xff'), 0},
      {"\xff short", 7},  // short texts are used unchanged
  };
  for (auto& k : cases) {
    auto out = truncateWebSocketCloseReason(k.in);
    EXPECT_EQ(out.size(), k.wantLen);
    // The result must be a prefix of the input, so truncation may not append a marker or replace
    // bytes.
    EXPECT_EQ(k.in.compare(0, out.size(), out), 0);
  }
}

}  // namespace
}  // namespace yorbe
