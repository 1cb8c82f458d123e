// The tmux commands run in-process against the stateful fake app: dispatch and
// aliases, windows, panes and layout, keys, text, buffers and queries, and
// agent-like scripts end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/stranger.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_compat.h"
#include "tmux/tmux_store.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

using envMap = std::map<std::string, std::string, std::less<>>;

// Commands run in-process against a fake app, and what they leave behind is checked in two places:
// the calls the app recorded and the store file under the temporary home. Both carry over from one
// run to the next within a test, so the order of runs matters, while each test starts with a fresh
// pair.
class tmuxCommandTest : public ::testing::Test {
 protected:
  // The pane and surface ids can be looked up only once the workspace exists. Clearing the calls
  // comes last, so that a test which expects no calls, or exactly one, counts from zero.
  void SetUp() override {
    app = std::make_unique<tmuxFakeApp>(dir / "app.sock");
    ws = app->addWorkspace("main");
    std::tie(pane, surface) = app->firstPaneSurface(ws);
    app->clearCalls();
  }
  // HOME decides where the commands keep their store, and it is the directory that store() reads
  // from. Entries in extra replace the defaults. Without the ids from caller() the command runs as
  // if started outside the app, which changes where split-window puts a pane.
  tmuxRun run(const std::vector<std::string>& words, envMap extra = {}) {
    envMap env = {{"HOME", dir.path()}, {"PWD", dir.path()}};
    for (auto& [k, v] : extra) env[k] = v;
    return runTmuxInProcess(app->addr(), words, env);
  }
  // These two ids present the run as coming from the first pane of the main workspace.
  // split-window and select-layout main-vertical take the caller's surface as the main one from
  // here.
  envMap caller() { return {{"YORBE_WORKSPACE_ID", ws}, {"YORBE_SURFACE_ID", surface}}; }
  // The file is loaded again at each call, so a check made after a run sees what that run saved. A
  // result kept in a variable would not follow later runs.
  tmuxCompatStore store() { return loadTmuxCompatStore(tmuxCompatStoreURL(dir.path())); }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& c : app->calls()) out.push_back(c.method);
    return out;
  }

  // Members are destroyed in reverse order, so dir has to stand before app: the app goes first,
  // while the directory that holds its socket still exists.
  tempDir dir;
  std::unique_ptr<tmuxFakeApp> app;
  std::string ws, pane, surface;
};

TEST_F(tmuxCommandTest, DispatchNamesAliasesAndNoOps) {
  auto v = run({"-V"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "tmux 3.3a\n");
  EXPECT_EQ(run({"-L", "x", "-v"}).out, "tmux 3.3a\n");

  auto ls = run({"choose-tree"});
  EXPECT_EQ(ls.code, 1);
  EXPECT_EQ(ls.err, "yorbe __tmux-compat: unsupported tmux command: choose-tree\n");
  // The name in the message is the lower-cased one, not the spelling the caller typed.
  EXPECT_EQ(run({"FROB-Window"}).err, "yorbe __tmux-compat: unsupported tmux command: frob-window\n");
  EXPECT_EQ(run({}).err, "yorbe __tmux-compat: tmux shim requires a command\n");

  // Each of these names gets flags it may not know and a target that does not exist. Success
  // without output shows that neither is looked at, so agents that issue such lines carry on.
  for (std::string noop : {"set-hook", "source-file", "last-window", "next-window", "previous-window", "list-buffers",
                           "attach-session", "detach-client", "refresh-client"}) {
    auto r = run({noop, "-g", "mouse", "on", "-t", "nosuch"});
    EXPECT_EQ(r.code, 0) << noop;
    EXPECT_EQ(r.out + r.err, "") << noop;
  }
  // Nothing has cleared the calls since SetUp, so this covers the version, unsupported and empty
  // command lines above as well as the no-ops.
  EXPECT_TRUE(app->calls().empty());

  // Every name and alias reaches a command (none is reported unsupported).
  const char* names[] = {"new", "new-session", "neww", "new-window", "splitw", "split-window", "selectw",
                         "select-window", "selectp", "select-pane", "killw", "kill-window", "killp", "kill-pane",
                         "renamew", "rename-window", "resizep", "resize-pane", "last-pane", "has", "has-session",
                         "select-layout", "send", "send-keys", "capturep", "capture-pane", "display", "displayp",
                         "display-message", "lsw", "list-windows", "lsp", "list-panes", "wait-for", "showb",
                         "show-buffer", "saveb", "save-buffer"};
  // Only the lookup is tried here; no handler runs, so kill-window and the like leave the
  // workspace alone.
  for (const char* n : names) EXPECT_NE(findTmuxCommand(n), nullptr) << n;
  EXPECT_EQ(findTmuxCommand("choose-tree"), nullptr);
  EXPECT_EQ(findTmuxCommand("NEW"), nullptr);  // names arrive lower-cased
}

// A command whose entry names a target kind takes -t: otherwise its target would
// always be the empty one, whatever the caller wrote.
TEST_F(tmuxCommandTest, EveryTargetedCommandTakesT) {
  // The loop walks the command table itself, so an entry added later is checked without a change
  // here.
  for (const auto& e : tmuxCommandTable()) {
    if (e.target == tmuxTargetKind::none) continue;
    EXPECT_NE(std::find(e.valueOptions.begin(), e.valueOptions.end(), "-t"), e.valueOptions.end()) << e.name;
    EXPECT_NE(e.handler, nullptr) << e.name;
  }
}

// Commands check their own words and flags before their target is resolved: a
// target that names nothing never hides their own error, and costs no call to the
// app when the command stops first or does not need it.
TEST_F(tmuxCommandTest, OwnChecksComeBeforeTheTarget) {
  struct row {
    std::vector<std::string> words;
    int code;
    std::string err;  // after "yorbe __tmux-compat: "
    // True when the row must leave at least one recorded call, false when it must leave none.
    bool asksTheApp;
  };
  // Most commands appear twice: once stopping at their own check, once getting as far as the
  // target. rename-window without a title fails before nosuch is looked up, and with the title t
  // it reports the missing workspace. The -g forms of set-option and show-options succeed because
  // global options need no target. The show-options row asks for @unset rather than @x, which an
  // earlier row sets in the same home.
  const row rows[] = {
      {{"rename-window", "-t", "nosuch"}, 1, "rename-window requires a title", false},
      {{"rename-window", "-t", "nosuch", "t"}, 1, "workspace not found: nosuch", true},
      {{"select-pane", "-t", "nosuch", "-T", "title"}, 0, "", false},
      {{"select-pane", "-t", "nosuch"}, 1, "workspace not found: nosuch", true},
      {{"kill-session", "-t", "nosuch", "extra"}, 1, "command kill-session: too many arguments (need at most 0)", false},
      {{"kill-session", "-t", "nosuch"}, 1, "can't find session: nosuch", true},
      {{"if-shell", "-t", "nosuch", "true"}, 1, "command if-shell: too few arguments (need at least 2)", false},
      {{"if-shell", "-t", "nosuch", "true", "display -p x"}, 1, "workspace not found: nosuch", true},
      {{"paste-buffer", "-t", "nosuch", "-b", "none"}, 1, "no buffer none", false},
      {{"set-option", "-t", "nosuch"}, 1, "set-option requires an option", false},
      {{"set-option", "-g", "-t", "nosuch", "@x", "1"}, 0, "", false},
      {{"set-option", "-t", "nosuch", "@x", "1"}, 1, "workspace not found: nosuch", true},
      {{"set-option", "-p", "-t", "nosuch.0", "@x", "1"}, 1, "workspace not found: nosuch", true},
      {{"show-options", "-gqv", "-t", "nosuch", "@unset"}, 0, "", false},
      {{"run-shell", "-t", "nosuch"}, 0, "", false},
      // A target that does not resolve leaves run-shell's text unexpanded.
      {{"run-shell", "-t", "nosuch", "true"}, 0, "", true},
  };
  for (const auto& r : rows) {
    // Without clearing per row, one row that asks the app would make every later check of
    // asksTheApp see its calls.
    app->clearCalls();
    auto res = run(r.words);
    std::string line = ::testing::PrintToString(r.words);
    EXPECT_EQ(res.code, r.code) << line << " " << res.err;
    EXPECT_EQ(res.err, r.err.empty() ? "" : "yorbe __tmux-compat: " + r.err + "\n") << line;
    EXPECT_EQ(!app->calls().empty(), r.asksTheApp) << line;
  }
}

TEST_F(tmuxCommandTest, NewSessionAndNewWindow) {
  // One command line becomes three requests: create the workspace, rename it to the -s name, and
  // type the command into its surface. -d turns into focus false.
  auto r = run({"new-session", "-d", "-s", "build", "-c", "/src", "make"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto create = app->calls("workspace.create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(paramOf(create[0], "focus"), "false");
  EXPECT_EQ(paramOf(create[0], "cwd"), "/src");
  auto rename = app->calls("workspace.rename");
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(paramOf(rename[0], "title"), "build");
  auto send = app->calls("surface.send_text");
  ASSERT_EQ(send.size(), 1u);
  // The directory is used twice, as the cwd of the new workspace and as a cd typed ahead of the
  // command. The closing carriage return stands for the Enter key, without which the shell would
  // only show the line.
  EXPECT_EQ(paramOf(send[0], "text"), "cd -- '/src' && make\r");
  EXPECT_EQ(app->surfaceText(paramOf(send[0], "surface_id")), "cd -- '/src' && make\r");

  app->clearCalls();
  // With -c but no command there is still one text to send, the cd alone. The quote in /it's
  // closes the single-quoted part, is written inside double quotes, and a new single-quoted part
  // follows.
  r = run({"new-window", "-P", "-F", "#{window_id}", "-c", "/it's"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(app->calls("workspace.rename").empty());  // no -n: no rename
  auto sent = app->calls("surface.send_text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(paramOf(sent[0], "text"), "cd -- '/it'\"'\"'s'\r");
  // Workspaces get small numbers at first sight, kept in the store.
  EXPECT_EQ(r.out, "@" + std::to_string(store().Workspaces.at(paramOf(sent[0], "workspace_id")).Number) + "\n");

  auto a = run({"new", "-A", "-s", "x"});
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.err, "yorbe __tmux-compat: new-session -A is not supported\n");

  // An error from the app must reach the caller's error output with its code and message, not be
  // swallowed or reworded.
  app->failMethod("workspace.create");
  auto f = run({"neww"});
  EXPECT_EQ(f.err, "yorbe __tmux-compat: server error [failed]: workspace.create failed\n");
}

TEST_F(tmuxCommandTest, ShellCommandText) {
  // A directory of blanks counts as none, so with no command either the text is empty and not a
  // bare carriage return.
  EXPECT_EQ(tmuxShellCommandText({}, "  "), "");
  EXPECT_EQ(tmuxShellCommandText({"ls", "-la"}, ""), "ls -la\r");
  EXPECT_EQ(tmuxShellCommandText({}, "/d"), "cd -- '/d'\r");
  // Only the directory is quoted. The command words go through as written, since they are shell
  // text whose own quotes must keep their meaning.
  EXPECT_EQ(tmuxShellCommandText({"a 'b'"}, "/x'y"), "cd -- '/x'\"'\"'y' && a 'b'\r");
}

TEST_F(tmuxCommandTest, SplitOutsideTheAppFollowsTheSwitches) {
  struct row {
    std::vector<std::string> flags;
    std::string direction;
  };
  // No caller ids are given here, so the switches alone decide. -h changes the axis from down to
  // right, and -b takes the opposite side of that axis: up alone, left together with -h. The size
  // in -l has no say in the direction.
  const row rows[] = {{{}, "down"}, {{"-h"}, "right"}, {{"-b"}, "up"}, {{"-hb"}, "left"}, {{"-v", "-l", "30%"}, "down"}};
  for (const auto& r : rows) {
    app->clearCalls();
    std::vector<std::string> words = {"split-window", "-t", "%" + tmuxStableNumericId(pane)};
    words.insert(words.end(), r.flags.begin(), r.flags.end());
    auto res = run(words);
    ASSERT_EQ(res.code, 0) << res.err;
    auto split = app->calls("surface.split");
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(paramOf(split[0], "direction"), r.direction) << ::testing::PrintToString(r.flags);
    // The earlier rows have already split this workspace and moved the focus, yet -t still names
    // the first pane, so its surface is the one split each time.
    EXPECT_EQ(paramOf(split[0], "surface_id"), surface);
    EXPECT_EQ(paramOf(split[0], "focus"), "true");
  }
  // Splits from outside the app start no main-vertical arrangement. The last split is still noted,
  // one entry per workspace, so five splits leave a single entry.
  EXPECT_TRUE(store().MainVerticalLayouts.empty());
  EXPECT_EQ(store().LastSplitSurface.size(), 1u);
  auto bad = run({"split-window", "-t", "nosuch"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "yorbe __tmux-compat: workspace not found: nosuch\n");
}

TEST_F(tmuxCommandTest, MainVerticalArrangementOverSeveralSplits) {
  // With the placement left open, the caller's first split goes right of the caller
  // whatever -t said; later ones stack downward under the last pane of that column.
  std::vector<std::string> newSurfaces;
  // The first pass splits the caller to the right; passes two to four each split the surface made
  // by the pass before, downward. Although -t names the caller's pane each time, only the first
  // split lands on it.
  for (int i = 0; i < 4; ++i) {
    app->clearCalls();
    auto r = run({"split-window", "-d", "-t", "%" + tmuxStableNumericId(pane), "-P", "-F", "#{pane_id} #{surface_id}"},
                 caller());
    ASSERT_EQ(r.code, 0) << r.err;
    auto split = app->calls("surface.split");
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(paramOf(split[0], "focus"), "false");
    EXPECT_EQ(paramOf(split[0], "direction"), i == 0 ? "right" : "down") << i;
    // newSurfaces does not hold this pass's surface yet, so back() is the one from the previous
    // pass.
    EXPECT_EQ(paramOf(split[0], "surface_id"), i == 0 ? surface : newSurfaces.back()) << i;
    auto eq = app->calls("workspace.equalize_splits");
    ASSERT_EQ(eq.size(), 1u);
    EXPECT_EQ(paramOf(eq[0], "orientation"), "vertical");
    // -P prints the new pane's %N and the surface id.
    auto space = r.out.find(' ');
    ASSERT_NE(space, std::string::npos) << r.out;
    // The count leaves out the space and the final newline. For the output "%1 abc" and a newline,
    // space is 2 and the size 7, so 3 characters are taken.
    std::string newSurface = r.out.substr(space + 1, r.out.size() - space - 2);
    newSurfaces.push_back(newSurface);
    // The main surface stays the caller's while the second field moves to the newest pane, which
    // is where the next split will be made.
    EXPECT_EQ(store().MainVerticalLayouts.at(ws), (mainVerticalState{surface, newSurface}));
    EXPECT_EQ(store().LastSplitSurface.at(ws), newSurface);
  }
  EXPECT_EQ(app->paneCount(ws), 5u);

  // Killing the last-column pane clears it; the next split goes right of the caller again.
  auto k = run({"kill-pane", "-t", "%" + tmuxStableNumericId(app->edit([&](auto& w) {
                 // The test knows the pane only by its surface id, while -t wants a number derived
                 // from the pane id, so the fake's own state is searched for the match.
                 for (auto& p : w[0].panes)
                   if (p.surfaces[0].id == newSurfaces.back()) return p.id;
                 // Both returns must have the same type for the lambda's result to be deduced; a
                 // plain "" here would not compile.
                 return std::string();
               }))});
  ASSERT_EQ(k.code, 0) << k.err;
  // The main surface is kept and only the last-column field is emptied. Three panes of the old
  // column still stand, but none of them is picked as a replacement, which is why the next split
  // goes right.
  EXPECT_EQ(store().MainVerticalLayouts.at(ws), (mainVerticalState{surface, ""}));
  EXPECT_EQ(store().LastSplitSurface.count(ws), 0u);
  app->clearCalls();
  ASSERT_EQ(run({"split-window"}, caller()).code, 0);
  EXPECT_EQ(paramOf(app->calls("surface.split")[0], "direction"), "right");

  // A vanished last-column surface is dropped at the next split.
  ASSERT_EQ(run({"split-window"}, caller()).code, 0);
  // The id has to be read before the edit below, which changes the fake app only. The store goes
  // on naming this surface, as it would after a user closed the pane in the app.
  std::string last = store().MainVerticalLayouts.at(ws).LastColumnSurfaceId;
  app->edit([&](auto& w) {
    for (auto& p : w[0].panes)
      std::erase_if(p.surfaces, [&](const fakeSurface& s) { return s.id == last; });
    // A pane that lost its surface is taken out too, so the app's state looks as it does after a
    // real close.
    std::erase_if(w[0].panes, [](const fakePane& p) { return p.surfaces.empty(); });
    return 0;
  });
  app->clearCalls();
  ASSERT_EQ(run({"split-window"}, caller()).code, 0);
  EXPECT_EQ(paramOf(app->calls("surface.split")[0], "direction"), "right");
  EXPECT_EQ(paramOf(app->calls("surface.split")[0], "surface_id"), surface);

  // Killing the main surface's pane removes the arrangement.
  ASSERT_EQ(run({"kill-pane", "-t", "%" + tmuxStableNumericId(pane)}).code, 0);
  // Unlike the loss of a column pane, the loss of the main surface leaves nothing to arrange
  // around, so the whole entry goes and not just one field.
  EXPECT_EQ(store().MainVerticalLayouts.count(ws), 0u);
  EXPECT_EQ(store().LastSplitSurface.count(ws), 0u);
  auto eq = app->calls("workspace.equalize_splits");
  EXPECT_EQ(paramOf(eq.back(), "orientation"), "vertical");

  // An unresolvable -t still fails first.
  auto bad = run({"split-window", "-t", "nosuch.1"}, caller());
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "yorbe __tmux-compat: workspace not found: nosuch\n");
}

TEST_F(tmuxCommandTest, SelectKillRenameLastHas) {
  std::string other = app->addWorkspace("other");
  auto [otherPane, otherSurface] = app->firstPaneSurface(other);
  app->clearCalls();
  struct row {
    std::vector<std::string> words;
    std::string method, key, value;
  };
  // Targets come in two forms here: a workspace title, and a title with a pane index as in
  // other.0. renamew joins its remaining words with a space, so new and name arrive as one title.
  const row rows[] = {
      {{"selectw", "-t", "other"}, "workspace.select", "workspace_id", other},
      {{"selectp", "-t", "other.0"}, "pane.focus", "pane_id", otherPane},
      {{"last-pane", "-t", "main"}, "pane.last", "workspace_id", ws},
      {{"renamew", "-t", "main", "new", "name"}, "workspace.rename", "title", "new name"},
  };
  for (const auto& r : rows) {
    app->clearCalls();
    auto res = run(r.words);
    ASSERT_EQ(res.code, 0) << res.err;
    auto calls = app->calls(r.method);
    ASSERT_EQ(calls.size(), 1u) << r.method;
    EXPECT_EQ(paramOf(calls[0], r.key), r.value) << r.method;
  }
  app->clearCalls();
  EXPECT_EQ(run({"select-pane", "-T", "title"}).code, 0);
  EXPECT_EQ(run({"select-pane", "-P", "bg=red"}).code, 0);
  // Neither a pane title nor a style is passed on to the app; both are accepted without effect so
  // that callers setting them do not fail.
  EXPECT_TRUE(app->calls().empty());

  EXPECT_EQ(run({"rename-window", "  "}).err, "yorbe __tmux-compat: rename-window requires a title\n");
  // Scripts probe with has-session and read its exit code, so a missing session must give 1 and
  // print nothing on standard output.
  auto has = run({"has-session", "-t", "nosuch"});
  EXPECT_EQ(has.code, 1);
  EXPECT_EQ(has.out, "");
  EXPECT_EQ(has.err, "yorbe __tmux-compat: can't find session: nosuch\n");
  EXPECT_EQ(run({"has", "-t", "other"}).code, 0);

  // kill-window closes the workspace and drops its arrangement.
  ASSERT_TRUE(updateTmuxCompatStore(tmuxCompatStoreURL(dir.path()), [&](tmuxCompatStore& s) {
    // The killed workspace gets both kinds of entry and the main one gets a last split as well, so
    // the checks after the kill can tell removing one workspace's entries from emptying the maps.
    s.MainVerticalLayouts[other] = {otherSurface, ""};
    s.LastSplitSurface[other] = otherSurface;
    s.LastSplitSurface[ws] = surface;
    return true;
  }));
  ASSERT_EQ(run({"killw", "-t", "other"}).code, 0);
  EXPECT_EQ(store().MainVerticalLayouts.size(), 0u);
  EXPECT_EQ(store().LastSplitSurface.size(), 1u);
  EXPECT_EQ(run({"selectw", "-t", "other"}).err, "yorbe __tmux-compat: workspace not found: other\n");
}

TEST_F(tmuxCommandTest, ResizePane) {
  struct row {
    std::vector<std::string> args;
    long columns;
    std::string direction;  // "" when no resize is sent
    std::string amount;
  };
  // From 80 columns, a width of 100 is 20 more, at 8 px 160. 60% of 200 columns is 120, so 40 more
  // or 320 px. With -L, -R, -U or -D the number goes out unconverted: 7% sends 7, and a missing or
  // zero amount sends 5.
  const row rows[] = {
      // -x/-y in cells or as a share of the window (1600 px / 8 px = 200 columns);
      // the app moves edges in pixels. -y 10 of 24 rows of 16 px moves up by 14 rows.
      {{"-x", "100"}, 80, "right", "160"}, {{"-x", "100"}, 100, "", ""},   {{"-x", "60%"}, 80, "right", "320"},
      {{"-y", "10"}, 80, "up", "224"},     {{"-L"}, 80, "left", "5"},      {{"-U", "-y", "0"}, 80, "up", "5"},
      {{"-D", "-y", "3"}, 80, "down", "3"}, {{"-R", "-x", "7%"}, 80, "right", "7"},
  };
  for (const auto& r : rows) {
    app->edit([&](auto& w) {
      // The width is set afresh for each row because the absolute forms send a difference. At 100
      // columns already, -x 100 has nothing to change and no request is made.
      w[0].panes[0].columns = r.columns;
      return 0;
    });
    app->clearCalls();
    std::vector<std::string> words = {"resize-pane", "-t", "main.0"};
    words.insert(words.end(), r.args.begin(), r.args.end());
    auto res = run(words);
    ASSERT_EQ(res.code, 0) << res.err;
    auto calls = app->calls("pane.resize");
    if (r.direction.empty()) {
      EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(r.args);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(r.args);
    EXPECT_EQ(paramOf(calls[0], "direction"), r.direction) << ::testing::PrintToString(r.args);
    EXPECT_EQ(paramOf(calls[0], "amount"), r.amount) << ::testing::PrintToString(r.args);
    EXPECT_EQ(paramOf(calls[0], "pane_id"), pane);
  }
}

TEST_F(tmuxCommandTest, SelectLayout) {
  // The store takes any ids here, so m and l need not exist in the app. They only have to be
  // recognisable when a later check asks whether the arrangement was kept or replaced.
  auto setArrangement = [&] {
    ASSERT_TRUE(updateTmuxCompatStore(tmuxCompatStoreURL(dir.path()), [&](tmuxCompatStore& s) {
      s.MainVerticalLayouts[ws] = {"m", "l"};
      s.LastSplitSurface[ws] = "l";
      return true;
    }));
  };
  setArrangement();
  ASSERT_EQ(run({"select-layout"}).code, 0);
  // Without a layout name the panes are only evened out: no orientation is sent and the
  // arrangement stays. Naming tiled sends the same request but also drops the arrangement and the
  // last split.
  EXPECT_EQ(paramOf(app->calls("workspace.equalize_splits").back(), "orientation"), "<absent>");
  EXPECT_EQ(store().MainVerticalLayouts.count(ws), 1u);

  ASSERT_EQ(run({"select-layout", "tiled"}).code, 0);
  EXPECT_EQ(paramOf(app->calls("workspace.equalize_splits").back(), "orientation"), "<absent>");
  EXPECT_EQ(store().MainVerticalLayouts.count(ws), 0u);
  EXPECT_EQ(store().LastSplitSurface.count(ws), 0u);

  // The tiled run above removed the entries, so they are put back before the next layout is tried.
  setArrangement();
  ASSERT_EQ(run({"select-layout", "-t", "main.0", "main-horizontal"}).code, 0);
  EXPECT_EQ(paramOf(app->calls("workspace.equalize_splits").back(), "orientation"), "horizontal");

  ASSERT_TRUE(updateTmuxCompatStore(tmuxCompatStoreURL(dir.path()), [&](tmuxCompatStore& s) {
    s.LastSplitSurface[ws] = "l2";
    return true;
  }));
  // main-vertical rebuilds the arrangement from two sources: the caller's surface becomes the main
  // one, and the last split on record, l2, becomes the bottom of the column. Later splits then
  // continue from there.
  ASSERT_EQ(run({"select-layout", "main-vertical"}, caller()).code, 0);
  EXPECT_EQ(paramOf(app->calls("workspace.equalize_splits").back(), "orientation"), "vertical");
  EXPECT_EQ(store().MainVerticalLayouts.at(ws), (mainVerticalState{surface, "l2"}));

  // A target that names only a pane arranges the workspace that holds the pane.
  std::string other = app->addWorkspace("other");
  std::string otherPane = app->firstPaneSurface(other).first;
  ASSERT_EQ(run({"select-layout", "-t", "%" + tmuxStableNumericId(otherPane), "even-vertical"}).code, 0);
  // The command runs without caller ids and names no workspace, so the id sent can only have come
  // from looking up the pane.
  EXPECT_EQ(paramOf(app->calls("workspace.equalize_splits").back(), "workspace_id"), other);
}

TEST_F(tmuxCommandTest, SendKeys) {
  struct row {
    std::vector<std::string> words;
    std::string text;  // "" when nothing is sent
  };
  // Plain words are joined by a space, but no space is put next to a key: a, b, Enter, c gives "a
  // b", a carriage return, then c. Key names ignore case, so c-C equals C-c. With -l nothing is a
  // key, and Enter is typed as five letters. After -- even -t is text.
  const row rows[] = {
      {{"echo hi", "Enter"}, "echo hi\r"},
      {{"ls", "Enter", "pwd", "Enter"}, "ls\rpwd\r"},
      {{"-l", "Enter"}, "Enter"},
      {{"-l", "a", "C-c"}, "a C-c"},
      {{"C-c"}, "\x03"},
      {{"c-C", "C-d", "C-l", "C-z", "C-m", "C-i", "C-[", "KPEnter"}, "\x03\x04\x0c\x1a\r\t\x1b\r"},
      {{"Tab", "Space", "Escape", "Esc", "BSpace", "BackSpace"}, "\t \x1b\x1b\x7f\x7f"},
      {{"a", "b", "Enter", "c"}, "a b\rc"},
      {{"--", "-t", "x"}, "-t x"},
      {{}, ""},
  };
  for (const auto& r : rows) {
    app->clearCalls();
    std::vector<std::string> words = {"send-keys", "-t", "%" + tmuxStableNumericId(pane)};
    words.insert(words.end(), r.words.begin(), r.words.end());
    auto res = run(words);
    ASSERT_EQ(res.code, 0) << res.err;
    auto calls = app->calls("surface.send_text");
    if (r.text.empty()) {
      // With no words there must be no request at all, rather than one with empty text.
      EXPECT_TRUE(calls.empty());
      continue;
    }
    // However many keys and words a line has, they go out as one text in one request, so other
    // input cannot slip in between.
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(r.words);
    EXPECT_EQ(paramOf(calls[0], "text"), r.text) << ::testing::PrintToString(r.words);
    EXPECT_EQ(paramOf(calls[0], "surface_id"), surface);
  }
}

TEST_F(tmuxCommandTest, CaptureAndBuffers) {
  app->edit([](auto& w) {
    w[0].panes[0].surfaces[0].text = "line1\nline2\n";
    return 0;
  });
  // A negative -S asks for scrollback: -200 becomes 200 lines with scrollback on. -J, -N and -E
  // are accepted and leave the output as it is. With -p the text is printed and no buffer is
  // written.
  auto p = run({"capture-pane", "-p", "-S", "-200", "-J", "-N", "-E", "5"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "line1\nline2\n");
  auto read = app->calls("surface.read_text");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(paramOf(read[0], "lines"), "200");
  EXPECT_EQ(paramOf(read[0], "scrollback"), "true");
  EXPECT_TRUE(store().Buffers.empty());

  app->clearCalls();
  // Without -p the same text goes to a buffer and nothing is printed. The positive start 10 is not
  // a reach into scrollback, so no line count is sent.
  auto s = run({"capture-pane", "-S", "10"});
  ASSERT_EQ(s.code, 0);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(paramOf(app->calls("surface.read_text")[0], "lines"), "<absent>");
  EXPECT_EQ(run({"show-buffer"}).out, "line1\nline2\n");
  // A missing buffer is treated differently by the two readers: show-buffer prints nothing and
  // succeeds, while save-buffer further down fails, as it would otherwise leave a file with no
  // content behind.
  EXPECT_EQ(run({"showb", "-b", "nosuch"}).out, "");
  EXPECT_EQ(run({"showb", "-b", "nosuch"}).code, 0);
  // Without a path save-buffer writes to standard output, so it acts like show-buffer here.
  EXPECT_EQ(run({"saveb"}).out, "line1\nline2\n");

  auto missing = run({"save-buffer", "-b", "nosuch", "/tmp/x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "yorbe __tmux-compat: buffer not found: nosuch\n");

  std::string path = dir / "saved.txt";
  // The capture above gave no -b, so finding its text under the name default shows which name an
  // unnamed buffer gets.
  ASSERT_EQ(run({"save-buffer", "-b", "default", path}).code, 0);
  EXPECT_EQ(readFile(path).value_or(""), "line1\nline2\n");
  auto unwritable = run({"save-buffer", dir / "no/such/dir/f"});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_TRUE(unwritable.err.starts_with("yorbe __tmux-compat: open ")) << unwritable.err;
}

TEST_F(tmuxCommandTest, DisplayMessageAndListings) {
  app->edit([](auto& w) {
    w[0].panes[0].columns = 120;
    w[0].panes[0].rows = 40;
    // The position is in pixels and is reported in whole cells: 250.9 divided by the cell width 10
    // is 25.09, printed as 25. The same cell width makes the 1600 px window 160 columns wide.
    w[0].panes[0].x = 250.9;
    w[0].panes[0].cellW = 10;
    return 0;
  });
  struct row {
    std::vector<std::string> words;
    std::string out;
  };
  std::string paneNum = "0";  // the first pane this layer sees
  // When a format expands to nothing, the plain form prints nothing while -p still prints the
  // newline. The session is called yorbe whatever the workspace title; the title main appears as
  // the window name.
  const row rows[] = {
      {{"display-message", "-p", "#{pane_width}x#{pane_height}"}, "120x40\n"},
      {{"display", "-p", "#{pane_left} #{window_width} #{window_height}"}, "25 160 50\n"},
      {{"display", "-p", "#{pane_id}"}, "%" + paneNum + "\n"},
      {{"displayp", "-p", "-t", "main", "#{window_name}:#{window_index}:#{window_active}#{window_flags}"},
       "main:0:1*\n"},
      {{"display-message", "hello", "world"}, "hello world\n"},
      {{"display-message", "#{nothing}"}, ""},
      {{"display-message", "-p", "#{nothing}"}, "\n"},
      {{"display-message", "-p", "-F", "#{session_name} #{pane_current_path}"}, "yorbe " + dir.path() + "\n"},
  };
  for (const auto& r : rows) {
    auto res = run(r.words);
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, r.out) << ::testing::PrintToString(r.words);
  }

  // A workspace without a title is listed under its id, so its line is never left without a name.
  std::string untitled = app->addWorkspace("");
  auto lsw = run({"list-windows"});
  ASSERT_EQ(lsw.code, 0);
  EXPECT_EQ(lsw.out, "0 main\n1 " + untitled + "\n");
  EXPECT_EQ(run({"lsw", "-F", "#{window_id}"}).out, "@0\n@1\n");

  ASSERT_EQ(run({"split-window", "-h"}).code, 0);
  auto lsp = run({"list-panes", "-F", "#{pane_index} #{pane_active} #{pane_width}"});
  ASSERT_EQ(lsp.code, 0) << lsp.err;
  // The split had no -d, so the new pane is the active one and the first is not. The first keeps
  // the 120 columns set above; the new one has the fake's 80.
  EXPECT_EQ(lsp.out, "0 0 120\n1 1 80\n");
  // A target with a pane index still lists every pane of that window, so the output begins with
  // the first pane although main.1 names the second.
  auto lspDefault = run({"lsp", "-t", "main.1"});
  ASSERT_EQ(lspDefault.code, 0);
  EXPECT_TRUE(lspDefault.out.starts_with("%" + paneNum + "\n%")) << lspDefault.out;
  EXPECT_EQ(run({"lsp", "-t", "nosuch"}).err, "yorbe __tmux-compat: workspace not found: nosuch\n");
}

TEST_F(tmuxCommandTest, WaitForSignals) {
  // The slash and the space check that a channel name cannot change the directory: both become
  // underscores, giving a_b_c.sig.
  std::string chan = "a/b c";
  const std::string sigDir = dir / ".yorbeterm/wait-for";
  EXPECT_EQ(tmuxWaitForDirectory(dir.path()), sigDir);
  EXPECT_EQ(tmuxWaitForDirectory(""), "/tmp/yorbe-wait-for-" + std::to_string(::geteuid()));
  std::string path = tmuxWaitForSignalPath(sigDir, chan);
  EXPECT_EQ(path, sigDir + "/a_b_c.sig");
  // The accented letter takes two bytes in UTF-8 but becomes one underscore, and the dot is kept.
  EXPECT_EQ(tmuxWaitForSignalPath("/d", "é.x"), "/d/_.x.sig");

  // A signal is an empty file, so it may come before the waiter without being lost. The wait that
  // follows returns at once and removes the file, which means one signal ends one wait.
  auto s = run({"wait-for", "-S", chan});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "OK\n");
  struct stat st{};
  ASSERT_EQ(::stat(sigDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(run({"wait-for", chan}).code, 0);
  EXPECT_NE(::stat(path.c_str(), &st), 0);

  // The signal was used up above, so this wait finds none and must give up after 0.3 seconds.
  auto t = run({"wait-for", "--timeout", "0.3", chan});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, "yorbe __tmux-compat: wait-for timeout: " + chan + "\n");
  EXPECT_EQ(run({"wait-for", "-S"}).err, "yorbe __tmux-compat: wait-for requires a name\n");

  // A link at the path is refused by both sides and not followed.
  std::string victim = dir / "victim";
  writeTextFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto link = run({"wait-for", "-S", chan});
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "yorbe __tmux-compat: wait-for signal file " + path + " is a symbolic link\n");
  // The wait has a timeout so that a version which ignored the link would end with a timeout
  // message instead of hanging the test.
  auto linkWait = run({"wait-for", "--timeout", "1", chan});
  EXPECT_EQ(linkWait.err, "yorbe __tmux-compat: wait-for signal file " + path + " is a symbolic link\n");
  EXPECT_EQ(readFile(victim).value_or(""), "keep");
  ::unlink(path.c_str());

  // The directory opened up (by hand, or by an older build) is narrowed again.
  ::chmod(sigDir.c_str(), 0777);
  ASSERT_EQ(run({"wait-for", "-S", chan}).code, 0);
  ASSERT_EQ(::stat(sigDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(run({"wait-for", chan}).code, 0);
}

// Another user used to be able to put a file of hers at a channel's path in the
// shared /tmp, which made every wait on that channel fail at once. The channels are
// now in a directory of the user's own, which she can neither create nor write.
TEST_F(tmuxCommandTest, AnotherUserCannotBlockOrSignalAChannel) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);  // an ordinary home that others may enter
  // The process id keeps test runs on the same machine from meeting at one path in the shared
  // /tmp.
  const std::string chan = "team-" + std::to_string(::getpid());
  const std::string shared = "/tmp/yorbe-wait-for-" + chan + ".sig";  // where the signal files used to be
  const std::string own = tmuxWaitForSignalPath(tmuxWaitForDirectory(dir.path()), chan);
  ::unlink(shared.c_str());
  // The destructor removes the shared file even when an ASSERT leaves the test early.
  struct cleanup {
    std::string p;
    ~cleanup() { ::unlink(p.c_str()); }
  } gone{shared};
  // Before the user's first wait-for, and once the directory exists.
  for (bool dirExists : {false, true}) {
    SCOPED_TRACE(dirExists ? "directory made" : "no directory yet");
    int planted = testsupport::runAsStranger([&] {
      int n = 0;
      for (const std::string& p : {shared, own}) {
        // Both directory levels above the file are tried first, since creating the file alone
        // would fail in the first pass simply because its directory does not exist.
        std::string d = p.substr(0, p.rfind('/'));
        ::mkdir(d.substr(0, d.rfind('/')).c_str(), 0777);
        ::mkdir(d.c_str(), 0777);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
        if (fd >= 0) {
          ::close(fd);
          // Only a file at the user's own path counts. Creating the one in /tmp may well succeed,
          // and the wait below shows that it has no effect.
          if (p == own) n |= 1;
        }
      }
      return n;
    });
    EXPECT_EQ(planted, 0) << "the stranger put a signal at the user's channel";
    // A timeout is the right result here: the wait neither fails early nor takes the file in /tmp
    // for a signal. The user's own signal and wait then work as usual, and they leave the
    // directory in place for the second pass.
    auto wait = run({"wait-for", "--timeout", "0.3", chan});
    EXPECT_EQ(wait.err, "yorbe __tmux-compat: wait-for timeout: " + chan + "\n");
    ASSERT_EQ(run({"wait-for", "-S", chan}).code, 0);
    auto signalled = run({"wait-for", "--timeout", "5", chan});
    EXPECT_EQ(signalled.code, 0) << signalled.err;
  }
}

TEST_F(tmuxCommandTest, AgentScriptSplitSendCaptureKill) {
  // What a lead agent does to start a teammate and read its screen.
  auto split = run({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "%" + tmuxStableNumericId(pane)}, caller());
  ASSERT_EQ(split.code, 0) << split.err;
  ASSERT_TRUE(split.out.starts_with("%") && split.out.ends_with("\n")) << split.out;
  // The final newline is cut so that the %N can be passed back as a target, as a script does with
  // captured output.
  std::string newPane = split.out.substr(0, split.out.size() - 1);

  ASSERT_EQ(run({"send-keys", "-t", newPane, "echo teammate", "Enter"}, caller()).code, 0);
  auto cap = run({"capture-pane", "-p", "-t", newPane}, caller());
  ASSERT_EQ(cap.code, 0) << cap.err;
  // No shell runs in the fake: a surface's text is simply what was sent to it, so the capture
  // returns the typed line with its carriage return.
  EXPECT_EQ(cap.out, "echo teammate\r");
  // The caller's own surface got nothing.
  EXPECT_EQ(app->surfaceText(surface), "");

  EXPECT_EQ(run({"display-message", "-p", "-t", newPane, "#{pane_id}"}, caller()).out, newPane + "\n");
  EXPECT_EQ(store().MainVerticalLayouts.count(ws), 1u);
  ASSERT_EQ(run({"kill-pane", "-t", newPane}, caller()).code, 0);
  EXPECT_EQ(app->paneCount(ws), 1u);
  // The column is empty again but the caller stays the main surface, so a second teammate would
  // open to the right like the first.
  EXPECT_EQ(store().MainVerticalLayouts.at(ws), (mainVerticalState{surface, ""}));
  // The number given to the killed pane must not lead to another pane, or keys meant for the
  // teammate would end up in the caller's shell. The message shows the number without its percent
  // sign.
  auto gone = run({"send-keys", "-t", newPane, "x"}, caller());
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "yorbe __tmux-compat: pane not found: " + newPane.substr(1) + "\n");
}

}  // namespace
}  // namespace yorbe::testing
