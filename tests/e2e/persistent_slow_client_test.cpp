// A client that reads slower than its session prints, through the whole persistent
// chain (proxy, router, holder, keeper): it is caught up, never told that the live
// session ended, and ends with the session's screen and scrollback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"
#include "terminal/pty_model.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;

namespace {

std::string field(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

json::object attachParams(const std::string& session, const std::string& attachment, const std::string& command,
                          bool requireExisting = false) {
  json::object p{{"session_id", session}, {"attachment_id", attachment}, {"client_attachment_token", "tok-" + attachment},
                 {"cols", 80},            {"rows", 24}};
  if (!command.empty()) p["command"] = command;
  if (requireExisting) p["require_existing"] = true;
  return p;
}

bool screenShows(const ptyModel& m, const std::string& text) {
  for (int y = 0; y < m.rows(); ++y)
    if (m.screenLineText(y).find(text) != std::string::npos) return true;
  return false;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(PersistentChain, SlowClientIsCaughtUpInsteadOfToldTheSessionEnded) {
  daemonEnv d;
  rpcClient slow(YORBED_BIN, d.proxyArgs(), d.env);
  // About 31 MB of lines: far more than the queues between the session and a client
  // that reads 2 MB a second can hold.
  auto att = slow.call(1, "pty.attach",
                       attachParams("burst", "slow", "sleep 0.5; seq 1 4000000; printf END-OF-BURST; sleep 120"), 20s);
  ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "no answer");

  // The router's model keeps 16,384 lines of scrollback; so does this client.
  ptyModel client(80, 24);
  client.setScrollbackCap(16384);
  int exits = 0;
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!screenShows(client, "END-OF-BURST")) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 240s) << "the burst did not end for the slow client";
    auto f = slow.waitFor([](const json::object&) { return true; }, 60s);
    ASSERT_TRUE(f) << "no output for 60 s after " << bytes << " bytes";
    std::string ev = field(*f, "event");
    if (ev == "pty.exit") ++exits;
    if (ev != "pty.data") continue;
    auto data = base64Decode(field(*f, "data_base64"));
    ASSERT_TRUE(data);
    client.write(*data);
    bytes += data->size();
    std::this_thread::sleep_for(std::chrono::microseconds(data->size() / 2));  // 2 MB/s
  }
  EXPECT_EQ(exits, 0) << "a live session was reported as ended";

  // The same attachment is still there: it can be resized.
  auto rs = slow.call(2, "pty.resize",
                      {{"session_id", "burst"}, {"attachment_id", "slow"}, {"client_attachment_token", "tok-slow"},
                       {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(rs);
  EXPECT_TRUE(rs->at("ok").as_bool()) << encodeJSON(*rs);

  // The session's own state, as a new client's replay draws it.
  rpcClient ref(YORBED_BIN, d.proxyArgs(), d.env);
  auto ra = ref.call(1, "pty.attach", attachParams("burst", "ref", "", true), 20s);
  ASSERT_TRUE(ra && ra->at("ok").as_bool()) << (ra ? encodeJSON(*ra) : "no answer");
  std::string replay;
  while (!replay.ends_with("\x1b[?2026l")) {
    auto f = ref.waitFor([](const json::object& o) { return field(o, "event") == "pty.data"; }, 30s);
    ASSERT_TRUE(f) << "replay incomplete after " << replay.size() << " bytes";
    replay += base64Decode(field(*f, "data_base64")).value_or("");
  }
  ptyModel session(80, 24);
  session.setScrollbackCap(16384);
  session.write(replay);

  ASSERT_EQ(client.scrollbackLines(), session.scrollbackLines());
  for (size_t i = 0; i < session.scrollbackLines(); ++i)
    ASSERT_EQ(client.scrollbackLineText(i), session.scrollbackLineText(i)) << "scrollback line " << i;
  for (int y = 0; y < session.rows(); ++y)
    ASSERT_EQ(client.screenLineText(y), session.screenLineText(y)) << "row " << y;
  EXPECT_EQ(client.cursorRow(), session.cursorRow());
  EXPECT_EQ(client.cursorCol(), session.cursorCol());

  // The router says what it did, once per episode.
  std::string log = readAll(d.routerDir() + "/daemon.log");
  EXPECT_NE(log.find("pty: client fell behind session=burst attachment=slow ("), std::string::npos) << log;
  EXPECT_NE(log.find("pty: client caught up session=burst attachment=slow: "), std::string::npos) << log;
}
