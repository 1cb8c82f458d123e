// Target resolution against the stateful fake app: sessions, windows, panes and
// surfaces by id, ref, index, title and stable numeric id; the caller's own
// workspace, pane and surface; and every error text.
#include <gtest/gtest.h>

#include "tmux/tmux_ids.h"
#include "tmux/tmux_targets.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

class tmuxTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<tmuxFakeApp>(dir / "app.sock");
    a = app->addWorkspace("alpha");
    b = app->addWorkspace("build");
    c = app->addWorkspace("gamma");
    // A later workspace whose id is the text "2" (index 3).
    two = app->addWorkspace("two", "2");
  }
  tmuxRuntime rt(std::map<std::string, std::string, std::less<>> env = {}) {
    tmuxRuntime r;
    r.rpc = rpcContext{app->addr(), {}};
    r.env.useProcess = false;
    env["HOME"] = dir.path();
    r.env.vars = std::move(env);
    return r;
  }
  static std::string got(const result<std::string>& r) { return r ? *r : "error: " + r.error().msg; }

  tempDir dir;
  std::unique_ptr<tmuxFakeApp> app;
  std::string a, b, c, two;
};

TEST_F(tmuxTargetsTest, WorkspaceTargets) {
  app->selectWorkspace(b);  // current b, previous a
  std::string aRef = app->edit([](auto& ws) { return ws[0].ref; });
  struct row {
    std::string target, want;
  };
  const row rows[] = {
      {"", b},
      {"current", b},
      {"!", a},
      {"^", a},
      {a, a},
      {"2", c},  // index 2 comes before the later workspace whose id is "2"
      {"@" + tmuxStableNumericId("2"), two},
      {"$" + tmuxStableNumericId(a), a},
      {"@2", two},  // an id equal to the token wins; the index 2 is never tried with a sigil
      {"@3", "error: workspace not found: @3"},
      {"build", b},
      {"gamma", c},
      {"mysession:1.3", b},
      {"sess:", "error: workspace not found: sess"},
      {"nosuch", "error: workspace not found: nosuch"},
      {"  gamma  ", c},
  };
  auto r = rt();
  for (const auto& row : rows) EXPECT_EQ(got(tmuxResolveWorkspaceTarget(r, row.target)), row.want) << row.target;
  // A ref resolves as a workspace id; as a full target its colon splits off a session part.
  EXPECT_EQ(got(tmuxResolveWorkspaceId(r, aRef)), a);
}

TEST_F(tmuxTargetsTest, CallerWorkspaceAndErrors) {
  app->clearCalls();
  // A caller workspace in UUID form is taken without asking the app.
  EXPECT_EQ(got(tmuxResolveWorkspaceTarget(rt({{"YORBE_WORKSPACE_ID", c}}), "")), c);
  EXPECT_TRUE(app->calls().empty());
  // Another form is resolved against the list.
  EXPECT_EQ(got(tmuxResolveWorkspaceTarget(rt({{"YORBE_WORKSPACE_ID", "gamma"}}), "")), c);
  // A handle of "current" does not chase itself.
  EXPECT_EQ(got(tmuxResolveWorkspaceTarget(rt({{"YORBE_WORKSPACE_ID", "current"}}), "")), a);

  app->failMethod("workspace.last");
  app->failMethod("workspace.current");
  EXPECT_EQ(got(tmuxResolveWorkspaceTarget(rt(), "-")),
            "error: previous workspace not found: server error [failed]: workspace.last failed");
  EXPECT_EQ(got(tmuxResolveWorkspaceTarget(rt(), "")),
            "error: no workspace selected: server error [failed]: workspace.current failed");
}

TEST_F(tmuxTargetsTest, PaneAndSurfaceTargets) {
  auto [pa, sa] = app->firstPaneSurface(a);
  auto [pc, sc] = app->firstPaneSurface(c);
  // A second pane in c, focused.
  std::string pc2, sc2;
  app->edit([&](std::vector<fakeWorkspace>& ws) {
    fakePane p;
    p.id = "pane-c2";
    p.ref = "pane:99";
    p.surfaces.push_back({"surf-c2", "surface:99", "", "", ""});
    ws[2].panes.push_back(p);
    ws[2].focusedPane = p.id;
    return 0;
  });
  pc2 = "pane-c2";
  sc2 = "surf-c2";

  auto r = rt();
  struct row {
    std::string target, wantWs, wantPane, wantSurface;
  };
  const row rows[] = {
      {"%" + tmuxStableNumericId(pc2), c, pc2, sc2},
      {"%" + tmuxStableNumericId(pa), a, pa, sa},
      {"pane:99", c, pc2, sc2},
      {"gamma.0", c, pc, sc},
      {"gamma.1", c, pc2, sc2},
      {"gamma", c, "", sc2},  // no pane named: the focused surface, no pane id
      {"", a, "", sa},
  };
  for (const auto& row : rows) {
    auto t = tmuxResolveSurfaceTarget(r, row.target);
    ASSERT_TRUE(t) << row.target << ": " << t.error().msg;
    EXPECT_EQ(t->workspaceId, row.wantWs) << row.target;
    EXPECT_EQ(t->paneId, row.wantPane) << row.target;
    EXPECT_EQ(t->surfaceId, row.wantSurface) << row.target;
  }
  // An empty pane target in a workspace other than the caller's uses its focused pane.
  auto pt = tmuxResolvePaneTarget(r, "gamma");
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->paneId, pc2);

  struct erow {
    std::string target, err;
  };
  const erow errors[] = {
      {"%5", "pane not found: 5"},
      {"gamma.7", "pane not found: 7"},
      {"nosuch.0", "workspace not found: nosuch"},
  };
  for (const auto& e : errors) {
    auto t = tmuxResolveSurfaceTarget(r, e.target);
    ASSERT_FALSE(t) << e.target;
    EXPECT_EQ(t.error().msg, e.err) << e.target;
  }
  // A pane without surfaces.
  app->edit([](std::vector<fakeWorkspace>& ws) {
    ws[2].panes[1].surfaces.clear();
    return 0;
  });
  auto empty = tmuxResolveSurfaceTarget(r, "gamma.1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().msg, "pane has no surface");
}

TEST_F(tmuxTargetsTest, CallerPaneAndSurface) {
  auto [pc, sc] = app->firstPaneSurface(c);
  // The caller's own pane goes to the caller's own surface, not the pane's selected one.
  std::string other = app->edit([&](std::vector<fakeWorkspace>& ws) {
    ws[2].panes[0].surfaces.push_back({"surf-other", "surface:77", "", "", ""});
    ws[2].panes[0].selected = 1;
    return std::string("surf-other");
  });
  auto caller = rt({{"YORBE_WORKSPACE_ID", c}, {"YORBE_SURFACE_ID", sc}, {"TMUX_PANE", "%" + pc},
                    {"YORBE_PANE_ID", "ignored"}});
  EXPECT_EQ(tmuxCallerPaneHandle(caller), pc);
  auto t = tmuxResolveSurfaceTarget(caller, "%" + tmuxStableNumericId(pc));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->surfaceId, sc);
  // Empty target: the caller's surface.
  t = tmuxResolveSurfaceTarget(caller, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->workspaceId, c);
  EXPECT_EQ(t->surfaceId, sc);
  // Without caller handles the pane's selected surface is used.
  t = tmuxResolveSurfaceTarget(rt(), "%" + tmuxStableNumericId(pc));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->surfaceId, other);
  // A pane id from another workspace is searched for in all of them.
  auto [pa, sa] = app->firstPaneSurface(a);
  auto pt = tmuxResolvePaneTarget(caller, "%" + tmuxStableNumericId(pa));
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->workspaceId, a);
  EXPECT_EQ(pt->paneId, pa);
}

// The kinds of the command table: one target text read as each. A window target
// drops its pane part; the containing workspace of a pane is the pane's own; a pane
// and a surface come with their workspace.
TEST_F(tmuxTargetsTest, TargetKindsReadOneTextTheirOwnWay) {
  auto [pc, sc] = app->firstPaneSurface(c);
  const std::string paneC = "%" + tmuxStableNumericId(pc);
  auto r = rt();
  using kind = tmuxTargetKind;
  struct row {
    kind k;
    std::string text, want;  // "workspace/pane/surface" or "error: ..."
  };
  const row rows[] = {
      {kind::workspace, "gamma.0", c + "//"},
      {kind::containingWorkspace, "gamma.0", c + "//"},
      {kind::pane, "gamma.0", c + "/" + pc + "/"},
      {kind::surface, "gamma.0", c + "/" + pc + "/" + sc},
      {kind::surface, "gamma", c + "//" + sc},
      {kind::workspace, paneC, "error: workspace not found: " + paneC},
      {kind::containingWorkspace, paneC, c + "//"},
      {kind::containingWorkspace, "build", b + "//"},
      {kind::containingWorkspace, "", a + "//"},
      {kind::pane, "nosuch", "error: workspace not found: nosuch"},
      {kind::none, "nosuch", "//"},
  };
  for (const auto& row : rows) {
    tmuxTarget t(r, row.k, row.text);
    const auto& ids = t.resolve();
    std::string got = ids ? ids->workspaceId + "/" + ids->paneId + "/" + ids->surfaceId : "error: " + ids.error().msg;
    EXPECT_EQ(got, row.want) << static_cast<int>(row.k) << " " << row.text;
  }
}

// Nothing is asked before the handler asks; then the answer, ids or error, is kept,
// so a handler that asks twice costs no further calls. Another kind is a resolution
// of its own.
TEST_F(tmuxTargetsTest, TargetResolvesOnFirstUseAndOnce) {
  auto r = rt();
  app->clearCalls();
  tmuxTarget t(r, tmuxTargetKind::surface, "gamma");
  EXPECT_EQ(t.text(), "gamma");
  EXPECT_TRUE(app->calls().empty());
  const auto& first = t.resolve();
  ASSERT_TRUE(first) << first.error().msg;
  size_t calls = app->calls().size();
  EXPECT_GT(calls, 0u);
  const auto& again = t.resolve();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->surfaceId, first->surfaceId);
  EXPECT_EQ(app->calls().size(), calls);
  const auto& asWorkspace = t.resolveAs(tmuxTargetKind::workspace);
  ASSERT_TRUE(asWorkspace);
  EXPECT_EQ(asWorkspace->workspaceId, c);
  EXPECT_EQ(asWorkspace->surfaceId, "");
  EXPECT_GT(app->calls().size(), calls);

  tmuxTarget bad(r, tmuxTargetKind::pane, "nosuch.0");
  app->clearCalls();
  ASSERT_FALSE(bad.resolve());
  calls = app->calls().size();
  ASSERT_FALSE(bad.resolve());
  EXPECT_EQ(bad.resolve().error().msg, "workspace not found: nosuch");
  EXPECT_EQ(app->calls().size(), calls);
}

TEST(tmuxSelectors, PaneAndWindowParts) {
  struct row {
    std::string target, pane, window;
  };
  const row rows[] = {
      {"%5", "%5", ""},           {"pane:a.b", "pane:a.b", ""}, {"s:1.3", "3", "s:1"},
      {"work", "", "work"},       {"", "", ""},                 {" w.2 ", "2", "w"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tmuxPaneSelector(r.target), r.pane) << r.target;
    EXPECT_EQ(tmuxWindowSelector(r.target), r.window) << r.target;
  }
}

}  // namespace
}  // namespace yorbe::testing
