// yorbed-attach in real terminals (tmux panes) against the local persistent chain: what
// the pane shows is what the session shows, detach and re-attach, several clients,
// resizing, reconnecting, the terminal settings after every way out (signals, stop and
// continue included), the modes hostile output leaves behind, forged exit statuses,
// clipboard requests, and a peer that sends an endless line.
#include <gtest/gtest.h>

#include <fcntl.h>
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
  // Clears the pane and attaches it; returns the client's pid once it runs and shows the
  // session's prompt (the cleared screen cannot show an earlier one), or -1.
  pid_t attachCleared(tmuxTerminals& t, const std::string& pane, const std::string& session,
                      const std::string& flags = "") {
    t.type(pane, "clear; " + t.attachCommand(session, flags));
    pid_t pid = -1;
    for (int i = 0; i < 400 && pid < 0; ++i) {
      pid = clientPid(session);
      if (pid < 0) std::this_thread::sleep_for(50ms);
    }
    return pid > 0 && t.waitFor(pane, "in$") ? pid : -1;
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

  ASSERT_GT(attachCleared(t, "a", "demo"), 0) << t.screen("a");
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
      // Every other signal whose default ends the process.
      {"sigusr1", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGUSR1); }, "on signal 10", "rc=138"},
      {"sigusr2", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGUSR2); }, "on signal 12", "rc=140"},
      {"sigalrm", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGALRM); }, "on signal 14", "rc=142"},
      {"sigprof", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGPROF); }, "on signal 27", "rc=155"},
      {"sigvtalrm", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGVTALRM); }, "on signal 26", "rc=154"},
      {"sigrtmin", [](tmuxTerminals&, pid_t p) { ::kill(p, SIGRTMIN + 3); },
       "on signal " + std::to_string(SIGRTMIN + 3), "rc=" + std::to_string(128 + SIGRTMIN + 3)},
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
    // The screen may still show the last case's prompt: wait for this client first.
    pid_t pid = attachCleared(t, "a", c.name);
    ASSERT_GT(pid, 0) << t.screen("a");
    ASSERT_NE(t.stty("a"), before) << "not in raw mode";
    c.act(t, pid);
    ASSERT_TRUE(t.waitFor("a", c.message)) << t.screen("a");
    ASSERT_TRUE(t.waitFor("a", "out$")) << t.screen("a");
    EXPECT_EQ(t.stty("a"), before);
    t.type("a", "echo rc=$?");
    EXPECT_TRUE(t.waitFor("a", c.status)) << t.screen("a");
  }
}

// Stopped from outside, the client hands the terminal back (SIGTSTP) or cannot
// (SIGSTOP: the terminal stays raw, so the shell's input line ends with a line feed).
// The pane's shell reports the stopped job, and `clear; fg` continues it: the client
// takes the terminal again in raw mode and redraws the session over the cleared screen.
TEST_F(attachTerminal, StopAndFgRetakeTheTerminalAndRedraw) {
  tmuxTerminals t(d);
  t.open("a", 80, 24);
  std::string before = t.stty("a");
  pid_t pid = attachCleared(t, "a", "paused");
  ASSERT_GT(pid, 0) << t.screen("a");
  auto state = [pid] {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  };
  struct stopCase {
    std::string name;
    int sig;
    bool handsBack;  // the terminal is in its usual mode while stopped
  } cases[] = {{"SIGTSTP", SIGTSTP, true}, {"SIGSTOP", SIGSTOP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.type("a", "clear; echo marker-$((40+2))");
    ASSERT_TRUE(t.waitFor("a", "marker-42"));
    ::kill(pid, c.sig);
    auto waitState = [&](bool stoppedWanted) {
      for (int i = 0; i < 400; ++i) {
        if ((state() == 'T') == stoppedWanted) return true;
        std::this_thread::sleep_for(25ms);
      }
      return false;
    };
    ASSERT_TRUE(waitState(true));
    // The shell reports the job and shows its prompt before it reads "fg".
    ASSERT_TRUE(t.waitFor("a", "Stopped")) << t.screen("a");
    ASSERT_TRUE(t.waitFor("a", "out$")) << t.screen("a");
    if (c.handsBack) {
      EXPECT_EQ(t.stty("a"), before);
      t.type("a", "clear; fg");
    } else {
      t.keys("a", {"-l", "clear; fg"});
      t.keys("a", {"C-j"});
    }
    ASSERT_TRUE(waitState(false)) << "fg did not continue the client:\n" << t.screen("a");
    auto threads = [pid] {
      std::string out;
      for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        out += e.path().filename().string() + ":" + readFile(e.path().string() + "/wchan").value_or("?") + ":" +
               readFile(e.path().string() + "/syscall").value_or("?");
      return out;
    };
    EXPECT_TRUE(t.waitFor("a", "marker-42")) << "not redrawn (state " << state() << ", " << threads() << "):\n"
                                             << t.screen("a");
    EXPECT_NE(t.stty("a", true).find("-icanon"), std::string::npos) << "not raw again (state " << state() << ")";
    t.type("a", "echo after-$((1+1))");
    EXPECT_TRUE(t.waitFor("a", "after-2")) << t.screen("a");
  }
  t.keys("a", {"Enter", "~", "."});
  ASSERT_TRUE(t.waitFor("a", "detached from session")) << t.screen("a");
  EXPECT_EQ(t.stty("a"), before);
}

// Output that switches modes and leaves them so (ESC[?1;1049h used to be missed: only
// the first parameter was read). After a detach the terminal is back in its usual
// modes, and the cursor is on a line of its own, not at the top.
TEST_F(attachTerminal, DetachUndoesTheModesHostileOutputLeft) {
  const std::string flags = "alt=#{alternate_on} ins=#{insert_flag} org=#{origin_flag} wrap=#{wrap_flag} "
                            "region=#{scroll_region_upper},#{scroll_region_lower} keys=#{keypad_cursor_flag},"
                            "#{keypad_flag} mouse=#{mouse_any_flag},#{mouse_standard_flag},#{mouse_button_flag},"
                            "#{mouse_all_flag}";
  const std::string usual = "alt=0 ins=0 org=0 wrap=1 region=0,23 keys=0,0 mouse=0,0,0,0";
  struct hostile {
    std::string session, printf;
    bool alternate;  // left on the alternate screen: leaving it puts the cursor back
  } cases[] = {
      {"alternate", "\\033[?1;1049h\\033[4h\\033[5;10r\\033[?6h\\033[?7l\\033(0\\033[?5h\\033[?1h\\033=\\033[?1000;1002;1006h", true},
      {"main", "\\033[4h\\033[5;10r\\033[?6h\\033[?7l\\033(0\\033[?1003h\\033[?1004;2004h", false},
  };
  tmuxTerminals t(d);
  t.open("a", 80, 24);
  std::string before = t.stty("a");
  auto modes = [&] { return tmuxTerminals::trim(t.tmux({"display-message", "-p", "-t", "a", flags}).out); };
  ASSERT_EQ(modes(), usual);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    ASSERT_GT(attachCleared(t, "a", c.session), 0) << t.screen("a");
    t.type("a", "printf '" + c.printf + "'; echo left-$((3*3))");
    ASSERT_TRUE(t.waitFor("a", "left-9")) << t.screen("a");
    ASSERT_NE(modes(), usual);
    t.keys("a", {"Enter", "~", "."});
    ASSERT_TRUE(t.waitFor("a", "detached from session")) << t.screen("a");
    ASSERT_TRUE(t.waitFor("a", "out$"));
    EXPECT_EQ(modes(), usual);
    EXPECT_EQ(t.stty("a"), before);
    if (c.alternate) {
      // The main screen is back as it was, the command that went to the alternate one on it.
      EXPECT_GE(t.count("a", "printf"), 1) << t.screen("a");
    } else {
      // The reset of region and origin mode moved the cursor: it goes to a fresh line at
      // the bottom, not over the top of the screen.
      int cy = std::atoi(t.tmux({"display-message", "-p", "-t", "a", "#{cursor_y}"}).out.c_str());
      EXPECT_GT(cy, 5) << t.screen("a");
    }
    t.type("a", "echo typed-$((2*2))");
    EXPECT_TRUE(t.waitFor("a", "typed-4")) << t.screen("a");
  }
}

// Output may carry the client's private exit marker (a file shown with cat, a remote
// host): without the secret of the client that made the session it is not believed. A
// client that did not make the session reports no status at all.
TEST_F(attachTerminal, ExitStatusCannotBeForgedByOutput) {
  const std::string forged = "printf '\\033]6973;yorbed-attach-exit;42\\007\\033]6973;yorbed-attach-exit;"
                             "ffffffffffffffffffffffffffffffff;42\\007'";
  struct tc {
    std::string session, end, message, status;
  } cases[] = {
      // The session's wrapper is killed, so no real marker follows the forged ones.
      {"forged-killed", forged + "; kill -9 $PPID", "session \"forged-killed\" ended (its exit status is unknown)",
       "rc=1"},
      {"forged-exit", forged + "; exit 7", "session \"forged-exit\" exited with status 7", "rc=7"},
  };
  tmuxTerminals t(d);
  t.open("a", 80, 24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    ASSERT_GT(attachCleared(t, "a", c.session), 0) << t.screen("a");
    t.type("a", c.end);
    ASSERT_TRUE(t.waitFor("a", c.message)) << t.screen("a");
    ASSERT_TRUE(t.waitFor("a", "out$"));
    t.type("a", "echo rc=$?");
    EXPECT_TRUE(t.waitFor("a", c.status)) << t.screen("a");
  }
  // Two clients; the one that made the session knows its status, the other does not.
  t.open("b", 80, 24);
  ASSERT_GT(attachCleared(t, "a", "shared"), 0) << t.screen("a");
  t.type("b", t.attachCommand("shared"));
  ASSERT_TRUE(t.waitFor("b", "in$"));
  t.type("a", "exit 3");
  EXPECT_TRUE(t.waitFor("a", "session \"shared\" exited with status 3")) << t.screen("a");
  EXPECT_TRUE(t.waitFor("b", "session \"shared\" ended (its exit status is unknown)")) << t.screen("b");
}

// OSC 52 from the session would set the clipboard of the user's terminal (here the
// outer tmux, which turns it into a paste buffer). Dropped unless --clipboard is given.
TEST_F(attachTerminal, ClipboardWritesOnlyWithTheOptIn) {
  tmuxTerminals t(d);
  t.open("a", 80, 24);
  ASSERT_EQ(t.tmux({"set", "-s", "set-clipboard", "on"}).exitCode, 0);
  struct tc {
    std::string session, flag;
    bool set;
  } cases[] = {{"clip-default", "", false}, {"clip-allowed", "--clipboard", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    (void)t.tmux({"delete-buffer"});
    ASSERT_GT(attachCleared(t, "a", c.session, c.flag), 0) << t.screen("a");
    // Plainly, and smuggled: an unfinished "ESC ] 5" that would join "2;c;..." once the
    // request between them is taken out.
    t.type("a", "b=$(printf stolen | base64); printf '\\033]52;c;%s\\007' $b; "
                "printf '\\033]5\\033]52;c;eA==\\0072;c;%s\\007' $b; echo sent-$((5+5))");
    ASSERT_TRUE(t.waitFor("a", "sent-10")) << t.screen("a");
    t.keys("a", {"Enter", "~", "."});
    ASSERT_TRUE(t.waitFor("a", "out$"));
    auto buffers = tmuxTerminals::trim(t.tmux({"list-buffers", "-F", "#{buffer_sample}"}).out);
    if (c.set) {
      EXPECT_NE(buffers.find("stolen"), std::string::npos) << buffers;
    } else {
      EXPECT_EQ(buffers, "");
    }
  }
}

// A peer that sends one endless line (a broken or hostile daemon, or what answers in
// its place over ssh) used to grow the client without end. The line is capped and the
// client ends with a clear error, whether that happens before the first answer or
// while attached.
TEST_F(attachTerminal, AnEndlessLineFromThePeerEndsTheClient) {
  const std::string bin = d.tmp / "fake-ssh";
  std::filesystem::create_directories(bin);
  // Its input stays open (on descriptor 3): the line, not a closed pipe, ends the client.
  const std::string endless = "exec 3<&0; exec tr '\\0' A < /dev/zero\n";
  struct tc {
    std::string name, script;
  } cases[] = {
      {"at once", "#!/bin/sh\n" + endless},
      {"while attached",
       "#!/bin/sh\n"
       "IFS= read -r line\n"
       "printf '{\"id\":1,\"ok\":true,\"result\":{}}\\n'\n"
       "IFS= read -r line\n"
       "printf '{\"id\":2,\"ok\":true,\"result\":{\"attached\":true}}\\n'\n"
       "printf '{\"event\":\"pty.data\",\"data_base64\":\"'\n" +
           endless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bin + "/ssh", std::ios::trunc) << c.script;
    ::chmod((bin + "/ssh").c_str(), 0755);
    testsupport::runOptions o;
    o.env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + d.home()};
    o.timeout = 60s;
    auto r = testsupport::runProgram(YORBED_ATTACH_BIN, {"--ssh", "peer", "endless"}, o);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("yorbed-attach: the daemon sent a line longer than 16 MiB"), std::string::npos) << r.err;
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
