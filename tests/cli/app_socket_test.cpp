// The app socket transport: address sources, the v1 and v2 exchanges, relay
// authentication on TCP, the refused-connection retry and the time limits. Runs the
// built `yorbe`, except for rpcContext, which the tmux layer and launchers call in
// process.
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "cli/app_socket.h"
#include "fake_app.h"

namespace yorbe::testing {
namespace {

// A TCP port on loopback that refuses connections.
int refusedPort() {
  // Binding reserves a port that was free a moment ago, and since listen is never called, a
  // connection to it is refused. The number is returned for use after the socket is gone, so
  // another process could in principle take the port in between.
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zero-initialising leaves sin_port at 0, which asks the kernel to pick a free port. getsockname
  // then overwrites sa with the chosen one, in network byte order, hence the ntohs on return.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);  // closed without listening
}

// A v2 reply is one JSON object on one line, and the newline is what ends it. The
// current-workspace command prints the result member: compact with --json, indented over three
// lines without it.
const std::string kOKReply = "{\"ok\":true,\"result\":{\"workspace_id\":\"w1\"}}\n";

// A v1 reply carries no length and no end mark, so the client takes it as finished when the peer
// closes or when it goes quiet after a complete line. The output is the reply with its trailing
// newlines cut and one put back: "pong\r\n\n\n" prints as "pong\r\n", "partial" as "partial\n",
// and an empty reply as a lone "\n".
TEST(appSocketTest, V1RepliesEndOnCloseOrSilence) {
  tempDir dir;
  auto app = fakeApp::onUnix(dir / "app.sock");
  struct row {
    std::string name;
    fakeApp::script script;
    std::string out;
  };
  const row rows[] = {
      {"two lines then silence",
       [](fakeConn& c, fakeApp& app) {
         // If the client closes without sending a line, "?" is recorded instead, so the comparison
         // with "list_windows" below fails visibly rather than the script throwing on an empty
         // optional.
         app.record(c.readLine().value_or("?"));
         c.write("window:1\nwindow:2\n");
         holdOpen(c, app);
       },
       "window:1\nwindow:2\n"},
      {"lines arriving in pieces within the silence window",
       [](fakeConn& c, fakeApp& app) {
         app.record(c.readLine().value_or("?"));
         c.write("first\nsec");
         // The pause falls in the middle of "second", so the client has to keep the unfinished
         // "sec" and join it to the "ond" that comes 40 ms later.
         std::this_thread::sleep_for(40ms);
         c.write("ond\nthird\n");
         holdOpen(c, app);
       },
       "first\nsecond\nthird\n"},
      {"trailing newlines trimmed, carriage returns kept",
       [](fakeConn& c, fakeApp& app) {
         app.record(c.readLine().value_or("?"));
         // The script ends right after this write without holding the connection open, so this row
         // exercises the end by close, not by silence.
         c.write("pong\r\n\n\n");
       },
       "pong\r\n"},
      {"close without an answer is an empty reply",
       [](fakeConn& c, fakeApp& app) { app.record(c.readLine().value_or("?")); },
       "\n"},
      {"close after bytes without a newline",
       [](fakeConn& c, fakeApp& app) {
         app.record(c.readLine().value_or("?"));
         c.write("partial");
       },
       "partial\n"},
  };
  for (const auto& r : rows) {
    // One app serves all rows, so its record is emptied first. Otherwise the check for exactly one
    // "list_windows" line would also see the requests of earlier rows.
    app->clear();
    app->setScript(r.script);
    auto env = baseEnv(dir.path());
    env.push_back("YORBE_SOCKET_PATH=" + app->addr());
    auto res = runYorbe({"list-windows"}, env);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(app->lines(), std::vector<std::string>{"list_windows"});
  }
}

// The address can come from --socket or from the address file, and YORBE_SOCKET_PATH stays unset
// throughout so that it can't hide either. Blanks around the file's content are stripped; a file
// that is then empty counts the same as no file at all.
TEST(appSocketTest, AddressSources) {
  tempDir dir;
  // A colon after a leading slash is still a unix path.
  auto app = fakeApp::onUnix(dir / "app:1");
  app->setScript(answerLine(kOKReply));

  struct row {
    std::string name;
    std::string fileContent;  // ~/.yorbe/socket_addr; "-" for no file
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string none = "yorbe: YORBE_SOCKET_PATH not set and --socket not provided\n";
  // Nothing creates this path, so connecting fails with "no such file or directory" rather than
  // "connection refused". The message names the address twice, once from yorbe and once from the
  // dial error it wraps.
  const std::string missing = dir / "missing.sock";
  const row rows[] = {
      {"address file with blanks around the path", "  " + app->addr() + " \n\t", {"current-workspace"}, 0,
       "{\n  \"workspace_id\": \"w1\"\n}\n", ""},
      {"address file with only blanks", " \n\t \n", {"current-workspace"}, 1, "", none},
      {"empty address file", "", {"ping"}, 1, "", none},
      {"no address file", "-", {"ping"}, 1, "", none},
      {"socket option with a colon path", "-", {"--socket", app->addr(), "--json", "current-workspace"}, 0,
       "{\"workspace_id\":\"w1\"}\n", ""},
      {"nothing listening", "-", {"--socket", missing, "current-workspace"}, 1, "",
       "yorbe: failed to connect to " + missing + ": dial unix " + missing +
           ": connect: no such file or directory\n"},
  };
  for (const auto& r : rows) {
    std::error_code ec;
    // Rows share one home directory, so the previous row's file must go first, or a "-" row would
    // still find an address. The error_code overload reports a failure through ec instead of
    // throwing.
    fs::remove(dir / ".yorbe/socket_addr", ec);
    if (r.fileContent != "-") writeTextFile(dir / ".yorbe/socket_addr", r.fileContent);
    auto res = runYorbe(r.args, baseEnv(dir.path()));
    SCOPED_TRACE(r.name);
    EXPECT_EQ(res.code, r.code);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, r.err);
  }
}

// One handshake scenario. An empty err means the command must succeed; plainApp then decides
// whether one recorded line (the request) or two (authentication, then request) are expected. For
// failures, authSent says how far the client got before giving up.
struct relayCase {
  std::string name;
  relayOptions relay;
  std::vector<std::string> env;  // extra environment
  std::string authFile;          // content of ~/.yorbe/relay/<port>.auth; empty: none
  bool plainApp = false;         // the peer is the app itself, no relay in front
  std::string err;               // expected text after "failed to connect to <addr>: "; empty: success
  bool authSent = false;         // for failures: whether the client answered the challenge
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in relayCase's
// namespace. With it a failing case is shown by name instead of as a byte dump.
void PrintTo(const relayCase& c, std::ostream* os) { *os << c.name; }

class relayTest : public ::testing::TestWithParam<relayCase> {};

TEST_P(relayTest, Handshake) {
  const relayCase& rc = GetParam();
  tempDir dir;
  auto app = fakeApp::onTCP();
  // A plain app stays quiet until it gets a request. A client that wrongly expected authentication
  // would wait for a challenge that never comes and fail, so success here proves that none was
  // attempted.
  if (rc.plainApp)
    app->setScript(answerLine(kOKReply));
  else
    app->setScript(relay(rc.relay, answerLine(kOKReply)));
  // The file name contains the port, which is known only once the fake app is listening, so the
  // case table can hold just the content.
  if (!rc.authFile.empty()) writeTextFile(dir / (".yorbe/relay/" + std::to_string(app->port()) + ".auth"), rc.authFile);

  auto env = baseEnv(dir.path());
  env.push_back("YORBE_SOCKET_PATH=" + app->addr());
  env.insert(env.end(), rc.env.begin(), rc.env.end());
  auto res = runYorbe({"--json", "current-workspace"}, env);

  // No token, from the environment or a file, ever shows.
  for (const std::string& secret : {rc.relay.tokenHex, std::string("feedfacefeedfacefeedfacefeedface"),
                                    std::string("0badc0de0badc0de0badc0de0badc0de")}) {
    // These checks stand before the split into success and failure, so both outcomes are covered.
    // The two literal tokens are the wrong ones that cases place in the environment or the file.
    EXPECT_EQ(res.out.find(secret), std::string::npos);
    EXPECT_EQ(res.err.find(secret), std::string::npos);
  }

  auto lines = app->lines();
  if (rc.err.empty()) {
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "{\"workspace_id\":\"w1\"}\n");
    if (rc.plainApp) {
      // A single recorded line means the request went out with no authentication answer before it.
      // The ASSERT also guards the use of lines.back() below.
      ASSERT_EQ(lines.size(), 1u);
    } else {
      // The MAC is recomputed from the relay's own key, its id, the nonce and the version, so a
      // client that signed anything else fails. In the uppercase_hex_token case the expected value
      // is still built from the relay's own spelling of the key, which shows that the case of the
      // digits doesn't matter.
      ASSERT_EQ(lines.size(), 2u);
      // The response object's keys come sorted: mac first.
      EXPECT_EQ(lines[0], "auth:{\"mac\":\"" + expectedMAC(rc.relay.tokenHex, rc.relay.relayID, "n0nce", 1) +
                              "\",\"relay_id\":\"" + rc.relay.relayID + "\"}");
    }
    // The request is the last line in both layouts: index 0 with a plain app, index 1 behind a
    // relay.
    EXPECT_EQ(decodeRequest(lines.back())["method"], json::value("workspace.current"));
    return;
  }
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err, "yorbe: failed to connect to " + app->addr() + ": " + rc.err + "\n");
  EXPECT_EQ(res.out, "");
  // A failed authentication never lets the request through.
  ASSERT_EQ(lines.size(), rc.authSent ? 1u : 0u);
  // With authSent the one recorded line must be the authentication answer. A bare request would
  // also give a count of one, so the prefix is checked as well.
  if (rc.authSent) {
    EXPECT_TRUE(lines[0].starts_with("auth:"));
  }
}

const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kEnvID = "YORBE_RELAY_ID=relay-1";
// Built from kToken at start-up. Constants in one translation unit are initialised in the order
// they are defined, so kToken must stay above this one, and kEnvID and kEnvToken above kEnvCreds.
const std::string kEnvToken = "YORBE_RELAY_TOKEN=" + kToken;
const std::string kGoodFile = R"({"relay_id":"relay-1","relay_token":")" + kToken + "\"}";

// Cases that get through, and cases that fail with the given text.
relayCase pass(std::string name, std::vector<std::string> env, std::string authFile = "", bool plainApp = false) {
  // The relay options keep their defaults, which accept relay-1 with the key in kToken, and err
  // stays empty, which Handshake reads as "must succeed".
  relayCase c;
  c.name = std::move(name);
  c.env = std::move(env);
  c.authFile = std::move(authFile);
  c.plainApp = plainApp;
  return c;
}
relayCase failing(std::string name, relayOptions relay, std::vector<std::string> env, std::string err,
                  bool authSent = false) {
  // There is no authFile parameter, so these cases take their credentials from the environment.
  // The err text must not be empty, because Handshake would then treat the case as one that
  // succeeds.
  relayCase c;
  c.name = std::move(name);
  c.relay = std::move(relay);
  c.env = std::move(env);
  c.err = std::move(err);
  c.authSent = authSent;
  return c;
}
// The text replaces the whole challenge line, so it must bring its own newline. Leaving the
// newline out is how challenge_cut_off makes the client hit the end of the stream in mid-line.
relayOptions withChallenge(std::string text) {
  relayOptions o;
  o.challenge = std::move(text);
  return o;
}
// The result comes after the client has answered the challenge, so cases built with this set
// authSent. The newline is needed here too: "{\"ok\":true}" without one is a failed read, although
// the JSON is complete.
relayOptions withResult(std::string text) {
  relayOptions o;
  o.result = std::move(text);
  return o;
}
const std::vector<std::string> kEnvCreds = {kEnvID, kEnvToken};

// Failures fall into groups. A well-formed challenge with a wrong value is a "mismatch"; text that
// isn't JSON, isn't an object or has a wrongly typed field, such as version "1" instead of 1, is
// "invalid". A malformed token fails before any answer is sent. Environment credentials count only
// as a pair: with the token alone, both values come from the file. The last argument turns each
// name into part of the test's name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    relay, relayTest,
    ::testing::Values(
        pass("env_credentials", kEnvCreds),
        pass("env_credentials_trimmed", {"YORBE_RELAY_ID= relay-1\n", "YORBE_RELAY_TOKEN=\t" + kToken + " "}),
        pass("uppercase_hex_token", {kEnvID, "YORBE_RELAY_TOKEN=00112233445566778899AABBCCDDEEFF"}),
        pass("file_credentials", {}, kGoodFile),
        pass("env_wins_over_file", kEnvCreds,
             R"({"relay_id":"relay-1","relay_token":"feedfacefeedfacefeedfacefeedface"})"),
        pass("one_env_variable_falls_back_to_file", {"YORBE_RELAY_TOKEN=0badc0de0badc0de0badc0de0badc0de"},
             kGoodFile),
        pass("empty_file_token_means_no_auth", {}, R"({"relay_id":"relay-1","relay_token":""})", true),
        pass("no_credentials_no_auth", {}, "", true),
        pass("file_not_json_means_no_auth", {}, "relay-1 " + kToken, true),
        failing("wrong_key_rejected", {}, {kEnvID, "YORBE_RELAY_TOKEN=feedfacefeedfacefeedfacefeedface"},
                "relay auth rejected", true),
        failing("challenge_version_2",
                withChallenge(R"({"protocol":"yorbe-relay-auth","version":2,"relay_id":"relay-1","nonce":"n"})" "\n"),
                kEnvCreds, "relay auth challenge mismatch"),
        failing("challenge_other_relay",
                withChallenge(R"({"protocol":"yorbe-relay-auth","version":1,"relay_id":"relay-2","nonce":"n"})" "\n"),
                kEnvCreds, "relay auth challenge mismatch"),
        failing("challenge_empty_nonce",
                withChallenge(R"({"protocol":"yorbe-relay-auth","version":1,"relay_id":"relay-1","nonce":""})" "\n"),
                kEnvCreds, "relay auth challenge mismatch"),
        failing("challenge_other_protocol",
                withChallenge(R"({"protocol":"other","version":1,"relay_id":"relay-1","nonce":"n"})" "\n"), kEnvCreds,
                "relay auth challenge mismatch"),
        failing("challenge_garbage", withChallenge("\x16\x03\x01 hello there\n"), kEnvCreds,
                "invalid relay auth challenge"),
        failing("challenge_wrong_types",
                withChallenge(R"({"protocol":"yorbe-relay-auth","version":"1","relay_id":"relay-1","nonce":"n"})" "\n"),
                kEnvCreds, "invalid relay auth challenge"),
        failing("challenge_array", withChallenge("[1,2]\n"), kEnvCreds, "invalid relay auth challenge"),
        failing("challenge_cut_off", withChallenge(R"({"protocol":"yorbe-relay-auth")"), kEnvCreds,
                "failed to read relay auth challenge: EOF"),
        failing("token_not_hex", {}, {kEnvID, "YORBE_RELAY_TOKEN=not-hex-at-all"}, "invalid relay auth token"),
        failing("token_odd_length", {}, {kEnvID, "YORBE_RELAY_TOKEN=abc"}, "invalid relay auth token"),
        failing("result_garbage", withResult("nope\n"), kEnvCreds, "invalid relay auth result", true),
        failing("result_wrong_type", withResult("{\"ok\":\"yes\"}\n"), kEnvCreds, "invalid relay auth result",
                true),
        failing("result_without_ok", withResult("{}\n"), kEnvCreds, "relay auth rejected", true),
        failing("result_cut_off", withResult("{\"ok\":true}"), kEnvCreds, "failed to read relay auth result: EOF",
                true)),
    [](const ::testing::TestParamInfo<relayCase>& info) { return info.param.name; });

TEST(appSocketTest, RelayClosingBeforeChallenge) {
  tempDir dir;
  auto app = fakeApp::onTCP();
  // Returning at once closes the connection with nothing sent. Authentication is part of
  // connecting, so the user sees this as a failure to connect, not as a failed read of the
  // response.
  app->setScript([](fakeConn&, fakeApp&) {});
  auto env = baseEnv(dir.path());
  env.push_back("YORBE_SOCKET_PATH=" + app->addr());
  env.push_back(kEnvID);
  env.push_back(kEnvToken);
  auto res = runYorbe({"ping"}, env);
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err, "yorbe: failed to connect to " + app->addr() + ": failed to read relay auth challenge: EOF\n");
}

// No credentials are in the environment, so the authentication answer can only have been built
// from the file found through the port.
TEST(appSocketTest, HostNameAddressWithFileCredentials) {
  // The credential file is chosen by the port, whatever the host is called.
  tempDir dir;
  auto app = fakeApp::onTCP();
  app->setScript(relay({}, answerLine(kOKReply)));
  writeTextFile(dir / (".yorbe/relay/" + std::to_string(app->port()) + ".auth"), kGoodFile);
  auto res = runYorbe({"--socket", "localhost:" + std::to_string(app->port()), "--json", "current-workspace"},
                      baseEnv(dir.path()));
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "{\"workspace_id\":\"w1\"}\n");
  // Two lines are the authentication answer and the request. One line would mean that the file was
  // not found for "localhost".
  EXPECT_EQ(app->lines().size(), 2u);
}

// Feeds a FIFO at path with contents[0], then contents[1] on every later open, so a
// process that reads the file twice sees two different addresses.
class fifoFeeder {
 public:
  fifoFeeder(std::string path, std::vector<std::string> contents) : path_(std::move(path)) {
    // mkfifo doesn't create missing directories, so the parent comes first. If mkfifo fails, the
    // constructor throws before the thread exists, and nothing is left to join.
    fs::create_directories(fs::path(path_).parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // The contents are captured by value because the constructor's parameter is gone by the time
    // the thread uses it. Starting the thread in the body, not in the initialiser list, matters
    // too: stop_ and reads_ are declared after thread_ and must be initialised before the loop
    // reads them.
    thread_ = std::thread([this, contents] {
      size_t i = 0;
      while (!stop_) {
        // A non-blocking open for writing fails until some process has the FIFO open for reading,
        // so success means that a reader has arrived. A blocking open would sit there unaware of
        // stop_, and the join in the destructor could hang.
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // Counted before the write: the reader may be done before this thread runs again.
        reads_ = static_cast<int>(i + 1);
        (void)writeAll(fd, contents[std::min(i, contents.size() - 1)]);
        ::close(fd);
        // The index is clamped to the last entry: with two contents, opens 0, 1 and 2 get entries
        // 0, 1 and 1. The vector must hold at least one entry, since size() - 1 wraps around for
        // an empty one.
        ++i;
        // Let the reader see the end of this content before the next open.
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~fifoFeeder() {
    // The flag has to be set before the join, or the loop would never end. Joining here also keeps
    // the thread from touching members that are about to be destroyed.
    stop_ = true;
    thread_.join();
  }
  int reads() const { return reads_; }

 private:
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
};

TEST(appSocketTest, RefusedConnectionRetriesReReadAddress) {
  tempDir dir;
  auto app = fakeApp::onTCP();
  app->setScript(answerLine(kOKReply));
  std::string refused = "127.0.0.1:" + std::to_string(refusedPort());

  {
    // The file first names a dead port, then the live app: one retry reaches it.
    fifoFeeder feeder(dir / ".yorbe/socket_addr", {refused + "\n", " " + app->addr() + "\n"});
    auto res = runYorbe({"--json", "current-workspace"}, baseEnv(dir.path()));
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "{\"workspace_id\":\"w1\"}\n");
    // The first attempt goes to the dead port and never reaches the app, so a successful retry
    // counts as exactly one connection.
    EXPECT_EQ(app->connections(), 1);
    EXPECT_GE(feeder.reads(), 2);
  }
  // The feeder is gone by now but its FIFO is still on disk. It must be removed before a regular
  // file is written at the same path, because opening a FIFO for writing with no reader blocks.
  fs::remove(dir / ".yorbe/socket_addr");

  // An address from the environment has no re-reader: no retry, even though the
  // address file names the live app.
  writeTextFile(dir / ".yorbe/socket_addr", app->addr());
  auto env = baseEnv(dir.path());
  env.push_back("YORBE_SOCKET_PATH=" + refused);
  auto res = runYorbe({"current-workspace"}, env);
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err, "yorbe: failed to connect to " + refused + ": dial tcp " + refused +
                         ": connect: connection refused\n");
  // The count runs over the whole test, so it is still 1 from the first part. A 2 would mean that
  // this run had fallen back to the address file.
  EXPECT_EQ(app->connections(), 1);

  // The file names the same dead address when re-read: the error stands.
  writeTextFile(dir / ".yorbe/socket_addr", refused);
  res = runYorbe({"current-workspace"}, baseEnv(dir.path()));
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err, "yorbe: failed to connect to " + refused + ": dial tcp " + refused +
                         ": connect: connection refused\n");
}

TEST(appSocketTest, RetryAuthenticatesAgainstTheNewAddress) {
  // Credentials are looked up for the address actually reached.
  tempDir dir;
  auto app = fakeApp::onTCP();
  app->setScript(relay({}, answerLine(kOKReply)));
  // Only the live app's port has a credential file. A client that looked up credentials for the
  // refused port and kept that answer would find none, skip authentication and not get its request
  // past the relay.
  writeTextFile(dir / (".yorbe/relay/" + std::to_string(app->port()) + ".auth"), kGoodFile);
  std::string refused = "127.0.0.1:" + std::to_string(refusedPort());
  fifoFeeder feeder(dir / ".yorbe/socket_addr", {refused, app->addr()});
  auto res = runYorbe({"--json", "current-workspace"}, baseEnv(dir.path()));
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "{\"workspace_id\":\"w1\"}\n");
}

// Peers that fall silent cost at most the stated limits. The four cases run at once
// so the test takes about 15 seconds rather than 40.
TEST(appSocketTest, SilentPeersAreBounded) {
  tempDir dir;
  auto v1Silent = fakeApp::onUnix(dir / "v1.sock");
  v1Silent->setScript([](fakeConn& c, fakeApp& app) {
    app.record(c.readLine().value_or("?"));
    holdOpen(c, app);
  });
  auto v1Partial = fakeApp::onUnix(dir / "v1p.sock");
  // Silence ends a v1 reply only after a complete line. Here text has arrived but no newline, so
  // the client waits out the full limit, unlike the "two lines then silence" row further up.
  v1Partial->setScript([](fakeConn& c, fakeApp& app) {
    app.record(c.readLine().value_or("?"));
    c.write("no newline yet");
    holdOpen(c, app);
  });
  auto v2Silent = fakeApp::onUnix(dir / "v2.sock");
  // A v2 reply needs its closing newline, so the opening part of an object doesn't count as an
  // answer, and its timeout is worded differently from the v1 one.
  v2Silent->setScript([](fakeConn& c, fakeApp& app) {
    app.record(c.readLine().value_or("?"));
    c.write("{\"ok\":true");
    holdOpen(c, app);
  });
  auto relaySilent = fakeApp::onTCP();
  // The peer never sends a challenge. This wait has its own shorter limit of 5 seconds, and the
  // error is reported as a failure to connect.
  relaySilent->setScript([](fakeConn& c, fakeApp& app) { holdOpen(c, app); });

  struct job {
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    std::string err;
    // A lower bound on the run time, checked with 100 ms of slack: a 15 s limit must take at least
    // 14.9 s. It catches a client that gives up early with the right message.
    std::chrono::seconds atLeast;
  };
  std::vector<job> jobs = {
      {{"--socket", v1Silent->addr(), "ping"}, {}, "yorbe: failed to read response: timeout waiting for response\n", 15s},
      {{"--socket", v1Partial->addr(), "ping"}, {}, "yorbe: failed to read response: timeout waiting for response\n",
       15s},
      {{"--socket", v2Silent->addr(), "list-workspaces"}, {}, "yorbe: failed to read response: i/o timeout\n", 15s},
      {{"--socket", relaySilent->addr(), "list-workspaces"},
       {kEnvID, kEnvToken},
       "yorbe: failed to connect to " + relaySilent->addr() + ": failed to read relay auth challenge: i/o timeout\n",
       5s},
  };
  // Sized up front so that each thread writes to its own element and the vector never reallocates,
  // which is why no lock is needed. The results are read only after all threads are joined.
  std::vector<runResult> results(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The references to jobs, results and dir are fine since the threads are joined in this scope.
    threads.emplace_back([&, i] {
      auto env = baseEnv(dir.path());
      env.insert(env.end(), jobs[i].extraEnv.begin(), jobs[i].extraEnv.end());
      results[i] = runYorbe(jobs[i].args, env, 25000ms);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(jobs[i].args));
    EXPECT_EQ(results[i].code, 1);
    EXPECT_EQ(results[i].err, jobs[i].err);
    EXPECT_EQ(results[i].out, "");
    // The limit is honoured, not cut short.
    EXPECT_GE(results[i].elapsed, jobs[i].atLeast - 100ms);
  }
  EXPECT_EQ(relaySilent->lines().size(), 0u);
}

// A peer that answers with an endless line (1.5 GB, no newline) is read only up to
// the reply cap: yorbe fails with a clear error, stops reading, and its memory stays
// bounded (without the cap it grew to twice the line).
TEST(appSocketTest, EndlessReplyLineIsCut) {
  ::signal(SIGPIPE, SIG_IGN);
  tempDir dir;
  struct row {
    const char* command;
    const char* sock;
  };
  // The v1 and v2 exchanges are both tried, since ping gets a v1 reply and list-workspaces a v2
  // one. The cap and its error text must be the same for both.
  const row rows[] = {{"list-workspaces", "v2.sock"}, {"ping", "v1.sock"}};
  for (const auto& c : rows) {
    SCOPED_TRACE(c.command);
    auto app = fakeApp::onUnix(dir / c.sock);
    // Written by the app's thread and read by the test, hence atomic. The script holds a reference
    // to it, so the app has to be shut down before this variable goes out of scope; app.reset()
    // below does that.
    std::atomic<long long> sent{0};
    app->setScript([&sent](fakeConn& conn, fakeApp& a) {
      a.record(conn.readLine().value_or("?"));
      std::string chunk(1 << 20, 'x');
      for (long long total = 0; total < 1500LL * 1000 * 1000 && !a.stopping(); total += chunk.size()) {
        // Once yorbe stops reading and exits, the write fails and the loop ends. SIGPIPE is
        // ignored above because it would otherwise kill the test process at this point.
        if (!writeAll(conn.fd(), chunk)) break;
        // Only chunks written in full are counted. A reader that passes the cap has taken 64
        // chunks of 1 MiB, which is the lower bound checked below; the upper bound of 256 MiB
        // leaves room for data sitting in socket buffers.
        sent = total + static_cast<long long>(chunk.size());
      }
    });
    auto r = runYorbe({"--socket", app->addr(), c.command}, baseEnv(dir.path()), 60000ms);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "yorbe: failed to read response: reply line exceeds 64 MiB\n");
    EXPECT_EQ(r.out, "");
    app.reset();  // the script has ended
    EXPECT_GE(sent.load(), 64LL << 20);
    EXPECT_LT(sent.load(), 256LL << 20) << "yorbe kept reading past the cap";
  }
  // RUSAGE_CHILDREN gives the largest peak among the child processes waited for so far, so runs
  // from earlier tests in this process count too. On Linux ru_maxrss is in KiB, which makes the
  // bound 1 GiB, less than the full line would need.
  rusage ru{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, 1024L * 1024) << "peak RSS in KiB";
  std::printf("peak RSS of yorbe reading an endless reply: %ld KiB\n", ru.ru_maxrss);
}

TEST(appSocketTest, RPCContextCall) {
  tempDir dir;
  auto app = fakeApp::onUnix(dir / "app.sock");
  rpcContext ctx{app->addr(), nullptr};

  struct row {
    std::string reply;
    // A call has three outcomes: an error, success with an object, and success without one. A
    // missing result counts as an object, while an array, a string, null or text that isn't JSON
    // succeeds with no object.
    bool wantObject;
    std::string wantError;
  };
  const row rows[] = {
      {R"({"ok":true,"result":{"panes":[{"id":"p1","columns":80}],"focused":true}})", true, ""},
      {R"({"ok":true})", true, ""},
      {R"({"ok":true,"result":[1,2]})", false, ""},
      {R"({"ok":true,"result":"text"})", false, ""},
      {R"({"ok":true,"result":null})", false, ""},
      {"not json at all", false, ""},
      {R"({"ok":false,"error":{"code":"not_found","message":"gone"}})", false, "server error [not_found]: gone"},
  };
  // Kept outside the loop so that an id repeated in a later call is noticed: insert then returns
  // false in its second member. The error row leaves the loop body early and is not included.
  std::set<std::string> seenIDs;
  for (const auto& r : rows) {
    app->clear();
    app->setScript(answerLine(r.reply + "\n"));
    json::object params;
    params["workspace_id"] = "w1";
    auto got = ctx.call("pane.list", params);
    SCOPED_TRACE(r.reply);
    if (!r.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().msg, r.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(got->has_value(), r.wantObject);
    auto lines = app->lines();
    ASSERT_EQ(lines.size(), 1u);
    auto req = decodeRequest(lines[0]);
    EXPECT_EQ(req["method"], json::value("pane.list"));
    EXPECT_EQ(req["params"], json::value(params));
    // Every request carries a fresh id.
    EXPECT_TRUE(seenIDs.insert(std::string(req["id"].as_string())).second);
    if (r.wantObject && r.reply.find("panes") != std::string::npos) {
      const auto& o = **got;
      // Numbers come back as doubles.
      const auto& pane = o.at("panes").as_array().at(0).as_object();
      // The reply says 80 with no decimal point, yet it must be read with as_double(). Callers
      // that ask for an integer would not find one.
      EXPECT_TRUE(pane.at("columns").is_double());
      EXPECT_EQ(pane.at("columns").as_double(), 80.0);
      EXPECT_EQ(o.at("focused"), json::value(true));
    }
  }
}

// An address is TCP if it contains a colon and doesn't start with a slash. So "/run/x.sock:1"
// stays a unix path, "relative.sock" is one for lack of a colon, and "[::1]:7000" is TCP.
TEST(appSocketTest, AddressKinds) {
  struct row {
    std::string addr;
    bool tcp;
  };
  const row rows[] = {{"/run/x.sock:1", false}, {"127.0.0.1:7000", true}, {"relative.sock", false},
                      {"[::1]:7000", true},     {"/plain/path", false},   {"localhost:1", true}};
  for (const auto& r : rows) EXPECT_EQ(isTCPAddress(r.addr), r.tcp) << r.addr;
}

}  // namespace
}  // namespace yorbe::testing
