// Sessions that outlive the connection: the stdio proxy, the router it starts, and
// the router's admission, through the built executable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "common/base64.h"
#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "persistent/slot_paths.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;

namespace {

// Reads the mode with lstat, so a symbolic link would report its own mode and not its target's.
// The mask keeps the setuid, setgid and sticky bits, so comparing with 0700 also requires those to
// be clear. A path that can't be read gives -1, which equals no mode.
int modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The token is derived from the attachment id, so later requests for that attachment must repeat
// it: "a1" attaches with "tok-a1", which the first test's pty.write then sends.
json::object attachParams(const std::string& session, const std::string& attachment) {
  return {{"session_id", session},  {"attachment_id", attachment}, {"client_attachment_token", "tok-" + attachment},
          {"cols", 80},             {"rows", 24},                  {"command", "/bin/sh"}};
}

std::string readOutputUntil(rpcClient& c, const std::string& attachment, const std::string& text,
                            std::chrono::milliseconds timeout = 10s) {
  return testsupport::ptyOutputUntil(c, attachment, text, timeout);
}

// A raw connection to the router for admission tests.
struct rawConn {
  explicit rawConn(const std::string& path) : fd(std::move(*unixConnect(path, 2s))) {}
  // Adds no newline, so the caller does the framing and can put several lines into one send. A
  // failed write is ignored here and shows up as a reply that doesn't match.
  void send(const std::string& s) { (void)socketWriteAll(fd.get(), s); }
  // Reads one line (or what arrives before EOF) within the time limit.
  std::string line(std::chrono::milliseconds limit = 5s) {
    (void)setDeadline(fd.get(), limit);
    // Looks in buf before reading: when one read brought two replies, the second call returns the
    // second without touching the socket.
    while (buf.find('\n') == std::string::npos) {
      char tmp[65536];
      auto n = socketRead(fd.get(), tmp, sizeof tmp);
      if (!n || *n == 0) break;
      buf.append(tmp, *n);
    }
    auto pos = buf.find('\n');
    // The newline stays in the result, so a reply cut short by EOF differs from a complete one.
    std::string l = pos == std::string::npos ? buf : buf.substr(0, pos + 1);
    buf.erase(0, l.size());
    return l;
  }
  // True only for a real end of stream: arriving data, an error or the time limit all give false.
  // It reads the socket and ignores buf, so take the expected reply with line() first.
  bool closedByPeer(std::chrono::milliseconds limit) {
    (void)setDeadline(fd.get(), limit);
    char tmp[256];
    auto n = socketRead(fd.get(), tmp, sizeof tmp);
    return n && *n == 0;
  }
  uniqueFd fd;
  // Bytes that arrived after the last returned line, kept for the next call to line().
  std::string buf;
};

}  // namespace

TEST(PersistentProxy, FirstStartThenSessionSurvivesReconnect) {
  daemonEnv d;
  {
    rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
    auto pong = c.call(1, "ping");
    ASSERT_TRUE(pong) << "no answer through the proxy";
    EXPECT_EQ(json::value(*pong), json::parse(R"({"id":1,"ok":true,"result":{"pong":true}})"));
    auto att = c.call(2, "pty.attach", attachParams("s1", "a1"));
    ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "none");
    // The echoed command line holds MARK%s and 4242 apart; only printf's output joins them.
    // Finding MARK4242 therefore proves that the shell ran the command.
    std::string cmd = "printf '\\033[31mMARK%s\\033[0m\\n' 4242\n";
    auto w = c.call(3, "pty.write",
                    {{"session_id", "s1"}, {"attachment_id", "a1"}, {"client_attachment_token", "tok-a1"},
                     {"data_base64", base64Encode(cmd)}});
    ASSERT_TRUE(w && w->at("ok").as_bool());
    EXPECT_NE(readOutputUntil(c, "a1", "MARK4242").find("MARK4242"), std::string::npos);
    // End of input ends this proxy, and its exit is awaited, so the session can't be living in it
    // when the second client attaches.
    c.closeInput();
    EXPECT_EQ(c.wait(), 0);
  }
  // Everything the first start made is private.
  std::string dir = d.routerDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/auth.token"), 0600);
  EXPECT_EQ(modeOf(dir + "/daemon.log"), 0600);
  EXPECT_EQ(modeOf(d.routerSocket()), 0600);
  EXPECT_EQ(modeOf(std::filesystem::path(d.routerSocket()).parent_path()), 0700);
  // Counted after the proxy has ended: the router has to go on without it.
  ASSERT_EQ(d.routers().size(), 1u);

  // A new connection re-attaches and gets the screen back, colours included.
  rpcClient c2(YORBED_BIN, d.proxyArgs(), d.env);
  // The parameters ask for /bin/sh again, so a successful attach alone could also be a fresh
  // shell. Only the old MARK4242 in the output proves that this is the same session.
  auto att = c2.call(1, "pty.attach", attachParams("s1", "a2"));
  ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "none");
  std::string replay = readOutputUntil(c2, "a2", "MARK4242");
  EXPECT_NE(replay.find("MARK4242"), std::string::npos);
  EXPECT_NE(replay.find("\x1b[31m"), std::string::npos) << replay;
}

TEST(PersistentProxy, ConcurrentProxiesShareOneRouter) {
  daemonEnv d;
  std::vector<std::unique_ptr<rpcClient>> clients;
  // All three proxies are started before the first ping is sent, so that their starts can overlap.
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<rpcClient>(YORBED_BIN, d.proxyArgs(), d.env));
  for (auto& c : clients) {
    auto r = c->call(1, "ping");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->at("ok").as_bool());
  }
  EXPECT_EQ(d.routers().size(), 1u);
  // The losers of the start race left their error in the log.
  std::ifstream log(d.routerDir() + "/daemon.log");
  // How the starts overlap depends on timing, so an empty log is accepted; if there is text, it
  // must contain the refusal.
  std::string text((std::istreambuf_iterator<char>(log)), {});
  if (!text.empty()) {
    EXPECT_NE(text.find("is already running"), std::string::npos) << text;
  }
  // The token must not appear in the log, whatever else was written there.
  EXPECT_EQ(text.find(*readPersistentDaemonTokenFile(d.routerDir() + "/auth.token")), std::string::npos);
}

TEST(PersistentProxy, NoSpawnWithNothingRunningEndsQuietly) {
  daemonEnv d;
  auto args = d.proxyArgs();
  args.push_back("--no-spawn");
  testsupport::runOptions o;
  o.env = d.env;
  // A request is waiting on the input, so the empty output shows that it gets no error reply
  // either.
  o.input = "{\"id\":1,\"method\":\"ping\"}\n";
  auto r = testsupport::runProgram(YORBED_BIN, args, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(d.routers().empty());
}

TEST(PersistentRouter, AdmissionAndLineRules) {
  daemonEnv d;
  rpcClient starter(YORBED_BIN, d.proxyArgs(), d.env);
  // The answered ping guarantees a running router, so its socket path and token file can be read
  // next.
  ASSERT_TRUE(starter.call(1, "ping"));
  std::string sock = d.routerSocket();
  std::string token = *readPersistentDaemonTokenFile(d.routerDir() + "/auth.token");

  // Each row is a connection's first line and the exact reply. A request that parses gets its id
  // back, the broken one has none to return, and a numeric token is refused with the same message
  // as a wrong string.
  struct row {
    std::string first;
    std::string reply;
  } rows[] = {
      {R"({"id":1,"method":"ping"})",
       R"({"id":1,"ok":false,"error":{"code":"unauthorized","message":"persistent daemon authentication required"}})"},
      {R"({"id":2,"method":"daemon.auth","params":{"token":12}})",
       R"({"id":2,"ok":false,"error":{"code":"unauthorized","message":"invalid persistent daemon token"}})"},
      {R"({"id":3,"method":"daemon.auth","params":{"token":"nope"}})",
       R"({"id":3,"ok":false,"error":{"code":"unauthorized","message":"invalid persistent daemon token"}})"},
      {"{oops", R"({"ok":false,"error":{"code":"invalid_request","message":"invalid JSON request"}})"},
  };
  for (const auto& r : rows) {
    // Every row needs its own connection, because a refusal closes it.
    rawConn c(sock);
    c.send(r.first + "\n");
    EXPECT_EQ(c.line(), r.reply + "\n") << r.first;
    EXPECT_TRUE(c.closedByPeer(2s)) << r.first;
  }

  // The client side reports refusals through its shared sentinel.
  auto refused = dialPersistentDaemon(sock, "wrong");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isDaemonAuthError(refused.error()));
  EXPECT_EQ(refused.error().msg, "persistent daemon authentication failed: invalid persistent daemon token");

  // Admitted: empty lines are skipped, an over-long line is answered, the connection stays.
  rawConn ok(sock);
  // The token goes out with a leading space and must still be accepted.
  ok.send("{\"id\":\"auth\",\"method\":\"daemon.auth\",\"params\":{\"token\":\" " + token + "\"}}\n");
  EXPECT_EQ(ok.line(), "{\"id\":\"auth\",\"ok\":true,\"result\":{\"authenticated\":true}}\n");
  // One send carries an empty line, 5,242,880 bytes of x and a ping. Had the empty line been
  // answered, the first line() below would return that answer instead of the size error.
  ok.send("\n" + std::string(5 << 20, 'x') + "\n{\"id\":9,\"method\":\"ping\"}\n");
  EXPECT_EQ(ok.line(),
            "{\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"request frame exceeds maximum size\"}}\n");
  EXPECT_EQ(ok.line(), "{\"id\":9,\"ok\":true,\"result\":{\"pong\":true}}\n");
}

TEST(PersistentRouter, SilentClientIsCutAfterFiveSeconds) {
  daemonEnv d;
  rpcClient starter(YORBED_BIN, d.proxyArgs(), d.env);
  ASSERT_TRUE(starter.call(1, "ping"));
  rawConn c(d.routerSocket());
  auto start = std::chrono::steady_clock::now();
  // The 8 s limit is longer than the router's five, so the read ends with the router's reply and
  // not with its own timeout.
  std::string reply = c.line(8s);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply,
            "{\"ok\":false,\"error\":{\"code\":\"unauthorized\",\"message\":\"persistent daemon authentication required\"}}\n");
  // The clock starts only after the connection is made, so the measured time may fall a little
  // short of five seconds.
  EXPECT_GE(waited, 4500ms);
  EXPECT_TRUE(c.closedByPeer(2s));
}

TEST(PersistentRouter, SecondRouterForTheSlotRefusesToStart) {
  daemonEnv d;
  rpcClient starter(YORBED_BIN, d.proxyArgs(), d.env);
  ASSERT_TRUE(starter.call(1, "ping"));
  testsupport::runOptions o;
  o.env = d.env;
  // Starts the server directly, without a proxy, so the refusal's exit code and message can be
  // seen.
  auto r = testsupport::runProgram(YORBED_BIN, {"serve", "--persistent-server", "--slot", d.slot}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "serve --persistent-server failed: persistent daemon slot \"" + d.slot + "\" is already running\n");
  // The running router still answers.
  rpcClient again(YORBED_BIN, d.proxyArgs(), d.env);
  // A new proxy still gets through, so the refused start did not take away the running router's
  // socket.
  EXPECT_TRUE(again.call(1, "ping"));
  EXPECT_EQ(d.routers().size(), 1u);
}
