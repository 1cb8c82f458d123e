// The built `yorbed serve --ws` on a loopback port, driven by the npm `ws` client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/json.h"
#include "common/spawn.h"
#include "support/digest.h"
#include "support/eventually.h"
#include "support/process.h"

namespace yorbe {
namespace {

using namespace std::chrono_literals;

using testsupport::sha256Hex;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text goes to a side file that is closed at the end of the first statement and then renamed
// over the target. A rename within one directory is atomic, so a server reading the lease sees the
// old or the new content, never half of it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp") << text;
  std::filesystem::rename(path + ".tmp", path);
}

// A lease for token; extra is spliced into the object ("\"single_use\":true,").
std::string leaseJSON(const std::string& token, const std::string& extra = "", int64_t expiresIn = 600,
                      int version = 1) {
  // extra comes first in the object, which is why it must bring its own trailing comma. With
  // expiresIn 0 the stamp is the current second, which the expired case in the table below relies
  // on.
  return "{" + extra + "\"version\":" + std::to_string(version) + ",\"token_sha256\":\"" + sha256Hex(token) +
         "\",\"expires_at_unix\":" + std::to_string(unixNow() + expiresIn) + "}";
}

// An empty session or attachment is left out of the object instead of being sent as an empty
// string, so the defaults here produce the plain form with just type and token.
std::string authFrame(const std::string& token, const std::string& session = "", const std::string& attachment = "") {
  json::object o;
  o["type"] = "auth";
  o["token"] = token;
  if (!session.empty()) o["session_id"] = session;
  if (!attachment.empty()) o["attachment_id"] = attachment;
  return encodeJSON(o);
}

std::string b64(std::string_view s) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes into tbl. "Man" is 0x4d616e, which gives
  // 19, 22, 5, 46 and so "TWFu". The casts to unsigned char keep bytes from 0x80 up from being
  // sign-extended into the other positions.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. "M" becomes "TQ=="
  // and "Ma" becomes "TWE=". Input whose length is a multiple of three, empty input included,
  // skips this block.
  if (i < s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < s.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Steps for ws_client.mjs.
json::object textStep(const std::string& t) { return {{"text", t}}; }
// Terminal input may hold any byte, which a JSON string cannot carry as it is, so it travels as
// base64.
json::object inputStep(const std::string& bytes) { return {{"binary_b64", b64(bytes)}}; }
json::object waitText(const std::string& t) { return {{"wait_text", t}}; }
json::object waitOutput(const std::string& t) { return {{"wait_output", t}}; }
json::object waitClose() { return {{"wait_close", true}}; }

// What runClient gathered from the client's event lines. Fields keep their defaults when the
// matching event did not occur, so code 0 means no close was reported and httpStatus 0 means no
// plain HTTP answer was.
struct clientResult {
  // Text messages in order of arrival. After a successful auth the first one is the ready frame.
  std::vector<std::string> texts;
  // The bytes of the binary messages joined together, so a marker split over two messages can
  // still be found.
  std::string output;
  bool opened = false;
  bool closed = false;
  int code = 0;
  std::string reason;
  int httpStatus = 0;
  std::string httpBody;
  // The steps that ran out of time. Most tests here rest on this being empty, since each wait step
  // in a script is itself a check.
  std::vector<std::string> timeouts;
  // Standard output followed by standard error of the client, kept for failure messages.
  std::string raw;
};

// When the search finds nothing the bare name is returned, so the failure shows up where the
// program is run.
std::string nodePath() {
  auto p = lookPath("node");
  return p ? *p : "node";
}

// Runs one client process to its end and turns its output into a clientResult. The URL and the
// steps go in as arguments, the steps as one JSON array. The call blocks until the process is
// done, so a test that needs two clients at once puts one of them on another thread.
clientResult runClient(const std::string& url, const json::array& steps, std::vector<std::string> env = {}) {
  testsupport::runOptions opt;
  std::vector<std::string> e;
  // The client gets the environment of the test process plus the additions, since options such as
  // ORIGIN and QUIET_BINARY are handed over that way.
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  for (auto& x : env) e.push_back(x);
  opt.env = e;
  // This bounds the whole run, so the sleeps and waits of one script must fit into it together.
  opt.timeout = 40s;
  auto r = testsupport::runProgram(nodePath(), {std::string(YORBE_SOURCE_DIR) + "/tests/node/ws_client.mjs", url,
                                                encodeJSON(steps)},
                                   opt);
  clientResult c;
  c.raw = r.out + r.err;
  size_t pos = 0;
  while (pos < r.out.size()) {
    auto nl = r.out.find('\n', pos);
    // A last line without a newline is still taken: nl becomes the size, and pos then moves past
    // it and ends the loop.
    if (nl == std::string::npos) nl = r.out.size();
    auto v = parseJSON(std::string_view(r.out).substr(pos, nl - pos));
    pos = nl + 1;
    // Lines that are not a JSON object are passed over here but can still be seen in raw.
    if (!v || !v->is_object()) continue;
    auto& o = v->as_object();
    std::string ev(o.at("ev").as_string());
    if (ev == "open") c.opened = true;
    if (ev == "text") c.texts.emplace_back(o.at("data").as_string());
    // A binary event may come without its data, and then output does not grow. A test that looks
    // into output must therefore not ask the client to leave the data out.
    if (ev == "binary" && o.contains("b64")) {
      std::string s(o.at("b64").as_string());
      // decode
      static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      // Each character adds 6 bits to acc, and a byte is taken off the top as soon as 8 are there.
      // For "TQ==", 19 and 16 give 1232 with 12 bits, and 1232 >> 4 is 77, the letter M. Old bits
      // that shift out of acc are already written, so they do no harm.
      unsigned acc = 0;
      int bits = 0;
      for (char ch : s) {
        if (ch == '=') break;
        acc = (acc << 6) | static_cast<unsigned>(tbl.find(ch));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          c.output += static_cast<char>((acc >> bits) & 0xff);
        }
      }
    }
    if (ev == "close") {
      c.closed = true;
      c.code = static_cast<int>(o.at("code").as_int64());
      c.reason = std::string(o.at("reason").as_string());
    }
    if (ev == "http") {
      c.httpStatus = static_cast<int>(o.at("status").as_int64());
      c.httpBody = std::string(o.at("body").as_string());
    }
    if (ev == "timeout") c.timeouts.emplace_back(o.at("step").as_string());
  }
  return c;
}

// One raw HTTP/1.1 exchange; returns the whole response text.
std::string httpGet(const std::string& addr, const std::string& target) {
  // addr must be a dotted IPv4 address with a port, as the server logs it. An empty one would make
  // stoi throw, so callers check that the server came up first.
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  // The request asks for the connection to be closed, because the read loop below stops only at
  // end of stream or on an error.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A running `yorbed serve --ws` with its own HOME and lease files.
class wsServer {
 public:
  // The server starts with both lease paths named but neither file present. Each test writes the
  // lease it needs afterwards, while the server is running. With rpc false the RPC flag is left
  // out altogether.
  explicit wsServer(bool rpc = true, std::string shell = "/bin/sh") {
    ptyLease = dir / "pty-lease.json";
    rpcLease = dir / "rpc-lease.json";
    std::filesystem::create_directories(dir / "home");
    errPath = dir / "stderr.txt";
    std::vector<std::string> argv = {YORBED_BIN, "serve", "--ws", "--listen", "127.0.0.1:0", "--auth-lease-file",
                                     ptyLease, "--shell", shell};
    if (rpc) {
      argv.push_back("--rpc-auth-lease-file");
      argv.push_back(rpcLease);
    }
    spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = argv;
    so.env = std::vector<std::string>{"HOME=" + (dir / "home"), "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                      "TERM=xterm-256color", "LANG=C.UTF-8"};
    errFd = uniqueFd(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    so.stderrFd = errFd.get();
    auto p = spawnProcess(so);
    if (!p) return;
    pid = *p;
    // Waits about 5 s for the listening line. If it does not come, addr stays empty, which is how
    // a test can tell that the start failed.
    for (int i = 0; i < 100 && addr.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::string err = stderrText();
      auto at = err.find("yorbed ws listening on ");
      if (at != std::string::npos && err.find('\n', at) != std::string::npos)
        addr = err.substr(at + 23, err.find('\n', at) - at - 23);
    }
  }
  // pid is still -1 when the spawn failed, and signalling -1 would hit every process the user may
  // signal.
  ~wsServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)waitProcess(pid);
    }
  }
  std::string stderrText() const {
    auto r = readFile(errPath);
    return r ? *r : "";
  }
  std::string url(const std::string& path) const { return "ws://" + addr + path; }

  testsupport::tempDir dir;
  std::string ptyLease, rpcLease, errPath, addr;
  uniqueFd errFd;
  pid_t pid = -1;
};

// The client's log without its binary lines.
std::string summary(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    auto nl = raw.find('\n', pos);
    if (nl == std::string::npos) nl = raw.size();
    auto line = raw.substr(pos, nl - pos);
    // Lines are matched as text, without parsing. In the flood tests the binary events would
    // otherwise bury the few lines that explain a failure.
    if (line.find("\"ev\":\"binary\"") == std::string::npos) out += line + "\n";
    pos = nl + 1;
  }
  return out;
}

// A zombie counts as gone: the process has ended and its parent has merely not collected it yet.
bool processGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The name in parentheses may itself hold spaces or a closing parenthesis, so the last one is
  // looked up. In "4242 (sh) Z 1" it is at index 8, and the state letter is at index 10.
  auto rp = s.rfind(')');
  return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] == 'Z';
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  return testsupport::eventually([&] { return processGone(pid); }, limit, 50ms);
}

pid_t pidAfter(const std::string& output, const std::string& marker) {
  // The terminal echoes the typed command, so the marker can appear there first, followed by "$$"
  // instead of a number. The last occurrence is the one the shell printed. The result is -1
  // without a marker and 0 when no digits follow it, so callers test for more than 0.
  auto at = output.rfind(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(output.c_str() + at + marker.size()));
}

// ---------------------------------------------------------------------------------

TEST(wsServe, healthAndExactRouting) {
  // Started without an RPC lease, which the "/rpc" checks below depend on.
  wsServer srv(false);
  ASSERT_FALSE(srv.addr.empty()) << srv.stderrText();
  auto h = httpGet(srv.addr, "/healthz");
  EXPECT_NE(h.find("200 OK"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Type: application/json"), std::string::npos) << h;
  EXPECT_TRUE(h.ends_with("\r\n\r\n{\"locked\":true,\"ok\":true}\n")) << h;
  // The server is not restarted between the two requests, so the change of "locked" shows that it
  // notices a lease written while it runs.
  writeText(srv.ptyLease, leaseJSON("t"));
  h = httpGet(srv.addr, "/healthz");
  EXPECT_TRUE(h.ends_with("\r\n\r\n{\"locked\":false,\"ok\":true}\n")) << h;

  // Near misses of the real paths: a trailing slash, a longer path and another letter case must
  // each give 404.
  for (const char* path : {"/", "/healthz/", "/terminal/x", "/rpc", "/HEALTHZ"}) {
    auto r = httpGet(srv.addr, path);
    EXPECT_NE(r.find("404 Not Found"), std::string::npos) << path;
    EXPECT_TRUE(r.ends_with("\r\n\r\n404 page not found")) << path << "\n" << r;
  }
  // Without an RPC lease file "/rpc" is not a WebSocket endpoint at all.
  auto c = runClient(srv.url("/rpc"), {});
  EXPECT_EQ(c.httpStatus, 404) << c.raw;
  // A browser page of another origin cannot open a terminal.
  c = runClient(srv.url("/terminal"), {}, {"ORIGIN=http://evil.example"});
  // The refusal comes in place of the upgrade, so it is an HTTP status and not a close code.
  EXPECT_EQ(c.httpStatus, 403) << c.raw;
}

TEST(wsServe, requestHeadersMustArriveWithinFiveSeconds) {
  wsServer srv(false);
  ASSERT_FALSE(srv.addr.empty());
  auto colon = srv.addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(srv.addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The blank line that would end the headers is missing, so the server has to go on waiting for
  // the rest.
  std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::write(fd.get(), partial.data(), partial.size()), 0);
  // The receive timeout keeps the test from hanging if the server never closes. It also makes read
  // return -1, which the check on n would accept, so it is longer than the 11 s allowed below and
  // such a run fails on the elapsed time.
  timeval tv{12, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(n, 0);  // closed without a response
  EXPECT_LT(took, 11s) << "the server kept a connection without headers";
}

// One row of the table: the lease to put in place, what the client does, and how the server must
// close the connection.
struct closeCase {
  const char* name;
  const char* path;
  const char* lease;  // "good", "none", "expired", "v2", "bound"
  // A function instead of a ready array, so the steps are built when the case runs and not when
  // the table is set up.
  std::function<json::array()> steps;
  int code;
  // Null means that the reason text is not checked.
  const char* reason;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const closeCase& c, std::ostream* os) { *os << c.name; }

class wsCloseCodes : public ::testing::TestWithParam<closeCase> {
 protected:
  // One server process serves the whole table, which saves a start per case. It also means that
  // lease files outlive a case, so each case has to put its own state in place.
  static void SetUpTestSuite() { srv = new wsServer(true); }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static wsServer* srv;
};
wsServer* wsCloseCodes::srv = nullptr;

TEST_P(wsCloseCodes, closesWithCodeAndReason) {
  const auto& c = GetParam();
  ASSERT_FALSE(srv->addr.empty());
  // The two endpoints read different lease files, and the path of the case decides which one is
  // set up.
  std::string leasePath = std::string(c.path) == "/rpc" ? srv->rpcLease : srv->ptyLease;
  std::error_code ec;
  // Removes what an earlier case left behind, and for "none" this is the entire setup. With the
  // error_code form a file that is not there does not throw.
  std::filesystem::remove(leasePath, ec);
  std::string lease = c.lease;
  if (lease == "good") writeText(leasePath, leaseJSON("tok"));
  if (lease == "expired") writeText(leasePath, leaseJSON("tok", "", 0));
  if (lease == "v2") writeText(leasePath, leaseJSON("tok", "", 600, 2));
  // The lease is bound to a session that the client's auth message does not name.
  if (lease == "bound") writeText(leasePath, leaseJSON("tok", "\"session_id\":\"s1\","));
  auto r = runClient(srv->url(c.path), c.steps(), {"QUIET_BINARY=1"});
  // Even the refused cases must open first: the server upgrades the connection and then answers
  // with a close code, not with an HTTP error.
  EXPECT_TRUE(r.opened) << r.raw;
  EXPECT_TRUE(r.timeouts.empty()) << r.raw;
  EXPECT_TRUE(r.closed) << r.raw;
  EXPECT_EQ(r.code, c.code) << r.raw;
  if (c.reason) {
    EXPECT_EQ(r.reason, c.reason) << r.raw;
  }
  // The daemon never writes or removes a lease it refused.
  if (lease != "none") {
    EXPECT_TRUE(std::filesystem::exists(leasePath));
  }
}

json::array authThen(std::initializer_list<json::value> more, const std::string& token = "tok",
                     const std::string& session = "") {
  // Waiting for the ready frame before the further steps makes sure that the next message is
  // judged by the rules for an admitted connection, not as part of the auth exchange.
  json::array a{textStep(authFrame(token, session)), waitText("\"ready\"")};
  for (auto& m : more) a.push_back(m);
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    table, wsCloseCodes,
    ::testing::Values(
        closeCase{"silentClient", "/terminal", "good", [] { return json::array{waitClose()}; }, 1008,
                  "auth required"},
        closeCase{"binaryAuth", "/terminal", "good",
                  [] { return json::array{inputStep(authFrame("tok")), waitClose()}; }, 1003,
                  "auth must be text JSON"},
        closeCase{"binaryAuthRPC", "/rpc", "good",
                  [] { return json::array{inputStep(authFrame("tok")), waitClose()}; }, 1003,
                  "auth must be text JSON"},
        closeCase{"notJSON", "/terminal", "good", [] { return json::array{textStep("hello"), waitClose()}; }, 1008,
                  "invalid auth"},
        closeCase{"typeIsCaseSensitive", "/rpc", "good",
                  [] { return json::array{textStep(R"({"type":"Auth","token":"tok"})"), waitClose()}; }, 1008,
                  "invalid auth"},
        closeCase{"emptyToken", "/terminal", "good",
                  [] { return json::array{textStep(R"({"type":"auth","token":""})"), waitClose()}; }, 1008,
                  "invalid auth"},
        closeCase{"noLeaseFile", "/terminal", "none",
                  [] { return json::array{textStep(authFrame("tok")), waitClose()}; }, 1008, "no active lease"},
        closeCase{"expiredLease", "/rpc", "expired",
                  [] { return json::array{textStep(authFrame("tok")), waitClose()}; }, 1008, "lease expired"},
        closeCase{"wrongToken", "/terminal", "good",
                  [] { return json::array{textStep(authFrame("tok2")), waitClose()}; }, 1008, "lease rejected"},
        closeCase{"leaseVersion2", "/terminal", "v2",
                  [] { return json::array{textStep(authFrame("tok")), waitClose()}; }, 1008, "lease rejected"},
        closeCase{"boundToOtherSession", "/terminal", "bound",
                  [] { return json::array{textStep(authFrame("tok")), waitClose()}; }, 1008, "lease rejected"},
        closeCase{"sessionEnded", "/terminal", "good",
                  [] { return authThen({inputStep("exit\n"), waitClose()}); }, 1000, "pty closed"},
        closeCase{"closeControlFrame", "/terminal", "good",
                  [] { return authThen({textStep(R"({"type":"close"})"), waitClose()}); }, 1000, nullptr},
        closeCase{"binaryRPCMessage", "/rpc", "good", [] { return authThen({inputStep("{}"), waitClose()}); }, 1003,
                  "rpc frames must be text JSON"},
        closeCase{"oversizedTerminalMessage", "/terminal", "good",
                  [] { return authThen({json::object{{"binary_size", 1048577}}, waitClose()}); }, 1009, nullptr},
        closeCase{"oversizedRPCMessage", "/rpc", "good",
                  [] {
                    // 4194305 is 4 * 1024 * 1024 + 1, one byte over the limit.
                    // rpcMessageAtTheSizeLimitIsServed sends one byte less and must get its
                    // answer, so the two tests together fix the exact boundary.
                    return authThen({json::object{{"text", R"({"id":1,"method":"ping"})"}, {"pad_to", 4194305}},
                                     waitClose()});
                  },
                  1009, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(wsServe, rpcMessageAtTheSizeLimitIsServed) {
  wsServer srv(true);
  writeText(srv.rpcLease, leaseJSON("tok"));
  auto r = runClient(srv.url("/rpc"),
                     authThen({json::object{{"text", R"({"id":1,"method":"ping"})"}, {"pad_to", 4194304}},
                               waitText("pong")}));
  EXPECT_TRUE(r.timeouts.empty()) << r.raw;
  // Exactly the ready frame and the answer: the padding must not lead to another message.
  ASSERT_EQ(r.texts.size(), 2u) << r.raw;
  EXPECT_EQ(r.texts[1], R"({"id":1,"ok":true,"result":{"pong":true}})");
}

TEST(wsServe, attachFailureIsReportedWithAFittedReason) {
  // An odd-length prefix before two-byte characters puts byte 123 inside a character.
  std::string shell = "/nonexistent/x";
  // Adds 160 bytes to the 14 of the prefix. The path alone is then longer than a close reason can
  // be, so an error text that quotes it has to be shortened.
  for (int i = 0; i < 80; ++i) shell += "\xc3\xa9";
  wsServer srv(false, shell);
  writeText(srv.ptyLease, leaseJSON("tok"));
  auto r = runClient(srv.url("/terminal"), {textStep(authFrame("tok")), waitClose()});
  ASSERT_TRUE(r.closed) << r.raw;
  EXPECT_EQ(r.code, 1011) << r.raw;
  // A control frame carries at most 125 bytes and the code takes two, which leaves 123. That would
  // cut a two-byte character in half, so the reason must stop one byte earlier to remain valid
  // UTF-8.
  EXPECT_EQ(r.reason.size(), 122u) << r.reason;
  auto err = srv.stderrText();
  auto at = err.find("ws pty attach failed: ");
  ASSERT_NE(at, std::string::npos) << err;
  // The log holds the full error text after these 22 characters, and the reason must be an exact
  // beginning of it.
  EXPECT_EQ(err.compare(at + 22, r.reason.size(), r.reason), 0) << err;
}

TEST(wsServe, singleUseLeaseAdmitsOneConnection) {
  wsServer srv(false);
  writeText(srv.ptyLease, leaseJSON("tok", "\"single_use\":true,"));
  // No steps follow the ready frame, so the client is done as soon as it has been admitted.
  auto first = runClient(srv.url("/terminal"), authThen({}));
  EXPECT_EQ(first.texts.size(), 1u) << first.raw;
  // Admission uses up the lease by removing its file, so the second client, with the same token,
  // is told that there is no lease and not that its token is wrong.
  EXPECT_FALSE(std::filesystem::exists(srv.ptyLease));
  auto second = runClient(srv.url("/terminal"), {textStep(authFrame("tok")), waitClose()});
  EXPECT_EQ(second.code, 1008);
  EXPECT_EQ(second.reason, "no active lease");
}

TEST(wsServe, sessionBindingAdmitsOnlyItsSession) {
  wsServer srv(false);
  writeText(srv.ptyLease, leaseJSON("tok", "\"session_id\":\"work\","));
  // The token is right and only the session differs. The refusal must leave the lease in place,
  // because the next client is admitted with it.
  auto other = runClient(srv.url("/terminal"), {textStep(authFrame("tok", "play", "a")), waitClose()});
  EXPECT_EQ(other.reason, "lease rejected");
  // The spaces around the name are deliberate: the session must still match the lease, and the
  // ready frame must show the name without them.
  auto same = runClient(srv.url("/terminal"), authThen({}, "tok", " work "));
  ASSERT_FALSE(same.texts.empty()) << same.raw;
  EXPECT_NE(same.texts[0].find("\"session_id\":\"work\""), std::string::npos) << same.texts[0];
}

TEST(wsServe, persistentSessionOutlivesItsConnectionAndReplays) {
  wsServer srv(false);
  writeText(srv.ptyLease, leaseJSON("tok"));
  auto first = runClient(srv.url("/terminal"), {textStep(authFrame("tok", "p1", "a1")), waitText("ready"),
                                                inputStep("echo mark-$((40+2)) pid=$$\n"), waitOutput("mark-42")});
  ASSERT_TRUE(first.timeouts.empty()) << first.raw;
  EXPECT_EQ(first.texts[0], R"({"type":"ready","session_id":"p1","attachment_id":"a1"})");
  // The script prints the shell's own process id, which lets the test follow that process from
  // outside after the connection is gone. The sum in the same command keeps the echoed input from
  // matching "mark-42", as the echo shows the expression and not its result.
  pid_t shell = pidAfter(first.output, "pid=");
  ASSERT_GT(shell, 0) << first.output;
  // Gives the server time to end the shell if it were going to. Checking at once could pass merely
  // because the shell had not been stopped yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(processGone(shell));

  // The next connection gets the ready frame, then the screen with the earlier output,
  // before it sends anything.
  auto second = runClient(srv.url("/terminal"),
                          {textStep(authFrame("tok", "p1", "a1")), waitText("ready"), waitOutput("mark-42")});
  EXPECT_TRUE(second.timeouts.empty()) << second.raw;
  ASSERT_FALSE(second.texts.empty());
  EXPECT_EQ(second.texts[0], R"({"type":"ready","session_id":"p1","attachment_id":"a1"})");
  EXPECT_FALSE(processGone(shell));

  // A named session without an attachment id is private: it ends with its connection.
  auto priv = runClient(srv.url("/terminal"),
                        {textStep(authFrame("tok", "p1")), waitText("ready"), inputStep("echo own=$$\n"),
                         waitOutput("own=1"), {{"sleep_ms", 200}}});
  pid_t own = pidAfter(priv.output, "own=");
  ASSERT_GT(own, 0) << priv.raw;
  // The same session name without an attachment id must have started a shell of its own instead of
  // joining the persistent one.
  EXPECT_NE(own, shell);
  // The shell ends some time after its connection, so its end is polled for up to 5 s.
  EXPECT_TRUE(waitGone(own, 5s));
  // Ending the private shell must leave the persistent session of the same name running.
  EXPECT_FALSE(processGone(shell));
}

TEST(wsServe, resizeControlFrames) {
  wsServer srv(false);
  writeText(srv.ptyLease, leaseJSON("tok"));
  // A resize to 0 columns must change nothing, so the size is still 24 80 afterwards, while 100 by
  // 40 takes effect. The "size=" that sed adds keeps the echoed command from matching. An unknown
  // type and plain text are sent last, and the shell must still answer after them.
  auto r = runClient(srv.url("/terminal"),
                     authThen({textStep(R"({"type":"resize","cols":0,"rows":30})"), {{"sleep_ms", 100}},
                               inputStep("stty size | sed 's/^/size=/'\n"), waitOutput("size=24 80"),
                               textStep(R"({"type":"resize","cols":100,"rows":40})"), {{"sleep_ms", 100}},
                               inputStep("stty size | sed 's/^/size=/'\n"), waitOutput("size=40 100"),
                               textStep(R"({"type":"nonsense"})"), textStep("not json"),
                               inputStep("echo still-$((1+1))\n"), waitOutput("still-2")}));
  EXPECT_TRUE(r.timeouts.empty()) << r.raw;
}

TEST(wsServe, rpcEndpointServesTheRPCService) {
  wsServer srv(true);
  writeText(srv.rpcLease, leaseJSON("tok"));
  // The directory must exist before the watch on it starts. The script later creates a file in it
  // to cause an event.
  std::string watched = srv.dir / "watched";
  std::filesystem::create_directories(watched);
  json::object watchReq{{"id", 3}, {"method", "fs.watch.start"}, {"params", json::object{{"path", watched}}}};
  auto r = runClient(srv.url("/rpc"),
                     {textStep(authFrame("tok")), waitText("ready"), textStep(R"({"id":1,"method":"ping"})"),
                      waitText("pong"), textStep(" \n\t "), textStep("{bad"), waitText("invalid JSON request"),
                      textStep(R"({"id":"h","method":"hello"})"), waitText("capabilities"),
                      textStep(encodeJSON(watchReq)), waitText("watch_id"), {{"touch", watched + "/f"}},
                      waitText("fs.watch.event")});
  ASSERT_TRUE(r.timeouts.empty()) << r.raw;
  // At least six, not exactly six, since creating one file may raise more than one watch event.
  // The checks below take the first six in order.
  ASSERT_GE(r.texts.size(), 6u);
  // The auth message names no session, and the ready frame reports it as "default".
  EXPECT_EQ(r.texts[0], R"({"type":"ready","session_id":"default"})");
  EXPECT_EQ(r.texts[1], R"({"id":1,"ok":true,"result":{"pong":true}})");
  // The blank message got no answer: the next one answers the bad JSON.
  EXPECT_EQ(r.texts[2], R"({"ok":false,"error":{"code":"invalid_request","message":"invalid JSON request"}})");
  EXPECT_NE(r.texts[3].find(R"("id":"h","ok":true)"), std::string::npos);
  EXPECT_NE(r.texts[3].find(R"("name":"yorbed")"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a test for the beginning of the
  // text. The watch id itself can be any value.
  EXPECT_EQ(r.texts[4].rfind(R"({"id":3,"ok":true,"result":{"watch_id":)", 0), 0u) << r.texts[4];
  EXPECT_NE(r.texts[5].find(R"({"event":"fs.watch.event","watch_id":)"), std::string::npos) << r.texts[5];
}

TEST(wsServe, rpcAttachmentsDetachWhenTheConnectionEnds) {
  wsServer srv(true);
  writeText(srv.rpcLease, leaseJSON("tok"));
  // Both endpoints are used here, and each has its own lease file.
  writeText(srv.ptyLease, leaseJSON("tok"));
  json::object attach{{"id", 1},
                      {"method", "pty.attach"},
                      {"params", json::object{{"session_id", "r1"}, {"attachment_id", "x"}, {"client_attachment_token", "k"},
                                              {"cols", 50}, {"rows", 20}}}};
  // runClient returns after the client process has ended, so the RPC connection is already
  // finished when the terminal client joins below.
  auto r = runClient(srv.url("/rpc"), {textStep(authFrame("tok")), waitText("ready"), textStep(encodeJSON(attach)),
                                       waitText("pty.ready")});
  ASSERT_TRUE(r.timeouts.empty()) << r.raw;
  // The session stays in the shared hub and a terminal client can join it; the RPC
  // attachment (50x20) is gone, so the session takes the newcomer's size.
  auto t = runClient(srv.url("/terminal"),
                     {textStep(authFrame("tok", "r1", "y")), waitText("ready"),
                      textStep(R"({"type":"resize","cols":100,"rows":40})"), {{"sleep_ms", 100}},
                      inputStep("stty size | sed 's/^/size=/'\n"), waitOutput("size=40 100")});
  EXPECT_TRUE(t.timeouts.empty()) << t.raw;
}

TEST(wsServe, aClientThatStopsReadingIsCutWithoutStallingOthers) {
  wsServer srv(false);
  writeText(srv.ptyLease, leaseJSON("tok"));
  // Runs on its own thread because runClient blocks. The lambda refers to srv, which is fine as
  // slow is declared later: its destructor waits for the thread before srv is torn down, even if
  // an assertion leaves the test early.
  auto slow = std::async(std::launch::async, [&] {
    return runClient(srv.url("/terminal"), {textStep(authFrame("tok", "shared", "slow")), waitText("ready"),
                                            // Longer than the 10 s write limit plus the time the flood
                                            // takes to fill the socket buffers on a loaded machine.
                                            {{"pause", true}}, {{"sleep_ms", 16000}}, {{"resume", true}},
                                            waitClose()},
                     {"QUIET_BINARY=1"});
  });
  // Lets the slow client join the session and stop reading before the flood begins.
  std::this_thread::sleep_for(500ms);
  auto fast = runClient(srv.url("/terminal"),
                        {textStep(authFrame("tok", "shared", "fast")), waitText("ready"), {{"sleep_ms", 200}},
                         // 40 MB in paced bursts: far more than the
                         // socket buffers hold, yet a reading client keeps up.
                         inputStep("for i in $(seq 100); do head -c 400000 /dev/zero | tr '\\0' x; echo; "
                                   "sleep 0.02; done; echo done-$((1+1))\n"),
                         waitOutput("done-2")},
                        {"QUIET_BINARY=1", "STEP_TIMEOUT_MS=30000"});
  auto s = slow.get();
  // The fast client saw the end of the flood within its step limit, so the stalled one did not
  // hold it up.
  EXPECT_TRUE(fast.timeouts.empty()) << summary(fast.raw);
  ASSERT_TRUE(s.closed) << summary(s.raw);
  // 1006 is not sent over the wire. A client library reports it when the connection ended without
  // a close frame.
  EXPECT_EQ(s.code, 1006) << "cut without a close handshake";
}

TEST(wsServe, aClientThatPausesDuringAFloodIsCaughtUpAndKept) {
  // Paused for less than the write time limit, while far more output than its queue
  // and the socket buffers hold goes by: it is caught up, not cut, and sees the end.
  wsServer srv(false);
  writeText(srv.ptyLease, leaseJSON("tok"));
  auto slow = std::async(std::launch::async, [&] {
    // The pause of 6 s stays below the 10 s write limit that the test above exceeds with 16 s.
    // Everything after the resume must then arrive, down to the last line of the flood.
    return runClient(srv.url("/terminal"), {textStep(authFrame("tok", "shared", "slow")), waitText("ready"),
                                            {{"pause", true}}, {{"sleep_ms", 6000}}, {{"resume", true}},
                                            waitOutput("done-2"), {{"sleep_ms", 300}}},
                     {"QUIET_BINARY=1", "STEP_TIMEOUT_MS=30000"});
  });
  std::this_thread::sleep_for(500ms);
  auto fast = runClient(srv.url("/terminal"),
                        {textStep(authFrame("tok", "shared", "fast")), waitText("ready"), {{"sleep_ms", 200}},
                         inputStep("for i in $(seq 100); do head -c 400000 /dev/zero | tr '\\0' x; echo; "
                                   "sleep 0.01; done; echo done-$((1+1))\n"),
                         waitOutput("done-2")},
                        {"QUIET_BINARY=1", "STEP_TIMEOUT_MS=30000"});
  auto s = slow.get();
  EXPECT_TRUE(fast.timeouts.empty()) << summary(fast.raw);
  EXPECT_TRUE(s.timeouts.empty()) << summary(s.raw);
  // A normal close at the end of the script is allowed; only a cut connection counts as a failure.
  EXPECT_FALSE(s.closed && s.code == 1006) << "cut: " << summary(s.raw);
  std::string err = srv.stderrText();
  // The log must show that the client really fell behind and was then caught up. Without these two
  // checks the test would also pass if the buffers had simply taken in the whole flood.
  EXPECT_NE(err.find("pty: client fell behind session=shared attachment=slow ("), std::string::npos) << err;
  EXPECT_NE(err.find("pty: client caught up session=shared attachment=slow: "), std::string::npos) << err;
}

}  // namespace
}  // namespace yorbe
