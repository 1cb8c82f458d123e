// The pieces of yorbed-attach that work on bytes and words: the detach sequence, the
// exit-status marker, the command line, the session table and the terminal reset.
#include <gtest/gtest.h>

#include "attach/attach_options.h"
#include "attach/detach_keys.h"
#include "attach/exit_marker.h"
#include "attach/session_table.h"
#include "attach/terminal_modes.h"
#include "support/process.h"

using namespace yorbe;

namespace {

TEST(DetachKeys, SequenceOnlyAtTheStartOfALine) {
  struct tc {
    std::vector<std::string> reads;
    std::string forwarded;
    bool detach;
  };
  const tc cases[] = {
      {{"~."}, "", true},                      // the very start counts as a line start
      {{"ls\r~."}, "ls\r", true},
      {{"echo a\n~.typed after"}, "echo a\n", true},  // nothing after the sequence is sent
      {{"a~."}, "a~.", false},                 // inside a line it is plain text
      {{"\r~~."}, "\r~.", false},              // "~~" sends one tilde, and the line goes on
      {{"\r~x"}, "\r~x", false},
      {{"\r~\r~."}, "\r~\r", true},            // a tilde then Enter: both sent, new line
      {{"\r~", "."}, "\r", true},              // the tilde waits for the next read
      {{"\r~", "/x"}, "\r~/x", false},
      {{"\x1b[A~."}, "\x1b[A~.", false},
  };
  for (const auto& c : cases) {
    detachKeyFilter f;
    std::string forwarded;
    bool detach = false;
    for (const auto& r : c.reads) {
      auto out = f.feed(r);
      forwarded += out.forward;
      if (out.detach) {
        detach = true;
        break;
      }
    }
    EXPECT_EQ(forwarded, c.forwarded) << c.reads[0];
    EXPECT_EQ(detach, c.detach) << c.reads[0];
  }
}

TEST(ExitMarker, TakenOutWhereverTheChunksSplit) {
  const std::string before = "bye\r\n\x1b[31mred\x1b[0m\x1b]0;title\a";
  const std::string marker = "\x1b]6973;yorbed-attach-exit;42\a";
  const std::string after = "\x1b[?25h";
  const std::string stream = before + marker + after;
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 3) {
      exitMarkerFilter f;
      std::string shown;
      f.feed(stream.substr(0, cut1), shown);
      f.feed(stream.substr(cut1, cut2 - cut1), shown);
      f.feed(stream.substr(cut2), shown);
      ASSERT_EQ(shown, before + after) << cut1 << "," << cut2;
      ASSERT_EQ(f.status(), 42) << cut1 << "," << cut2;
    }
  }
}

TEST(ExitMarker, LookalikesPassUnchanged) {
  for (std::string s : {"\x1b]6973;yorbed-attach-exit;256\a", "\x1b]6973;yorbed-attach-exit;\a",
                        "\x1b]6973;yorbed-attach-exit;1x\a", "\x1b]6973;other\a", "\x1b]69", "plain \x1b[1m text"}) {
    exitMarkerFilter f;
    std::string shown;
    f.feed(s, shown);
    f.feed("!", shown);
    EXPECT_EQ(shown, s + "!");
    EXPECT_FALSE(f.status().has_value()) << s;
  }
}

// The session command run by a real shell: the user's shell runs, then the marker
// carries its status.
TEST(ExitMarker, SessionCommandReportsTheShellsStatus) {
  testsupport::runOptions o;
  o.env = std::vector<std::string>{"SHELL=/bin/sh", "PATH=/usr/bin:/bin"};
  o.input = "echo inside\nexit 5\n";
  auto r = testsupport::runProgram("/bin/sh", {"-c", sessionCommandWithExitMarker()}, o);
  EXPECT_EQ(r.exitCode, 5);
  exitMarkerFilter f;
  std::string shown;
  f.feed(r.out, shown);
  EXPECT_EQ(shown, "inside\n");
  EXPECT_EQ(f.status(), 5);
}

TEST(AttachOptions, CommandLines) {
  struct tc {
    std::vector<std::string> args;
    std::string error;  // empty: valid
    std::string ssh = {}, slot = {}, session = {};
    bool list = false, json = false, status = false;
  };
  const tc cases[] = {
      {{"demo"}, "", "", "main", "demo"},
      {{"--ssh", "me@host", "--slot", "work", "demo"}, "", "me@host", "work", "demo"},
      {{"-ssh=host", "-slot=s1", "--", "-odd"}, "", "host", "s1", "-odd"},
      {{"--list"}, "", "", "main", "", true},
      {{"--list", "--json", "--slot", "x"}, "", "", "x", "", true, true},
      {{}, "a session name is required"},
      {{"a", "b"}, "only one session can be attached"},
      {{"--json", "demo"}, "--json goes with --list or --status"},
      {{"--status", "--json", "--slot", "x"}, "", "", "x", "", false, true, true},
      {{"--status", "demo"}, "--status takes no session"},
      {{"--status", "--list"}, "--list and --status go apart"},
      {{"--ssh", "host", "--status"}, "--status reads this machine's slot directories; run it on the host itself"},
      {{"--list", "demo"}, "--list takes no session"},
      {{"--slot", "../up", "demo"}, "invalid persistent daemon slot \"../up\""},
      {{"--ssh"}, "flag needs an argument: -ssh"},
      {{"--ssh", "-oProxyCommand=x", "demo"}, "invalid ssh destination \"-oProxyCommand=x\""},
      {{"--frob", "demo"}, "flag provided but not defined: -frob"},
      {{"--list=yes"}, "flag takes no value: -list"},
  };
  for (const auto& c : cases) {
    auto o = parseAttachArgs(c.args);
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    if (!c.error.empty()) {
      ASSERT_FALSE(o) << where;
      EXPECT_EQ(o.error().msg, c.error);
      continue;
    }
    ASSERT_TRUE(o) << where << ": " << o.error().msg;
    EXPECT_EQ(o->sshDest, c.ssh);
    EXPECT_EQ(o->slot, c.slot);
    EXPECT_EQ(o->session, c.session);
    EXPECT_EQ(o->list, c.list);
    EXPECT_EQ(o->json, c.json);
    EXPECT_EQ(o->status, c.status);
  }
  auto help = parseAttachArgs({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  EXPECT_NE(attachUsage().find("Enter, then ~ and ."), std::string::npos);
}

TEST(SessionTable, ColumnsForPeople) {
  auto v = parseJSON(R"([
    {"session_id":"demo","effective_cols":100,"effective_rows":30,"attachment_count":2,"unattached_for_ms":0},
    {"session_id":"build-logs","effective_cols":80,"effective_rows":24,"attachment_count":0,"unattached_for_ms":3723000},
    {"session_id":"odd\u001b[2Jname","effective_cols":80,"effective_rows":24,"attachment_count":0,"unattached_for_ms":59999}
  ])");
  ASSERT_TRUE(v);
  EXPECT_EQ(formatSessionTable(v->get_array()),
            "SESSION           SIZE    CLIENTS  IDLE\n"
            "demo              100x30  2        -\n"
            "build-logs        80x24   0        1h02m\n"
            "\"odd\\x1b[2Jname\"  80x24   0        59s\n");
  EXPECT_EQ(formatSessionTable(json::array()), "SESSION  SIZE  CLIENTS  IDLE\n");
  struct tc {
    long long ms;
    std::string text;
  };
  for (auto c : {tc{0, "0s"}, tc{61000, "1m01s"}, tc{3600000, "1h00m"}, tc{90000000, "1d01h"}, tc{-5, "0s"}})
    EXPECT_EQ(formatIdleDuration(c.ms), c.text);
}

TEST(TerminalModes, ResetLeavesTheAlternateScreenOnlyWhenOnIt) {
  terminalModeTracker t;
  EXPECT_EQ(t.resetSequence().find("\x1b[?1049l"), std::string::npos);
  t.observe("\x1b[H\x1b[2J\x1b[?1049h editor");
  EXPECT_TRUE(t.altScreen());
  EXPECT_EQ(t.resetSequence().rfind("\x1b[?1049l", 0), 0u);
  t.observe("bye\x1b[?1049l$ ");
  EXPECT_FALSE(t.altScreen());
  t.observe("\x1b[?47h");
  EXPECT_TRUE(t.altScreen());
  EXPECT_NE(t.resetSequence().find("\x1b[?25h"), std::string::npos);
}

}  // namespace
