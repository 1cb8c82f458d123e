// The pieces of yorbed-attach that work on bytes and words: the detach sequence, the
// exit-status marker, the clipboard filter, the command line, the session table and
// the terminal reset.
#include <gtest/gtest.h>

#include "attach/attach_options.h"
#include "attach/clipboard_filter.h"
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

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

TEST(ExitMarker, TakenOutWhereverTheChunksSplit) {
  const std::string before = "bye\r\n\x1b[31mred\x1b[0m\x1b]0;title\a";
  const std::string marker = "\x1b]6973;yorbed-attach-exit;" + std::string(kSecret) + ";42\a";
  const std::string after = "\x1b[?25h";
  const std::string stream = before + marker + after;
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 3) {
      exitMarkerFilter f(kSecret);
      std::string shown;
      f.feed(stream.substr(0, cut1), shown);
      f.feed(stream.substr(cut1, cut2 - cut1), shown);
      f.feed(stream.substr(cut2), shown);
      ASSERT_EQ(shown, before + after) << cut1 << "," << cut2;
      ASSERT_EQ(f.status(), 42) << cut1 << "," << cut2;
    }
  }
}

// Output that imitates the marker (as a file shown with cat or a remote host's output
// can) is shown as it is and never taken for the session's status: without the secret
// of the client that made the session there is nothing to forge with.
TEST(ExitMarker, ForgeriesAndLookalikesPassUnchanged) {
  const std::string secret(kSecret);
  const std::string lookalikes[] = {
      "\x1b]6973;yorbed-attach-exit;42\a",                                      // the marker without a secret
      "\x1b]6973;yorbed-attach-exit;ffffffffffffffffffffffffffffffff;42\a",    // a guessed one
      "\x1b]6973;yorbed-attach-exit;" + secret.substr(0, 31) + ";42\a",        // one short
      "\x1b]6973;yorbed-attach-exit;" + secret + "0;42\a",                     // one long
      "\x1b]6973;yorbed-attach-exit;" + secret + ";256\a",
      "\x1b]6973;yorbed-attach-exit;" + secret + ";\a",
      "\x1b]6973;yorbed-attach-exit;" + secret + ";1x\a",
      "\x1b]6973;other\a",
      "\x1b]69",
      "plain \x1b[1m text",
  };
  for (const std::string& s : lookalikes) {
    exitMarkerFilter f(kSecret);
    std::string shown;
    f.feed(s, shown);
    f.feed("!", shown);
    EXPECT_EQ(shown, s + "!");
    EXPECT_FALSE(f.status().has_value()) << s;
  }
  // A client that did not make the session knows no secret and believes no marker.
  exitMarkerFilter none;
  std::string shown;
  const std::string real = "\x1b]6973;yorbed-attach-exit;" + secret + ";3\a";
  none.feed(real, shown);
  EXPECT_EQ(shown, real);
  EXPECT_FALSE(none.status().has_value());
}

// The session command run by a real shell: the user's shell runs, then the marker
// carries its status.
TEST(ExitMarker, SessionCommandReportsTheShellsStatus) {
  testsupport::runOptions o;
  o.env = std::vector<std::string>{"SHELL=/bin/sh", "PATH=/usr/bin:/bin"};
  o.input = "echo inside\nexit 5\n";
  auto r = testsupport::runProgram("/bin/sh", {"-c", sessionCommandWithExitMarker(kSecret)}, o);
  EXPECT_EQ(r.exitCode, 5);
  exitMarkerFilter f(kSecret);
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
    bool list = false, json = false, status = false, clipboard = false;
  };
  const tc cases[] = {
      {{"demo"}, "", "", "main", "demo"},
      {{"--ssh", "me@host", "--slot", "work", "demo"}, "", "me@host", "work", "demo"},
      {{"-ssh=host", "-slot=s1", "--", "-odd"}, "", "host", "s1", "-odd"},
      {{"--list"}, "", "", "main", "", true},
      {{"--list", "--json", "--slot", "x"}, "", "", "x", "", true, true},
      {{"--clipboard", "demo"}, "", "", "main", "demo", false, false, false, true},
      {{"--list", "--clipboard"}, "--clipboard goes with a session, not --list"},
      {{"--clipboard=on", "demo"}, "flag takes no value: -clipboard"},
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
    EXPECT_EQ(o->clipboard, c.clipboard) << where;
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

// What output leaves behind, and the reset yorbed-attach sends when it lets go of the
// terminal. Each case is also fed cut at every byte: the modes are followed across
// chunks.
TEST(TerminalModes, ResetFollowsWhatTheOutputLeftBehind) {
  const std::string always[] = {"\x1b[?1l\x1b>", "\x1b[4l", "\x1b[?7h", "\x1b[?5l", "\x1b(B\x0f", "\x1b[0m",
                                "\x1b[?25h", "\x1b[?1000l", "\x1b[?1002l", "\x1b[?1003l", "\x1b[?1006l",
                                "\x1b[?1004l", "\x1b[?2004l", "\x1b[>4m"};
  struct tc {
    std::string name, out;
    bool alt, margins;
    std::string keyboard;  // the keyboard-protocol part of the reset, if any
  };
  const tc cases[] = {
      {"nothing", "plain text\r\n", false, false, ""},
      {"alternate screen", "\x1b[?1049h editor", true, false, ""},
      {"alternate screen and back", "\x1b[?1049h editor\x1b[?1049l$ ", false, false, ""},
      {"second parameter", "\x1b[?1;1049h", true, false, ""},
      {"old alternate screen", "\x1b[?47h", true, false, ""},
      {"region", "\x1b[5;10r", false, true, ""},
      {"region then reset", "\x1b[5;10r\x1b[r", false, false, ""},
      {"region of the whole screen", "\x1b[1;24r", false, false, ""},
      {"origin mode among others", "\x1b[?7;6;25h", false, true, ""},
      {"the hostile mix", "\x1b[?1;1049h\x1b[4h\x1b[5;10r\x1b[?6h\x1b[?7l\x1b(0\x0e", true, true, ""},
      {"full reset", "\x1b[?1049h\x1b[3;4r\x1b[?6h\x1b" "c", false, false, ""},
      {"soft reset", "\x1b[3;4r\x1b[?6h\x1b[!p", false, false, ""},
      {"inside a title, not a mode", "\x1b]0;[?1049h [?6h\a", false, false, ""},
      {"after a title", "\x1b]0;t\x1b\\\x1b[?1049h", true, false, ""},
      {"keyboard pushed twice, popped once", "\x1b[>1u\x1b[>3u\x1b[<u", false, false, "\x1b[<1u"},
      {"keyboard flags set in place", "\x1b[=5;1u", false, false, "\x1b[=0;1u"},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.out.size(); ++cut) {
      SCOPED_TRACE(c.name + " cut at " + std::to_string(cut));
      terminalModeTracker t;
      t.observe(c.out.substr(0, cut));
      t.observe(c.out.substr(cut));
      ASSERT_EQ(t.altScreen(), c.alt);
      auto r = t.resetSequence(24);
      for (const auto& piece : always) ASSERT_NE(r.bytes.find(piece), std::string::npos) << piece;
      // Leaving the alternate screen restores the cursor saved on entering it; on the
      // main screen only the switch is sent, which moves nothing.
      ASSERT_EQ(r.bytes.find("\x1b[?1049l") != std::string::npos, c.alt);
      ASSERT_EQ(r.bytes.find("\x1b[?47l") != std::string::npos, !c.alt);
      // Region and origin mode move the cursor, so they are reset only when changed,
      // and before the alternate screen is left.
      size_t margins = r.bytes.find("\x1b[?6l\x1b[r");
      ASSERT_EQ(margins != std::string::npos, c.margins);
      if (c.margins && c.alt) {
        ASSERT_LT(margins, r.bytes.find("\x1b[?1049l"));
      }
      // On the main screen the cursor then goes to a fresh line at the bottom.
      ASSERT_EQ(r.lineStart, c.margins && !c.alt);
      ASSERT_EQ(r.bytes.ends_with("\x1b[9999;1H\n"), c.margins && !c.alt);
      ASSERT_EQ(r.bytes.find("\x1b[<") != std::string::npos || r.bytes.find("\x1b[=") != std::string::npos,
                !c.keyboard.empty());
      if (!c.keyboard.empty()) {
        ASSERT_NE(r.bytes.find(c.keyboard), std::string::npos);
      }
    }
  }
}

// OSC 52: a program sets (or asks for) the local clipboard. Dropped by default, writes
// let through with the opt-in, reports never asked for; cut anywhere.
TEST(ClipboardFilter, DropsClipboardRequestsUnlessAllowed) {
  const std::string set = "\x1b]52;c;c3RvbGVu\a", setST = "\x1b]52;;c3RvbGVu\x1b\\", query = "\x1b]52;c;?\a";
  struct tc {
    std::string name, in, denied, allowed;  // what is shown without and with the opt-in
  };
  const std::string gone = "\x1b\\";  // what a dropped request leaves: it ends what its ESC ended
  const tc cases[] = {
      {"plain", "a\x1b[31mb\x1b]0;title\a", "a\x1b[31mb\x1b]0;title\a", "a\x1b[31mb\x1b]0;title\a"},
      {"set", "x" + set + "y", "x" + gone + "y", "x" + set + "y"},
      {"set ended by ST", "x" + setST + "y", "x" + gone + "y", "x" + setST + "y"},
      {"query", "x" + query + "y", "x" + gone + "y", "x" + gone + "y"},
      {"query ended by ST", "x\x1b]52;p;?\x1b\\y", "x" + gone + "y", "x" + gone + "y"},
      {"other OSC numbers", "\x1b]5;x\a\x1b]521;x\a\x1b]2;t\a", "\x1b]5;x\a\x1b]521;x\a\x1b]2;t\a",
       "\x1b]5;x\a\x1b]521;x\a\x1b]2;t\a"},
      {"escape then set", "\x1b\x1b]52;c;eA==\ady", "\x1b" + gone + "dy", "\x1b\x1b]52;c;eA==\ady"},
      {"set broken off by an escape", "\x1b]52;c;eA\x1b[1mz", gone + "\x1b[1mz", "\x1b]52;c;eA\x1b[1mz"},
      {"cancelled", "\x1b]52;c;eA\x18z", gone + "z", "\x1b]52;c;eA\x18z"},
      // Dropping must not join an unfinished "ESC ] 5" before it with "2;..." after it.
      {"smuggled around a dropped one", "\x1b]5" + set + "2;c;c3RvbGVu\a", "\x1b]5" + gone + "2;c;c3RvbGVu\a",
       "\x1b]5" + set + "2;c;c3RvbGVu\a"},
  };
  for (const auto& c : cases) {
    for (bool allow : {false, true}) {
      for (size_t cut = 0; cut <= c.in.size(); ++cut) {
        clipboardFilter f(allow);
        std::string shown;
        auto feed = [&](std::string_view part) {
          if (f.passesUnchanged(part)) shown.append(part);
          else f.feed(part, shown);
        };
        feed(std::string_view(c.in).substr(0, cut));
        feed(std::string_view(c.in).substr(cut));
        ASSERT_EQ(shown, allow ? c.allowed : c.denied) << c.name << (allow ? " allowed" : " denied") << " cut " << cut;
      }
    }
  }
  // A long clipboard write is dropped without being held.
  clipboardFilter f(false);
  std::string shown;
  f.feed("\x1b]52;c;", shown);
  for (int i = 0; i < 1000; ++i) f.feed(std::string(4096, 'A'), shown);
  f.feed("\aafter", shown);
  EXPECT_EQ(shown, "\x1b\\after");
}

}  // namespace
