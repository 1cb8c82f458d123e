// The commands and formats that coding agents' team features lean on, in-process
// against the stateful fake app: small ids kept for an object's life, if-shell with
// format and shell conditions, options kept per pane, window and session, the
// declared flags that must never be typed into a pane, -e values that never reach
// the screen, explicit split placement and sizes, and tmux's own error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tmux/tmux_commands.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_store.h"
#include "support/process.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

using envMap = std::map<std::string, std::string, std::less<>>;

class tmuxAgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<tmuxFakeApp>(dir / "app.sock");
    ws = app->addWorkspace("main");
    std::tie(pane, surface) = app->firstPaneSurface(ws);
    app->clearCalls();
  }
  tmuxRun run(const std::vector<std::string>& words, envMap extra = {}) {
    envMap env = {{"HOME", dir.path()}, {"PWD", dir.path()}, {"SHELL", "/bin/bash"}};
    for (auto& [k, v] : extra) env[k] = v;
    return runTmuxInProcess(app->addr(), words, env);
  }
  // The agent's own pane, as a launcher leaves it: TMUX_PANE is the pane's number.
  envMap caller() {
    return {{"YORBE_WORKSPACE_ID", ws}, {"YORBE_SURFACE_ID", surface}, {"TMUX_PANE", "%" + callerNumber},
            {"TMUX", "/tmp/yorbe-omx/" + ws + "," + ws + "," + callerNumber}};
  }
  void issueCallerPane() {
    callerNumber = std::to_string(tmuxPaneNumber(tmuxCompatStoreURL(dir.path()), pane, ws, tmuxStandInPanePid()));
  }
  std::vector<fakeCall> sent() { return app->calls("surface.send_text"); }

  tempDir dir;
  std::unique_ptr<tmuxFakeApp> app;
  std::string ws, pane, surface, callerNumber = "0";
};

TEST_F(tmuxAgentCommandTest, IdsAreSmallStableAndCoverEveryPaneOfEverySession) {
  issueCallerPane();
  EXPECT_EQ(callerNumber, "0");
  auto self = run({"display-message", "-p", "#{session_id} #{window_id} #{pane_id} #D #S:#I"}, caller());
  ASSERT_EQ(self.code, 0) << self.err;
  EXPECT_EQ(self.out, "$0 @0 %0 %0 yorbe:0\n");

  auto a = run({"split-window", "-d", "-P", "-F", "#{pane_id}"}, caller());
  auto b = run({"split-window", "-d", "-P", "-F", "#{pane_id}"}, caller());
  EXPECT_EQ(a.out, "%1\n");
  EXPECT_EQ(b.out, "%2\n");
  std::string other = app->addWorkspace("other");
  auto all = run({"list-panes", "-a", "-F", "#{session_id}\t#{pane_id}\t#{pane_dead}"}, caller());
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "$0\t%0\t0\n$0\t%1\t0\n$0\t%2\t0\n$1\t%3\t0\n");
  // A pane keeps its number after others close; numbers are never reused.
  ASSERT_EQ(run({"kill-pane", "-t", "%1"}, caller()).code, 0) << "kill";
  auto c = run({"split-window", "-d", "-P", "-F", "#{pane_id}"}, caller());
  EXPECT_EQ(c.out, "%4\n");
  auto again = run({"list-panes", "-t", "%2", "-F", "#{pane_id}"}, caller());
  EXPECT_EQ(again.out.find("%2\n") != std::string::npos, true) << again.out;
  // pane_pid is a live process and stays the same for the pane.
  auto pid1 = run({"display-message", "-p", "-t", "%2", "#{pane_pid}"}, caller());
  auto pid2 = run({"display-message", "-p", "-t", "%2", "#{pane_pid}"}, caller());
  EXPECT_EQ(pid1.out, pid2.out);
  long pid = std::stol(pid1.out);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  (void)other;
}

TEST_F(tmuxAgentCommandTest, RecordsKeepTheirEmptyFields) {
  issueCallerPane();
  auto r = run({"split-window", "-d", "-P", "-F", "#{pane_id}", "exec /bin/sh 'x y' # receipt"}, caller());
  ASSERT_EQ(r.code, 0) << r.err;
  auto lsp = run({"list-panes", "-F", "#{pane_id}\t#{pane_current_command}\t#{pane_start_command}"}, caller());
  EXPECT_EQ(lsp.out, "%0\tbash\t\n%1\tbash\t\"exec /bin/sh 'x y' # receipt\"\n");
  auto tail = run({"display-message", "-p", "#{pane_id}\t#{nosuch}\t"}, caller());
  EXPECT_EQ(tail.out, "%0\t\t\n");
}

// The if-shell that agents wrap every change in: the condition reads only what the
// store knows, so it costs no app call; the commands run only when it holds.
TEST_F(tmuxAgentCommandTest, IfShellFormatConditionsAndCommandStrings) {
  issueCallerPane();
  auto id = run({"display-message", "-p", "-t", "%0", "#{pane_pid}\t#{session_created}"}, caller());
  ASSERT_EQ(id.code, 0) << id.err;
  std::string pid = id.out.substr(0, id.out.find('\t'));
  std::string created = id.out.substr(id.out.find('\t') + 1);
  created.pop_back();
  ASSERT_EQ(run({"set-option", "-p", "-t", "%0", "@owner", "team:x"}, caller()).code, 0);

  std::string cond = "#{&&:#{&&:#{&&:#{&&:#{==:#{pane_dead},0},#{==:#{pane_id},%0}},#{==:#{pane_pid}," + pid +
                     "}},#{==:#{session_id},$0}},#{&&:#{==:#{session_created}," + created +
                     "},#{==:#{@owner},team:x}}}";
  app->clearCalls();
  auto yes = run({"if-shell", "-F", "-t", "%0", cond, "set-option -p -t %0 @seen 'a b' ; display-message -p 'receipt-1'",
                  "display-message -p ''"},
                 caller());
  ASSERT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(yes.out, "receipt-1\n");
  EXPECT_TRUE(app->calls().empty()) << app->calls().front().method;
  EXPECT_EQ(run({"show-option", "-pqv", "-t", "%0", "@seen"}, caller()).out, "a b\n");

  // A condition that no longer holds runs the else command.
  std::string stale = "#{&&:#{==:#{pane_id},%0},#{==:#{pane_pid},1" + pid + "}}";
  auto no = run({"if-shell", "-F", "-t", "%0", stale, "display-message -p yes", "display-message -p ''"}, caller());
  EXPECT_EQ(no.out, "\n");
  auto none = run({"if-shell", "-F", "#{?nosuch,1,0}", "display-message -p yes"}, caller());
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  // A shell condition runs /bin/sh; its format is expanded first.
  EXPECT_EQ(run({"if-shell", "test #{pane_dead} = 0", "display -p shell-yes"}, caller()).out, "shell-yes\n");
  EXPECT_EQ(run({"if-shell", "false", "display -p x", "display -p shell-no"}, caller()).out, "shell-no\n");
  // A failing command in the string fails the whole if-shell, as tmux does.
  auto bad = run({"if", "-F", "1", "has-session -t nosuch"}, caller());
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "yorbe __tmux-compat: can't find session: nosuch\n");

  auto parsed = tmuxParseCommandString("split-window -F '#{pane_id}:r' 'exec /bin/sh '\\''a b'\\'' # r' ; display \"q\\\"\"");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], (std::vector<std::string>{"split-window", "-F", "#{pane_id}:r", "exec /bin/sh 'a b' # r"}));
  EXPECT_EQ((*parsed)[1], (std::vector<std::string>{"display", "q\""}));
  EXPECT_FALSE(tmuxParseCommandString("display 'open"));
}

TEST_F(tmuxAgentCommandTest, OptionsAreKeptPerScopeAndReadBack) {
  issueCallerPane();
  auto e = caller();
  ASSERT_EQ(run({"set-option", "-t", "$0", "@omx_instance_id", "%0"}, e).code, 0);
  ASSERT_EQ(run({"set-option", "-pq", "-t", "%0", "@omx_hud_owner", "1"}, e).code, 0);
  ASSERT_EQ(run({"set", "-g", "mouse", "on"}, e).code, 0);
  ASSERT_EQ(run({"setw", "-t", "@0", "main-pane-width", "100"}, e).code, 0);
  struct row {
    std::vector<std::string> words;
    std::string out, err;
  } rows[] = {
      {{"show-option", "-qv", "-t", "$0", "@omx_instance_id"}, "%0\n", ""},
      {{"show-options", "-v", "@omx_instance_id"}, "%0\n", ""},
      {{"show-option", "-pqv", "-t", "%0", "@omx_hud_owner"}, "1\n", ""},
      {{"show-option", "-qv", "-p", "-t", "%0", "@omx_team_pane_owner_id"}, "", ""},
      {{"show-option", "-v", "-p", "-t", "%0", "@missing"}, "", "yorbe __tmux-compat: invalid option: @missing\n"},
      {{"show-options", "-gv", "mouse"}, "on\n", ""},
      {{"show-options", "-g", "mouse"}, "mouse on\n", ""},
      {{"show-options", "-gv", "mode-style"}, "bg=yellow,fg=black\n", ""},
      {{"show-options", "-gv", "copy-mode-selection-style"}, "", "yorbe __tmux-compat: invalid option: copy-mode-selection-style\n"},
      {{"show-options", "-t", "$0", "-v", "terminal-features"}, "xterm*:clipboard:ccolour:cstyle:focus:title\nscreen*:title\n", ""},
      {{"showw", "-v", "-t", "@0", "main-pane-width"}, "100\n", ""},
      {{"display-message", "-p", "#{@omx_instance_id}|#{@omx_hud_owner}|#{mouse}|#{allow-passthrough}|#{status-position}"},
       "%0|1|1|0|bottom\n", ""},
      // Claude Code's start-up query: nine fields, as an attached tmux client answers.
      {{"display-message", "-p",
        "#{client_termtype}\t#{allow-passthrough}\t#{focus-events}\t#{pane_top}\t#{pane_left}\t#{status}\t"
        "#{status-position}\t#{window_bigger}\t#{client_control_mode}"},
       "\t0\t0\t0\t0\ton\tbottom\t0\t0\n", ""},
  };
  for (const auto& r : rows) {
    auto got = run(r.words, e);
    EXPECT_EQ(got.out, r.out) << ::testing::PrintToString(r.words);
    EXPECT_EQ(got.err, r.err) << ::testing::PrintToString(r.words);
  }
  // -u removes; the pane's option no longer shows.
  ASSERT_EQ(run({"set-option", "-p", "-u", "-t", "%0", "@omx_hud_owner"}, e).code, 0);
  EXPECT_EQ(run({"display-message", "-p", "[#{@omx_hud_owner}]"}, e).out, "[]\n");
  EXPECT_TRUE(sent().empty());
}

// Flags that tmux declares are never typed into a pane, and a value given with -e
// reaches neither the app's screen nor the shell's history: the pane sources a
// private file that removes itself.
TEST_F(tmuxAgentCommandTest, DeclaredFlagsAndEnvironmentSecrets) {
  issueCallerPane();
  const std::string secret = "s3cr3t-" + std::to_string(::getpid());
  auto r = run({"split-window", "-e", "OPENCODE_SERVER_PASSWORD=" + secret, "-e", "OTHER=it's", "-h", "-d", "-l", "70%",
                "-P", "-F", "#{pane_id}", "-c", dir.path(), "opencode attach"},
               caller());
  ASSERT_EQ(r.code, 0) << r.err;
  auto ns = run({"new-session", "-d", "-x", "120", "-y", "40", "-e", "K=" + secret, "-s", "app", "./myapp"}, caller());
  ASSERT_EQ(ns.code, 0) << ns.err;
  auto texts = sent();
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& t : app->calls())
    for (const auto& [k, v] : t.params)
      EXPECT_EQ(encodeJSON(v).find(secret), std::string::npos) << t.method << " " << k;
  std::string typed = paramOf(texts[0], "text");
  EXPECT_TRUE(typed.starts_with(" . '" + dir.path() + "/.yorbeterm/tmux-env/env-")) << typed;
  EXPECT_TRUE(typed.ends_with("&& cd -- '" + dir.path() + "' && opencode attach\r")) << typed;
  for (std::string flag : {"-x", "-y", "120", "-e", "-l", "70%"}) EXPECT_EQ(typed.find(" " + flag + " "), std::string::npos);
  EXPECT_TRUE(paramOf(texts[1], "text").ends_with(" && ./myapp\r")) << paramOf(texts[1], "text");

  // The file: private, holding the values, and removing itself when sourced.
  std::string path = typed.substr(4, typed.find('\'', 4) - 4);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/.yorbeterm/tmux-env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto sh = testsupport::runProgram("/bin/sh", {"-c", ". '" + path + "' && printf '%s|%s' \"$OPENCODE_SERVER_PASSWORD\" \"$OTHER\""});
  EXPECT_EQ(sh.out, secret + "|it's");
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file outlived its sourcing";
}

// An explicit direction or size is honoured; the main-vertical placement applies
// only when the caller leaves the placement open.
TEST_F(tmuxAgentCommandTest, ExplicitSplitPlacementAndSizes) {
  issueCallerPane();
  app->edit([&](auto& wss) {
    for (auto& p : wss[0].panes) p.rows = 40;
    return 0;
  });
  auto strip = run({"split-window", "-v", "-f", "-l", "2", "-t", "%0", "-d", "-P", "-F", "#{pane_id}"}, caller());
  ASSERT_EQ(strip.code, 0) << strip.err;
  auto splits = app->calls("surface.split");
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(paramOf(splits[0], "direction"), "down");
  EXPECT_EQ(paramOf(splits[0], "surface_id"), surface);
  auto resizes = app->calls("pane.resize");
  ASSERT_EQ(resizes.size(), 1u);
  // The new pane is 24 rows of 16 px; 2 rows means moving its edge up by 22 rows.
  EXPECT_EQ(paramOf(resizes[0], "direction"), "up");
  EXPECT_EQ(paramOf(resizes[0], "amount"), std::to_string(22 * 16));
  EXPECT_TRUE(loadTmuxCompatStore(tmuxCompatStoreURL(dir.path())).MainVerticalLayouts.empty());
  EXPECT_TRUE(app->calls("workspace.equalize_splits").empty());

  // -h -b is honoured as well: to the left of the target.
  app->clearCalls();
  ASSERT_EQ(run({"split-window", "-d", "-h", "-b", "-t", "%0"}, caller()).code, 0);
  EXPECT_EQ(paramOf(app->calls("surface.split")[0], "direction"), "left");
  EXPECT_TRUE(loadTmuxCompatStore(tmuxCompatStoreURL(dir.path())).MainVerticalLayouts.empty());

  // No placement given: the first split opens the column to the caller's right.
  app->clearCalls();
  ASSERT_EQ(run({"split-window", "-d"}, caller()).code, 0);
  EXPECT_EQ(paramOf(app->calls("surface.split")[0], "direction"), "right");

  // resize-pane: -y in rows, -x as a percentage of the window (1600 px / 8 = 200 columns).
  app->clearCalls();
  ASSERT_EQ(run({"resize-pane", "-t", "%0", "-y", "30"}, caller()).code, 0);
  ASSERT_EQ(run({"resize-pane", "-t", "%0", "-x", "30%"}, caller()).code, 0);
  auto rs = app->calls("pane.resize");
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(paramOf(rs[0], "direction"), "up");
  EXPECT_EQ(paramOf(rs[0], "amount"), std::to_string(10 * 16));
  EXPECT_EQ(paramOf(rs[1], "direction"), "left");
  EXPECT_EQ(paramOf(rs[1], "amount"), std::to_string((80 - 60) * 8));
}

TEST_F(tmuxAgentCommandTest, SessionsAndTmuxErrorTexts) {
  issueCallerPane();
  std::string other = app->addWorkspace("build");
  auto ls = run({"list-sessions", "-F", "#{session_id}\t#{session_name}\t#{session_attached}"}, caller());
  EXPECT_EQ(ls.out, "$0\tyorbe\t1\n$1\tyorbe\t1\n");
  auto has = run({"has-session", "-t", "nosuch"}, caller());
  EXPECT_EQ(has.code, 1);
  EXPECT_EQ(has.out, "");
  EXPECT_EQ(has.err, "yorbe __tmux-compat: can't find session: nosuch\n");
  EXPECT_EQ(run({"has-session", "-t", "build"}, caller()).code, 0);
  EXPECT_EQ(run({"-V"}).out, "tmux 3.3a\n");
  // The socket named before the command is the one socket_path shows (omc checks it
  // when it calls with -S and without TMUX); else the one in TMUX.
  EXPECT_EQ(run({"-S", dir / "sock", "display-message", "-p", "#{version} #{socket_path}"}, caller()).out,
            "3.3a " + dir / "sock" + "\n");
  EXPECT_EQ(run({"display-message", "-p", "#{socket_path}"}, caller()).out, "/tmp/yorbe-omx/" + ws + "\n");
  ASSERT_EQ(run({"kill-session", "-t", "$1"}, caller()).code, 0);
  EXPECT_EQ(app->calls("workspace.close").size(), 1u);
  EXPECT_EQ(paramOf(app->calls("workspace.close")[0], "workspace_id"), other);
  EXPECT_EQ(run({"kill-session", "-t", "nosuch"}, caller()).err, "yorbe __tmux-compat: can't find session: nosuch\n");
  // Unambiguous prefixes name commands, as in tmux.
  EXPECT_EQ(run({"show-option", "-gv", "status"}).out, "on\n");
  EXPECT_EQ(run({"choose-tree"}).err, "yorbe __tmux-compat: unsupported tmux command: choose-tree\n");
}

}  // namespace
}  // namespace yorbe::testing
