// yorbed-attach in real terminals (tmux panes) against the local persistent chain: what
// the pane shows is what the session shows, detach and re-attach, several clients,
// resizing, reconnecting, and the terminal settings after every way out.
#include <gtest/gtest.h>

#include <thread>
#include <signal.h>

#include <sstream>

#include "common/base64.h"
#include "support/rpc_client.h"
#include "terminal/pty_model.h"
#include "tmux_terminal.h"

using namespace yorbe;
using namespace std::chrono_literals;
using attachtest::tmuxTerminals;
using testsupport::daemonEnv;

namespace {

class attachTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  }
  // The session's own screen: a second client's replay, drawn by the terminal model.
  std::vector<std::string> sessionScreen(const std::string& session, int cols, int rows) {
    testsupport::rpcClient c(YORBED_BIN, {"serve", "--stdio", "--persistent", "--slot", d.slot}, d.env);
    auto r = c.call(1, "pty.attach",
                    {{"session_id", session}, {"attachment_id", "observer"}, {"client_attachment_token", "t"},
                     {"cols", cols}, {"rows", rows}, {"require_existing", true}});
    EXPECT_TRUE(r && r->at("ok").as_bool());
    std::string replay;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (replay.find("\x1b[?2026l") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto f = c.waitFor([](const json::object& f) { return f.contains("event") && f.at("event") == "pty.data"; });
      if (!f) break;
      if (f->contains("data_base64")) replay += base64Decode(f->at("data_base64").as_string()).value_or("");
    }
    ptyModel m(cols, rows);
    m.write(replay);
    std::vector<std::string> lines;
    for (int i = 0; i < rows; ++i) lines.push_back(m.screenLineText(i));
    return lines;
  }
  static std::vector<std::string> lines(const std::string& screen, int rows) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    out.resize(static_cast<size_t>(rows));
    return out;
  }
  pid_t clientPid(const std::string& session) {
    auto p = testsupport::findProcesses({"yorbed-attach", "--slot " + d.slot + " " + session});
    return p.size() == 1 ? p[0] : -1;
  }

  daemonEnv d;
};

TEST_F(attachTerminal, PaneShowsTheSessionAndComesBackWithColoursAfterDetach) {
  tmuxTerminals t(d);
  t.open("a", 90, 20);
  std::string before = t.stty("a");
  t.type("a", t.attachCommand("demo"));
  ASSERT_TRUE(t.waitFor("a", "in$")) << t.screen("a");
  EXPECT_NE(t.stty("a", true).find("-icanon"), std::string::npos) << "the client's terminal is not raw";
  t.type("a", "printf '\\033[31mred\\033[0m plain\\n'; echo $((6*7))");
  ASSERT_TRUE(t.waitFor("a", "red plain\n42\nin$")) << t.screen("a");
  EXPECT_EQ(lines(t.screen("a"), 20), sessionScreen("demo", 90, 20));

  t.keys("a", {"Enter", "~", "."});
  ASSERT_TRUE(t.waitFor("a", "detached from session \"demo\"")) << t.screen("a");
  ASSERT_TRUE(t.waitFor("a", "out$"));
  EXPECT_EQ(t.stty("a"), before);

  t.type("a", "clear; " + t.attachCommand("demo"));
  ASSERT_TRUE(t.waitFor("a", "\x1b[31mred\x1b[39m plain", 30s, true)) << t.screen("a", true);
  EXPECT_EQ(t.count("a", "red plain"), 1);
  t.keys("a", {"Enter", "~", "."});
  ASSERT_TRUE(t.waitFor("a", "out$"));
  EXPECT_EQ(t.stty("a"), before);
}

TEST_F(attachTerminal, TwoClientsShareTheSmallerSizeAndTheOutput) {
  tmuxTerminals t(d);
  t.open("big", 100, 30);
  t.open("small", 70, 20);
  t.type("big", t.attachCommand("pair"));
  ASSERT_TRUE(t.waitFor("big", "in$"));
  t.type("small", t.attachCommand("pair"));
  ASSERT_TRUE(t.waitFor("small", "in$"));
  t.type("small", "stty size; echo from-$((2+3))");
  for (auto pane : {"big", "small"}) EXPECT_TRUE(t.waitFor(pane, "20 70\nfrom-5")) << pane << "\n" << t.screen(pane);

  // The small one leaves: the session grows back to the other client's size.
  t.keys("small", {"Enter", "~", "."});
  ASSERT_TRUE(t.waitFor("small", "out$"));
  t.type("big", "stty size");
  EXPECT_TRUE(t.waitFor("big", "30 100")) << t.screen("big");
  t.keys("big", {"Enter", "~", "."});
}

TEST_F(attachTerminal, SizeFollowsThePane) {
  tmuxTerminals t(d);
  t.open("a", 100, 30);
  t.type("a", t.attachCommand("sized"));
  ASSERT_TRUE(t.waitFor("a", "in$"));
  ASSERT_EQ(t.tmux({"resize-window", "-t", "a", "-x", "90", "-y", "25"}).exitCode, 0);
  t.type("a", "stty size");
  EXPECT_TRUE(t.waitFor("a", "25 90")) << t.screen("a");
  t.keys("a", {"Enter", "~", "."});
}

// A dropped connection is mended: the client connects again, the session is still
// there (it lives in the slot's holder), its screen comes back and it takes input.
// The connection drops when the client's own proxy process dies, or the router.
TEST_F(attachTerminal, ReconnectsWhenTheConnectionDrops) {
  tmuxTerminals t(d);
  t.open("a", 80, 24);
  const std::pair<std::string, std::string> killed[] = {{"proxy", "serve --stdio --persistent --slot "},
                                                        {"router", "serve --persistent-server --slot "}};
  for (const auto& [what, words] : killed) {
    SCOPED_TRACE(what);
    t.type("a", "clear; " + t.attachCommand("sturdy-" + what));
    ASSERT_TRUE(t.waitFor("a", "in$"));
    t.type("a", "echo first-$((1+1))");
    ASSERT_TRUE(t.waitFor("a", "first-2"));
    auto victims = testsupport::findProcesses({words + d.slot});
    ASSERT_EQ(victims.size(), 1u);
    ::kill(victims[0], SIGKILL);
    ASSERT_TRUE(t.waitFor("a", "reconnecting")) << t.screen("a");
    t.type("a", "echo second-$((2+2))");
    EXPECT_TRUE(t.waitFor("a", "second-4")) << t.screen("a");
    EXPECT_TRUE(t.waitFor("a", "first-2")) << "the replay after reconnecting lost the screen";
    t.keys("a", {"Enter", "~", "."});
    ASSERT_TRUE(t.waitFor("a", "detached from session")) << t.screen("a");
  }
}

// Every way out hands the terminal back with the settings it had, and says why.
TEST_F(attachTerminal, TerminalSettingsRestoredAfterEveryKindOfExit) {
  struct exitCase {
    std::string name;
    std::function<void(tmuxTerminals&, pid_t)> act;
    std::string message;
    std::string status;  // what `echo rc=$?` shows afterwards
  };
  const std::vector<exitCase> cases = {
      {"detachkeys", [](tmuxTerminals& t, pid_t) { t.keys("a", {"Enter", "~", "."}); },
       "detached from session \"detachkeys\"; it keeps running", "rc=0"},
      {"sessionexit", [](tmuxTerminals& t, pid_t) { t.type("a", "exit 3"); },
       "session \"sessionexit\" exited with status 3", "rc=3"},
      {"sigterm", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGTERM); }, "on signal 15", "rc=143"},
      {"sighup", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGHUP); }, "on signal 1", "rc=129"},
      {"closed", [this](tmuxTerminals& t, pid_t) {
         testsupport::rpcClient c(YORBED_BIN, {"serve", "--stdio", "--persistent", "--slot", d.slot}, d.env);
         auto r = c.call(1, "pty.close", {{"session_id", "closed"}});
         EXPECT_TRUE(r && r->at("ok").as_bool());
       },
       "session \"closed\" ended (its exit status is unknown)", "rc=1"},
  };
  tmuxTerminals t(d);
  t.open("a", 80, 24);
  std::string before = t.stty("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.type("a", "clear; " + t.attachCommand(c.name));
    ASSERT_TRUE(t.waitFor("a", "in$")) << t.screen("a");
    pid_t pid = clientPid(c.name);
    ASSERT_GT(pid, 0);
    ASSERT_NE(t.stty("a"), before) << "not in raw mode";
    c.act(t, pid);
    ASSERT_TRUE(t.waitFor("a", c.message)) << t.screen("a");
    ASSERT_TRUE(t.waitFor("a", "out$")) << t.screen("a");
    EXPECT_EQ(t.stty("a"), before);
    t.type("a", "echo rc=$?");
    EXPECT_TRUE(t.waitFor("a", c.status)) << t.screen("a");
  }
}

TEST_F(attachTerminal, ListsTheSlotsSessions) {
  tmuxTerminals t(d);
  t.open("a", 100, 30);
  t.type("a", t.attachCommand("listed"));
  ASSERT_TRUE(t.waitFor("a", "in$"));
  testsupport::runOptions o;
  o.env = d.env;
  auto table = testsupport::runProgram(YORBED_ATTACH_BIN, {"--slot", d.slot, "--list"}, o);
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.out, "SESSION  SIZE    CLIENTS  IDLE\nlisted   100x30  1        -\n");
  t.keys("a", {"Enter", "~", "."});
  ASSERT_TRUE(t.waitFor("a", "out$"));
  // The router hears of the detach a moment after the client has left.
  json::value listed;
  for (int i = 0; i < 100; ++i) {
    auto js = testsupport::runProgram(YORBED_ATTACH_BIN, {"--slot", d.slot, "--list", "--json"}, o);
    ASSERT_EQ(js.exitCode, 0) << js.err;
    auto v = parseJSON(js.out);
    ASSERT_TRUE(v && v->is_object()) << js.out;
    listed = *v;
    auto& s = v->at("sessions").as_array();
    if (s.size() == 1 && s[0].at("attachment_count") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto& s = listed.at("sessions").as_array();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("session_id"), "listed");
  EXPECT_EQ(s[0].at("attachment_count"), 0);

  // A slot whose daemon never ran lists nothing and starts nothing.
  auto empty = testsupport::runProgram(YORBED_ATTACH_BIN, {"--slot", d.slot + "-none", "--list"}, o);
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "SESSION  SIZE  CLIENTS  IDLE\n");
  EXPECT_TRUE(testsupport::findProcesses({"--slot " + d.slot + "-none"}).empty());
}

}  // namespace
