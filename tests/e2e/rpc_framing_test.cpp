// The RPC line protocol of `serve --stdio`, driven through the built executable.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "support/process.h"

using testsupport::runOptions;
using testsupport::runProgram;

namespace {

// Runs the built daemon over its standard input and compares what it prints byte for byte. serve
// sends a whole script of requests in one piece, expects exit code 0 and an empty stderr, and
// returns stdout, so answers are checked in request order. The huge-line and
// remembered-fingerprint tests call runProgram themselves, because one needs a shell pipeline and
// the other its own environment and a copy of the executable.
std::string serve(const std::string& input) {
  runOptions o;
  o.input = input;
  auto r = runProgram(YORBED_BIN, {"serve", "--stdio"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

const char* kInvalidJSON = R"({"ok":false,"error":{"code":"invalid_request","message":"invalid JSON request"}})"
                           "\n";
// The answer carries no id even when the refused frame had one, so a client has to match it by
// position.
const char* kOversize =
    R"({"ok":false,"error":{"code":"invalid_request","message":"request frame exceeds maximum size"}})"
    "\n";

}  // namespace

TEST(RPCFraming, RequestsAndResponses) {
  // The id rows pin how ids are echoed: null counts as absent, 1.0 comes back as 1, object keys
  // are sorted, and 9007199254740993 (2^53 + 1) comes back as 9007199254740992 because a double
  // cannot hold it.
  struct row {
    std::string in;
    std::string out;
  } rows[] = {
      {R"({"id":1,"method":"ping"})", R"({"id":1,"ok":true,"result":{"pong":true}})"},
      {R"({"method":"ping"})", R"({"ok":true,"result":{"pong":true}})"},
      {R"({"id":"a","method":"ping","params":{"x":[1]}})", R"({"id":"a","ok":true,"result":{"pong":true}})"},
      {R"({"id":null,"method":"ping"})", R"({"ok":true,"result":{"pong":true}})"},
      {R"({"id":1.0,"method":"ping"})", R"({"id":1,"ok":true,"result":{"pong":true}})"},
      {R"({"id":1e21,"method":"ping"})", R"({"id":1e+21,"ok":true,"result":{"pong":true}})"},
      {R"({"id":0.0000001,"method":"ping"})", R"({"id":1e-7,"ok":true,"result":{"pong":true}})"},
      {R"({"id":9007199254740993,"method":"ping"})", R"({"id":9007199254740992,"ok":true,"result":{"pong":true}})"},
      {R"({"id":{"b":1,"a":2},"method":"ping"})", R"({"id":{"a":2,"b":1},"ok":true,"result":{"pong":true}})"},
      {R"(  {"id":2,"method":"ping"}  )", R"({"id":2,"ok":true,"result":{"pong":true}})"},
      {"{\"id\":3,\"method\":\"ping\"}\r", R"({"id":3,"ok":true,"result":{"pong":true}})"},
      {R"({"method":5})", kInvalidJSON},
      {R"({"method":"ping","params":[1]})", kInvalidJSON},
      {R"({"method":"ping"} {})", kInvalidJSON},
      {"    ", kInvalidJSON},
      {"[1]", kInvalidJSON},
      {"null", R"({"ok":false,"error":{"code":"invalid_request","message":"method is required"}})"},
      {R"({"id":7})", R"({"id":7,"ok":false,"error":{"code":"invalid_request","message":"method is required"}})"},
      {R"({"id":7,"method":"Ping"})",
       R"({"id":7,"ok":false,"error":{"code":"method_not_found","message":"unknown method \"Ping\""}})"},
      {"{\"id\":8,\"method\":\"a\\\"b\\u0007\xff\"}",
       R"({"id":8,"ok":false,"error":{"code":"method_not_found","message":"unknown method \"a\\\"b\\a\\xff\""}})"},
      {"{\"id\":\"\xff\",\"method\":\"ping\"}", "{\"id\":\"\xef\xbf\xbd\",\"ok\":true,\"result\":{\"pong\":true}}"},
  };
  std::string input, want;
  // The rows share one process and one input, so a missing or extra answer shifts what follows,
  // and a bad line must not disturb the next one.
  for (const auto& r : rows) {
    input += r.in + "\n";
    want += r.out;
    // The kInvalidJSON rows already end in a newline while the raw literals do not, so it is added
    // only where absent.
    if (want.back() != '\n') want += '\n';
  }
  EXPECT_EQ(serve(input), want);
}

// A lone CR counts as empty too, whereas the line of four spaces in the table above is answered as
// invalid JSON.
TEST(RPCFraming, EmptyLinesAreSilentAndALastLineWithoutNewlineIsAnswered) {
  EXPECT_EQ(serve("\n\r\n\n{\"id\":1,\"method\":\"ping\"}"), "{\"id\":1,\"ok\":true,\"result\":{\"pong\":true}}\n");
  EXPECT_EQ(serve(""), "");
}

TEST(RPCFraming, HelloNamesTheBuild) {
  std::string out = serve("{\"id\":1,\"method\":\"hello\"}\n");
  auto v = yorbe::parseJSON(out);
  ASSERT_TRUE(v) << out;
  const auto& res = v->at("result").as_object();
  std::vector<std::string> keys;
  for (auto& kv : res) keys.emplace_back(kv.key());
  // The vector comparison pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"build_sha256", "capabilities", "goarch", "goos", "name", "version"}));
  EXPECT_EQ(res.at("name"), "yorbed");
  EXPECT_EQ(res.at("version"), "0.5.12");
  EXPECT_EQ(res.at("goos"), "linux");
  EXPECT_EQ(res.at("goarch"), "amd64");
  const auto& caps = res.at("capabilities").as_array();
  // Stops the test on a wrong count, since the indexes below reach 11.
  ASSERT_EQ(caps.size(), 12u);
  EXPECT_EQ(caps[0], "session.basic");
  EXPECT_EQ(caps[8], "pty.session.persistent_daemon");
  EXPECT_EQ(caps[11], "git.exec");
  // The fingerprint is the SHA-256 of the executable file.
  std::string sha = std::string(res.at("build_sha256").as_string());
  // sha256sum prints 64 hex digits before the file name, hence the substr.
  auto sum = runProgram("/usr/bin/sha256sum", {YORBED_BIN});
  EXPECT_EQ(sum.out.substr(0, 64), sha);
}

TEST(RPCFraming, FrameSizeLimit) {
  const size_t limit = 4194304;
  // A ping padded with spaces to exactly the limit, LF included.
  std::string ping = "{\"id\":1,\"method\":\"ping\"}";
  // ping is 24 bytes, so 4194279 spaces and the LF make exactly 4194304. The next string has one
  // space more, 4194305 in total, and must be refused.
  std::string exact = ping + std::string(limit - ping.size() - 1, ' ') + "\n";
  std::string over = ping + std::string(limit - ping.size(), ' ') + "\n";
  // Shows that reading picks up again at the line after the refused one.
  std::string after = "{\"id\":2,\"method\":\"ping\"}\n";
  std::string out = serve(exact + over + after);
  EXPECT_EQ(out, std::string("{\"id\":1,\"ok\":true,\"result\":{\"pong\":true}}\n") + kOversize +
                     "{\"id\":2,\"ok\":true,\"result\":{\"pong\":true}}\n");
}

TEST(RPCFraming, HugeLineWithoutNewlineStaysSmall) {
  // 100 MB with no LF: one oversize answer, and the process never holds the line.
  // Generated by a pipeline, so this test process never holds the data itself.
  runOptions o;
  o.timeout = std::chrono::seconds(60);
  // A shell pipeline returns the status of its last command, so the exit code checked below is the
  // daemon's.
  auto r = runProgram("/bin/sh",
                      {"-c", std::string("head -c 104857600 /dev/zero | tr '\\0' x | ") + YORBED_BIN + " serve --stdio"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kOversize);
  rusage ru{};
  // ru_maxrss is the peak of the largest single waited-for descendant, not a sum. It also covers
  // children run earlier by this test process, so a large one there would count here.
  getrusage(RUSAGE_CHILDREN, &ru);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long limitKiB = 256 * 1024;  // the sanitizer's shadow memory comes on top
#else
  // 32 MiB is far below the 100 MiB line, so a daemon that buffered the line would exceed it.
  const long limitKiB = 32 * 1024;
#endif
  EXPECT_LT(ru.ru_maxrss, limitKiB) << "peak resident KiB of a child";
}

TEST(RPCFraming, RememberedFingerprintFollowsTheFile) {
  // The fingerprint is remembered per executable file; any change to the file, even
  // one that keeps its inode, is a new fingerprint.
  testsupport::tempDir dir;
  const std::string home = dir / "home";
  const std::string root = home + "/.yorbe/daemon";
  std::filesystem::create_directories(root);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  // A copy, because the test appends to the file and the other tests run YORBED_BIN itself.
  const std::string exe = dir / "yorbed-copy";
  std::filesystem::copy_file(YORBED_BIN, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  auto fingerprint = [&] {
    runOptions o;
    o.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"};
    o.input = "{\"id\":1,\"method\":\"hello\"}\n";
    auto r = runProgram(exe, {"serve", "--stdio"}, o);
    auto v = yorbe::parseJSON(r.out);
    // Returns text that cannot equal a hash, so the comparison fails and shows the daemon's
    // output.
    if (!v || !v->is_object()) return std::string("no answer: ") + r.out + r.err;
    return std::string(v->as_object().at("result").as_object().at("build_sha256").as_string());
  };
  auto sum = [&] { return runProgram("/usr/bin/sha256sum", {exe}).out.substr(0, 64); };

  EXPECT_EQ(fingerprint(), sum());
  const std::string cache = root + "/fingerprints";
  ASSERT_TRUE(std::filesystem::exists(cache));
  // Mode 0600: group and others get no access.
  EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(fingerprint(), sum());  // from memory this time

  // Changed in place, same inode.
  { std::ofstream(exe, std::ios::app) << "x"; }
  // The stream above is a temporary that closes with its statement. Linux refuses to start an
  // executable still open for writing, and the extra byte at the end leaves the program runnable.
  EXPECT_EQ(fingerprint(), sum());
  // A damaged memory is no worse than none.
  { std::ofstream(cache, std::ios::trunc) << "garbage\n1 2 3 zz\n" << std::string(100, 'q'); }
  EXPECT_EQ(fingerprint(), sum());
  // Without a private daemon directory nothing is remembered, and the answer holds.
  std::filesystem::remove_all(root);
  EXPECT_EQ(fingerprint(), sum());
  // The run must not recreate the directory either.
  EXPECT_FALSE(std::filesystem::exists(root));
}
