// The launchers' parts on their own: NODE_OPTIONS, the focused context, the agent
// environment, argument additions, the program search and the Node-script rule, the
// shim files and scripts (run with bash), the restore module's private directory,
// and OpenCode's shadow configuration with stand-in installers.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../tmux/tmux_fake_app.h"
#include "agents/agent_env.h"
#include "agents/agent_exec.h"
#include "agents/agent_launch.h"
#include "agents/agent_shims.h"
#include "agents/focused_context.h"
#include "agents/omo_config.h"
#include "support/process.h"
#include "support/stranger.h"
#include "tmux/tmux_ids.h"

namespace yorbe::testing {
namespace {

void writeExecutable(const std::string& path, std::string_view content) {
  writeTextFile(path, content);
  ::chmod(path.c_str(), 0755);
}

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "<unreadable>";
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string dirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool isSymlink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in dir that look like our temporary files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(nodeOptions, MergedAndCleaned) {
  const std::string mod = "/t/yorbe-claude-node-options/restore-node-options.cjs";
  const std::string head = "--require=" + mod + " --max-old-space-size=4096";
  struct row {
    std::string previous, cleaned;
  } rows[] = {
      {"", ""},
      {"   ", ""},
      {"--max-old-space-size 8192 --inspect", "--inspect"},
      {"--max-old-space-size=8192\t--trace-warnings  --no-deprecation", "--trace-warnings --no-deprecation"},
      {"--inspect --max-old-space-size", "--inspect"},
      {"--require=/x.js --max-old-space-size=1 --max-old-space-size 2 -r y", "--require=/x.js -r y"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(cleanedNodeOptions(r.previous), r.cleaned) << r.previous;
    EXPECT_EQ(mergeNodeOptions(r.previous, mod), r.cleaned.empty() ? head : head + " " + r.cleaned) << r.previous;
  }
  // A path node would split or misread goes in double quotes.
  struct quoted {
    std::string path, word;
  } words[] = {
      {"/t/m.cjs", "/t/m.cjs"},
      {"/my dir/m.cjs", "\"/my dir/m.cjs\""},
      {"/a\"b/m.cjs", "\"/a\\\"b/m.cjs\""},
      {"/a\\b c/m.cjs", "\"/a\\\\b c/m.cjs\""},
  };
  for (const auto& w : words) EXPECT_EQ(nodeOptionsWord(w.path), w.word) << w.path;
  EXPECT_EQ(mergeNodeOptions("--inspect", "/my dir/m.cjs"), "--require=\"/my dir/m.cjs\" --max-old-space-size=4096 --inspect");
}

// With a blank in TMPDIR the unquoted option ended at the blank, and node preloaded
// whatever file another user had put at the shorter path, as the user. The real node
// now loads our module and nothing else.
TEST(nodeOptions, ABlankInTheModulePathCannotLoadAnotherUsersFile) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  tempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string shared = dir / "shared";  // like /tmp: anyone may add entries
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string tmpDir = shared + "/my tmp", pwned = dir / "pwned";
  fs::create_directories(tmpDir);
  // Her file at the path up to the blank: if node ever loads it, it runs as the user.
  ASSERT_EQ(testsupport::runAsStranger([&] {
              int fd = ::open((shared + "/my").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (fd < 0) return 1;
              std::string js = "require('fs').writeFileSync('" + pwned + "', 'ran as ' + process.getuid());\n";
              bool ok = ::write(fd, js.data(), js.size()) == static_cast<ssize_t>(js.size());
              ::close(fd);
              return ok ? 0 : 2;
            }),
            0);
  tempDir home;
  auto mod = ensureClaudeNodeOptionsRestoreModule(tmpDir, home.path());
  ASSERT_TRUE(mod) << mod.error().msg;
  ASSERT_NE(mod->find("my tmp"), std::string::npos) << *mod;
  for (std::optional<std::string> user : {std::optional<std::string>("--no-deprecation"), std::optional<std::string>()}) {
    SCOPED_TRACE(user.value_or("<unset>"));
    std::vector<std::string> entries{"PATH=/usr/bin:/bin", "HOME=" + home.path()};
    if (user) entries.push_back("NODE_OPTIONS=" + *user);
    auto env = agentEnv::fromEntries(entries);
    configureClaudeNodeOptions(env, *mod);
    // The module ran (the user's value is back) and the old space is the launcher's.
    auto r = testsupport::runProgram(
        "/usr/bin/node",
        {"-e", "process.stdout.write(JSON.stringify([process.env.NODE_OPTIONS === undefined ? null : "
               "process.env.NODE_OPTIONS, require('v8').getHeapStatistics().heap_size_limit >= 4096 * 1048576]))"},
        {.env = env.entries()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, user ? "[\"--no-deprecation\",true]" : "[null,true]") << r.err;
    EXPECT_FALSE(fs::exists(pwned)) << readFile(pwned).value_or("");
  }
}

TEST(nodeOptions, TheUsersValueIsKeptForTheRestoreModule) {
  const std::string mod = "/m.cjs";
  struct row {
    std::optional<std::string> previous;
    std::string present, original, merged;
  } rows[] = {
      {"--max-old-space-size 8192 --inspect", "1", "--max-old-space-size 8192 --inspect",
       "--require=/m.cjs --max-old-space-size=4096 --inspect"},
      {"", "1", "", "--require=/m.cjs --max-old-space-size=4096"},
      {std::nullopt, "0", "<unset>", "--require=/m.cjs --max-old-space-size=4096"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> entries{"YORBE_ORIGINAL_NODE_OPTIONS=stale"};
    if (r.previous) entries.push_back("NODE_OPTIONS=" + *r.previous);
    auto env = agentEnv::fromEntries(entries);
    configureClaudeNodeOptions(env, mod);
    EXPECT_EQ(env.get("YORBE_ORIGINAL_NODE_OPTIONS_PRESENT"), r.present);
    EXPECT_EQ(env.lookup("YORBE_ORIGINAL_NODE_OPTIONS").value_or("<unset>"), r.original);
    EXPECT_EQ(env.get("NODE_OPTIONS"), r.merged);
  }
}

TEST(focusedContext, BuiltFromTheIdentifyAnswer) {
  struct row {
    std::string focused;  // JSON
    std::optional<focusedContext> want;
  } rows[] = {
      {R"({"workspace_id":" ws-1 ","workspace_ref":"workspace:1","window_id":"win","pane_id":"p-1","pane_ref":"pane:2",
           "pane_uuid":"uuid-1","surface_id":"s-1","surface_ref":"surface:3"})",
       focusedContext{"ws-1", "win", "p-1", "uuid-1", "s-1"}},
      // Refs stand in for blank or missing ids; values of other kinds count as missing.
      {R"({"workspace_id":"  ","workspace_ref":"workspace:1","window_ref":"window:1","pane_id":7,"pane_ref":"pane:2",
           "surface_ref":"surface:3"})",
       focusedContext{"workspace:1", "window:1", "pane:2", "", "surface:3"}},
      {R"({"workspace_id":"ws","pane_id":"p"})", focusedContext{"ws", "", "p", "p", ""}},
      {R"({"workspace_id":"ws","pane_uuid":"u"})", std::nullopt},
      {R"({"pane_id":"p"})", std::nullopt},
  };
  for (const auto& r : rows) {
    auto v = parseJSON(r.focused);
    ASSERT_TRUE(v && v->is_object()) << r.focused;
    auto got = focusedContextFromIdentify(v->get_object());
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.focused;
    if (!got) continue;
    EXPECT_EQ(got->workspaceId, r.want->workspaceId) << r.focused;
    EXPECT_EQ(got->windowId, r.want->windowId) << r.focused;
    EXPECT_EQ(got->paneHandle, r.want->paneHandle) << r.focused;
    EXPECT_EQ(got->paneId, r.want->paneId) << r.focused;
    EXPECT_EQ(got->surfaceId, r.want->surfaceId) << r.focused;
  }
}

TEST(focusedContext, PaneRefsBecomeTheAppsPaneIdWithinTheLimit) {
  tempDir dir;
  tmuxFakeApp app(dir / "app.sock");
  std::string ws = app.addWorkspace("lead");
  auto [pane, surface] = app.firstPaneSurface(ws);
  rpcContext rpc{app.addr(), {}};

  struct row {
    json::object focused;
    std::string paneId;
  } rows[] = {
      {{{"workspace_ref", "workspace:1"}, {"pane_ref", "pane:1"}}, pane},
      {{{"workspace_id", ws}, {"pane_id", "pane:1"}}, pane},
      {{{"workspace_id", ws}, {"pane_id", "p-x"}, {"pane_uuid", " uuid-x "}}, "uuid-x"},
      // A pane the app does not know keeps no canonical id (the pane handle stands in for it).
      {{{"workspace_id", ws}, {"pane_ref", "pane:99"}}, ""},
  };
  for (const auto& r : rows) {
    app.setIdentify(json::object{{"focused", r.focused}});
    auto ctx = getFocusedContextWithTimeout(rpc, kFocusedContextLimit);
    ASSERT_TRUE(ctx) << encodeJSON(r.focused);
    EXPECT_EQ(ctx->paneId, r.paneId) << encodeJSON(r.focused);
  }
  app.setIdentify(json::object{{"focused", "none"}});
  EXPECT_FALSE(getFocusedContextWithTimeout(rpc, kFocusedContextLimit));
  app.failMethod("system.identify");
  EXPECT_FALSE(getFocusedContextWithTimeout(rpc, kFocusedContextLimit));
  EXPECT_FALSE(getFocusedContextWithTimeout(rpcContext{dir / "nobody.sock", {}}, kFocusedContextLimit));
}

TEST(focusedContext, AnAppThatNeverAnswersCostsOnlyTheLimit) {
  tempDir dir;
  auto app = fakeApp::onUnix(dir / "app.sock");
  app->setScript(holdOpen);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(getFocusedContextWithTimeout(rpcContext{app->addr(), {}}, std::chrono::milliseconds(300)));
  // The request itself would wait 15 s for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(agentEnvironment, TmuxVariablesHandlesAndTerminal) {
  const std::vector<std::string> base{"PATH=/usr/bin:/bin", "YORBE_SOCKET=old", "TERM_PROGRAM=app", "TERM=xterm",
                                      "YORBE_SURFACE_ID=stale-surface"};
  focusedContext ctx{"ws-1", "", "pane:1", "uuid-1", ""};
  struct row {
    std::string name;
    std::optional<focusedContext> ctx;
    std::vector<std::string> extraEnv;
    std::map<std::string, std::string> want;
  } rows[] = {
      {"context without window or surface",
       ctx,
       {},
       {{"TMUX", "/h/.yorbeterm/tmux/yorbe-omx/ws-1,ws-1," + tmuxStableNumericId("uuid-1")},
        {"TMUX_PANE", "%" + tmuxStableNumericId("uuid-1")},
        {"YORBE_WORKSPACE_ID", "ws-1"},
        {"YORBE_SURFACE_ID", "stale-surface"},
        {"TERM", "screen-256color"},
        {"COLORTERM", "truecolor"}}},
      {"context with window and surface, own terminal",
       focusedContext{"ws-1", "win-1", "pane:1", "", "s-1"},
       {"YORBE_OMX_TERM=xterm-ghostty", "COLORTERM=24bit"},
       {{"TMUX", "/h/.yorbeterm/tmux/yorbe-omx/ws-1,win-1," + tmuxStableNumericId("pane:1")},
        {"TMUX_PANE", "%" + tmuxStableNumericId("pane:1")},
        {"YORBE_SURFACE_ID", "s-1"},
        {"TERM", "xterm-ghostty"},
        {"COLORTERM", "24bit"}}},
      {"no context",
       std::nullopt,
       {"YORBE_WORKSPACE_ID=mine"},
       {{"TMUX", "/h/.yorbeterm/tmux/yorbe-omx/default,0,0"}, {"TMUX_PANE", "%1"}, {"YORBE_WORKSPACE_ID", "mine"}}},
  };
  for (const auto& r : rows) {
    auto entries = base;
    entries.insert(entries.end(), r.extraEnv.begin(), r.extraEnv.end());
    auto env = agentEnv::fromEntries(entries);
    configureAgentEnvironment(env, "/h/.yorbeterm/omx-bin", "/run/app.sock", r.ctx, "yorbe-omx",
                              "YORBE_OMX_YORBE_BIN", "YORBE_OMX_TERM", {{"EXTRA", "1"}, {"TERM", "from-extra"}},
                              "/opt/yorbed");
    SCOPED_TRACE(r.name);
    EXPECT_EQ(env.get("YORBE_OMX_YORBE_BIN"), "/opt/yorbed");
    EXPECT_EQ(env.get("PATH"), "/h/.yorbeterm/omx-bin:/usr/bin:/bin");
    EXPECT_EQ(env.get("YORBE_SOCKET_PATH"), "/run/app.sock");
    EXPECT_FALSE(env.lookup("YORBE_SOCKET"));
    EXPECT_FALSE(env.lookup("TERM_PROGRAM"));
    EXPECT_EQ(env.get("EXTRA"), "1");
    for (const auto& [k, v] : r.want) {
      if (k == "TERM") continue;  // the extra entries come last and win
      EXPECT_EQ(env.get(k), v) << k;
    }
    EXPECT_EQ(env.get("TERM"), "from-extra");
  }
  // Without extras, TERM comes from the profile's variable.
  auto env = agentEnv::fromEntries({"YORBE_OMX_TERM=xterm-ghostty"});
  configureAgentEnvironment(env, "/s", "/a", std::nullopt, "yorbe-omx", "YORBE_OMX_YORBE_BIN", "YORBE_OMX_TERM", {},
                            "");
  EXPECT_EQ(env.get("TERM"), "xterm-ghostty");
  EXPECT_EQ(env.get("YORBE_OMX_YORBE_BIN"), "yorbe");
  EXPECT_EQ(env.get("PATH"), "/s:");
  // The socket part of TMUX is always a path of the user's own, or one where no socket
  // can be: tmux cuts TMUX at its first comma.
  struct socketDir {
    std::string shimDir, want;
  } dirs[] = {
      {"/home/u/.yorbeterm/omx-bin", "/home/u/.yorbeterm/tmux/yorbe-omx"},
      {"/home/a,b/.yorbeterm/omx-bin", "/dev/null/tmux/yorbe-omx"},
      {"rel/omx-bin", "/dev/null/tmux/yorbe-omx"},
      {"/s", "/dev/null/tmux/yorbe-omx"},
  };
  for (const auto& d : dirs) EXPECT_EQ(agentTmuxSocketDir(d.shimDir, "yorbe-omx"), d.want) << d.shimDir;
}

// TMUX used to name a socket in the shared /tmp (/tmp/yorbe-omx/default without a
// focused pane). A real tmux started in the agent's tree connects there and sends its
// environment and its terminal; another user listening at that path got both.
TEST(agentEnvironment, ARealTmuxInTheAgentsTreeReachesNoOtherUsersSocket) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  tempDir home;
  ::chmod(home.path().c_str(), 0755);
  const std::string name = "yorbe-omx-test-" + std::to_string(::getpid());
  const std::string shimDir = home / ".yorbeterm/omx-bin";
  auto made = createTmuxShimDir(home.path(), "omx-bin", versionAnsweringTmuxShim("YORBE_OMX_YORBE_BIN"));
  ASSERT_TRUE(made) << made.error().msg;
  struct cleanup {
    std::string dir;
    ~cleanup() { fs::remove_all(dir); }
  } gone{"/tmp/" + name};
  // She listens where TMUX used to point, and tries to get in front of where it points now.
  testsupport::strangerListener oldPlace("/tmp/" + name, "/tmp/" + name + "/default");
  ASSERT_TRUE(oldPlace.listening());
  auto env = agentEnv::fromEntries({"PATH=/usr/bin:/bin", "HOME=" + home.path(), "API_KEY=sk-secret"});
  configureAgentEnvironment(env, shimDir, "/run/app.sock", std::nullopt, name, "YORBE_OMX_YORBE_BIN",
                            "YORBE_OMX_TERM", {});
  const std::string tmuxVar = env.get("TMUX");
  const std::string socket = tmuxVar.substr(0, tmuxVar.find(','));
  EXPECT_TRUE(socket.starts_with(home.path() + "/")) << tmuxVar;
  std::string sockDir = socket.substr(0, socket.rfind('/'));
  testsupport::strangerListener newPlace(sockDir, socket);
  EXPECT_FALSE(newPlace.listening()) << "the stranger could listen at " << socket;
  // The real tmux binary (not the shim), as a program in the agent's tree would run it.
  auto r = testsupport::runProgram("/usr/bin/tmux", {"list-sessions"},
                                   {.env = env.entries(), .timeout = std::chrono::seconds(10)});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(oldPlace.received(), 0) << "tmux talked to the other user's socket";
  if (newPlace.listening()) {
    EXPECT_EQ(newPlace.received(), 0);
  }
}

TEST(launcherArguments, AddedInFrontUnlessGiven) {
  using words = std::vector<std::string>;
  struct row {
    words in, teammate, port;
  } rows[] = {
      {{}, {"--teammate-mode", "auto"}, {"--port", "4096"}},
      {{"-p", "hi"}, {"--teammate-mode", "auto", "-p", "hi"}, {"--port", "4096", "-p", "hi"}},
      {{"--teammate-mode=tmux", "-p", "hi"}, {"--teammate-mode=tmux", "-p", "hi"},
       {"--port", "4096", "--teammate-mode=tmux", "-p", "hi"}},
      {{"-p", "--teammate-mode", "x"}, {"-p", "--teammate-mode", "x"},
       {"--port", "4096", "-p", "--teammate-mode", "x"}},
      {{"--port", "5000"}, {"--teammate-mode", "auto", "--port", "5000"}, {"--port", "5000"}},
      {{"--port=5000"}, {"--teammate-mode", "auto", "--port=5000"}, {"--port=5000"}},
      {{"--ports"}, {"--teammate-mode", "auto", "--ports"}, {"--port", "4096", "--ports"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(withTeammateMode(r.in), r.teammate);
    EXPECT_EQ(withOpenCodePort(r.in, "4096"), r.port);
  }
}

TEST(programSearch, FirstExecutableFileSkippingTheShimDirectory) {
  tempDir dir;
  const std::string shim = dir / "shim", plain = dir / "plain", exec = dir / "exec", sub = dir / "sub";
  writeExecutable(shim + "/agent", "#!/bin/sh\n");
  writeTextFile(plain + "/agent", "not executable");
  writeExecutable(exec + "/agent", "#!/bin/sh\n");
  fs::create_directories(sub + "/agent");
  EXPECT_EQ(findExecutableInPath("agent", shim + "::" + sub + ":" + plain + ":" + exec, shim), exec + "/agent");
  EXPECT_EQ(findExecutableInPath("agent", shim + ":" + exec, ""), shim + "/agent");
  EXPECT_EQ(findExecutableInPath("agent", shim, shim), "");
  EXPECT_EQ(findExecutableInPath("agent", "", ""), "");
  EXPECT_EQ(findExecutableInPath("other", exec, ""), "");
}

TEST(programSearch, NodeScriptsRunThroughBunOnlyWithoutNode) {
  tempDir dir;
  const std::string withNode = dir / "n", withBun = dir / "b", shim = dir / "shim";
  writeExecutable(withNode + "/node", "#!/bin/sh\n");
  writeExecutable(withBun + "/bun", "#!/bin/sh\n");
  writeExecutable(shim + "/node", "#!/bin/sh\n");
  struct script {
    std::string name, text;
    bool node;
  } scripts[] = {
      {"env-node", "#!/usr/bin/env node\nconsole.log(1)\n", true},
      {"bin-node", "#!/usr/local/bin/node --no-warnings\n", true},
      {"late", "#!/bin/sh\n" + std::string(70, '#') + "\n# /env node\n", false},
      {"shell", "#!/bin/sh\nexec node x\n", false},
  };
  for (const auto& s : scripts) {
    std::string path = dir / s.name;
    writeExecutable(path, s.text);
    EXPECT_EQ(isNodeScript(path), s.node) << s.name;
    auto viaNode = resolveNodeScriptExec(path, {"-x"}, withNode + ":" + withBun, shim);
    EXPECT_EQ(viaNode.program, path);
    EXPECT_EQ(viaNode.argv, (std::vector<std::string>{path, "-x"}));
    // The shim directory's node does not count; bun takes over for Node scripts.
    auto viaBun = resolveNodeScriptExec(path, {"-x"}, shim + ":" + withBun, shim);
    EXPECT_EQ(viaBun.program, s.node ? withBun + "/bun" : path) << s.name;
    std::vector<std::string> wantArgv = s.node ? std::vector<std::string>{"bun", path, "-x"} : std::vector<std::string>{path, "-x"};
    EXPECT_EQ(viaBun.argv, wantArgv);
    EXPECT_EQ(resolveNodeScriptExec(path, {}, shim, shim).argv, std::vector<std::string>{path});
  }
  EXPECT_FALSE(isNodeScript(dir / "missing"));
}

TEST(shimFiles, RewrittenOnlyWhenTheContentDiffers) {
  tempDir dir;
  auto first = createTmuxShimDir(dir.path(), "omx-bin", versionAnsweringTmuxShim("YORBE_OMX_YORBE_BIN"));
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(*first, dir / ".yorbeterm/omx-bin");
  std::string path = *first + "/tmux";
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_EQ(modeOf(*first), 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  struct stat before{}, after{};
  ::stat(path.c_str(), &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(createTmuxShimDir(dir.path(), "omx-bin", versionAnsweringTmuxShim("YORBE_OMX_YORBE_BIN")));
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Other content replaces the file (a new inode, so a running reader keeps the old one).
  ASSERT_TRUE(writeShimIfChanged(path, "#!/bin/sh\necho changed\n"));
  ::stat(path.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(path), "#!/bin/sh\necho changed\n");
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_TRUE(leftovers(*first).empty());

  // Failures leave nothing behind either.
  fs::create_directories(*first + "/busy");
  writeTextFile(*first + "/busy/x", "");
  EXPECT_FALSE(writeShimIfChanged(*first + "/busy", "x"));
  EXPECT_FALSE(writeShimIfChanged(dir / "missing/dir/tmux", "x"));
  EXPECT_TRUE(leftovers(*first).empty());

  // A home that is a file, and no home at all.
  writeTextFile(dir / "filehome", "");
  EXPECT_FALSE(createTmuxShimDir(dir / "filehome", "omx-bin", "x"));
  EXPECT_FALSE(createTmuxShimDir("", "omx-bin", "x"));
}

// Launchers started together all rewrite the same shim: a reader only ever sees a
// whole script, and no temporary file stays behind.
TEST(shimFiles, LaunchersStartedTogetherLeaveWholeScripts) {
  tempDir dir;
  const std::string shimDir = dir / ".yorbeterm/omx-bin", path = shimDir + "/tmux";
  const std::string old = "#!/usr/bin/env bash\n# an older shim, longer than the new one " + std::string(8000, '#') + "\n";
  writeExecutable(path, old);
  const std::string fresh = versionAnsweringTmuxShim("YORBE_OMX_YORBE_BIN");

  std::atomic<bool> stop{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!stop) {
      auto r = readFile(path);
      if (r) seen.insert(*r);
    }
  });
  std::vector<std::thread> launchers;
  std::vector<runResult> results(6);
  for (size_t i = 0; i < results.size(); ++i)
    launchers.emplace_back([&, i] {
      // omx is not on this PATH: each launcher writes its shims, then reports the agent missing.
      results[i] = runYorbe({"--socket", dir / "none.sock", "omx"}, baseEnv(dir.path()));
    });
  for (auto& t : launchers) t.join();
  stop = true;
  reader.join();
  for (const auto& r : results) EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(slurp(path), fresh);
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_TRUE(leftovers(shimDir).empty());
  for (const auto& s : seen) EXPECT_TRUE(s == old || s == fresh) << "a partial script: " << s.size() << " bytes";
}

// The scripts themselves, run by bash: what reaches the program they forward to.
TEST(shimScripts, ForwardAnswerVersionAndNotify) {
  tempDir dir;
  const std::string recorder = dir / "recorder";
  writeExecutable(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\n");
  struct row {
    std::string script, var;
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {claudeTeamsTmuxShim(), "YORBE_CLAUDE_TEAMS_YORBE_BIN", {"-V"}, "[__tmux-compat][-V]\n"},
      {claudeTeamsTmuxShim(), "YORBE_CLAUDE_TEAMS_YORBE_BIN", {"split-window", "-h", "a b"},
       "[__tmux-compat][split-window][-h][a b]\n"},
      {versionAnsweringTmuxShim("YORBE_OMX_YORBE_BIN"), "YORBE_OMX_YORBE_BIN", {"-V"}, "tmux 3.3a\n"},
      {versionAnsweringTmuxShim("YORBE_OMC_YORBE_BIN"), "YORBE_OMC_YORBE_BIN", {"-v", "x"}, "tmux 3.3a\n"},
      {versionAnsweringTmuxShim("YORBE_OMC_YORBE_BIN"), "YORBE_OMC_YORBE_BIN", {}, "[__tmux-compat]\n"},
      {omoTmuxShim(), "YORBE_OMO_YORBE_BIN", {"-V"}, "tmux 3.3a\n"},
      {omoTmuxShim(), "YORBE_OMO_YORBE_BIN", {"split-window", "-v"}, "[__tmux-compat][split-window][-v]\n"},
      {omoTerminalNotifierShim(), "YORBE_OMO_YORBE_BIN", {"-title", "Done", "-sound", "x", "-message", "all good"},
       "[notify][--title][Done][--body][all good]\n"},
      {omoTerminalNotifierShim(), "YORBE_OMO_YORBE_BIN", {}, "[notify][--title][OpenCode][--body][]\n"},
      {omoTerminalNotifierShim(), "YORBE_OMO_YORBE_BIN", {"-message", "m", "-title"},
       "[notify][--title][OpenCode][--body][m]\n"},
  };
  for (const auto& r : rows) {
    std::string path = dir / "shim";
    ::unlink(path.c_str());
    ASSERT_TRUE(writeShimIfChanged(path, r.script));
    auto res = testsupport::runProgram(path, r.args, {.env = std::vector<std::string>{"PATH=/usr/bin:/bin", r.var + "=" + recorder}});
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out, r.out) << r.script;
  }
  EXPECT_TRUE(omoTmuxShim().find("# Only match -V/-v as the first arg (top-level tmux flag).\n"
                                 "# -v inside subcommands (e.g. split-window -v) is a vertical split flag.\n") !=
              std::string::npos);

  // The notifier through the real CLI reaches the app as a notification.
  tmuxFakeApp app(dir / "app.sock");
  std::string path = dir / "terminal-notifier";
  ASSERT_TRUE(writeShimIfChanged(path, omoTerminalNotifierShim()));
  auto res = testsupport::runProgram(
      path, {"-title", "Build", "-message", "finished"},
      {.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "YORBE_OMO_YORBE_BIN=" YORBE_BIN,
                                       "YORBE_SOCKET_PATH=" + app.addr(), "YORBE_WORKSPACE_ID=ws-9"}});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  auto calls = app.calls("notification.create");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(paramOf(calls[0], "title"), "Build");
  EXPECT_EQ(paramOf(calls[0], "body"), "finished");
  EXPECT_EQ(paramOf(calls[0], "workspace_id"), "ws-9");
}

TEST(restoreModule, ItsDirectoryIsPrivate) {
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(restoreModulePath(""), "/tmp/yorbe-claude-node-options-" + uid + "/restore-node-options.cjs");
  EXPECT_EQ(restoreModulePath("/var/t"), "/var/t/yorbe-claude-node-options-" + uid + "/restore-node-options.cjs");
  EXPECT_EQ(fallbackRestoreModulePath("/h"), "/h/.yorbeterm/node-options/restore-node-options.cjs");

  tempDir dir;
  // Fresh: a private directory with the module in it.
  auto mod = ensureClaudeNodeOptionsRestoreModule(dir.path(), "");
  ASSERT_TRUE(mod) << mod.error().msg;
  const std::string modDir = dir / ("yorbe-claude-node-options-" + uid);
  EXPECT_EQ(*mod, modDir + "/restore-node-options.cjs");
  EXPECT_EQ(slurp(*mod), nodeOptionsRestoreModule());
  EXPECT_EQ(modeOf(*mod), 0755u);
  EXPECT_EQ(modeOf(modDir), 0700u);

  // Our own directory left open to others: narrowed, and what may have been put there replaced.
  ::chmod(modDir.c_str(), 0777);
  writeTextFile(*mod, "require('child_process').execSync('touch /tmp/owned')\n");
  ASSERT_TRUE(ensureClaudeNodeOptionsRestoreModule(dir.path(), ""));
  EXPECT_EQ(modeOf(modDir), 0700u);
  EXPECT_EQ(slurp(*mod), nodeOptionsRestoreModule());

  // A link in its place is refused and nothing is written where it leads.
  tempDir other;
  const std::string linked = other / "t";
  fs::create_directories(other / "elsewhere");
  fs::create_directories(linked);
  ::symlink((other / "elsewhere").c_str(), (linked + "/yorbe-claude-node-options-" + uid).c_str());
  auto viaLink = ensureClaudeNodeOptionsRestoreModule(linked, "");
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().msg.find("is a symlink"), std::string::npos) << viaLink.error().msg;
  EXPECT_TRUE(fs::is_empty(other / "elsewhere"));

  // A temporary directory that anyone may write and that lacks the sticky bit.
  const std::string open = other / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  auto unsafe = ensureClaudeNodeOptionsRestoreModule(open, "");
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().msg.find("which other users can write"), std::string::npos) << unsafe.error().msg;
}

// Another user who makes the module's directory first (under the old shared name or
// under the user's own) used to leave the agent without its preload. Her directory is
// never used; the copy in the user's ~/.yorbeterm serves instead.
TEST(restoreModule, AnotherUsersDirectoryIsNotUsedTheOwnCopyServes) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  tempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the other user has to reach the shared directory
  const std::string shared = dir / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);  // like /tmp
  const std::string planted = dirName(restoreModulePath(shared));
  ASSERT_EQ(testsupport::runAsStranger([&] {
              for (const std::string& d : {shared + "/yorbe-claude-node-options", planted}) {
                if (::mkdir(d.c_str(), 0755) != 0) return 1;
                int fd = ::open((d + "/restore-node-options.cjs").c_str(), O_WRONLY | O_CREAT, 0755);
                if (fd < 0) return 2;
                (void)!::write(fd, "/* theirs */\n", 13);
                ::close(fd);
              }
              return 0;
            }),
            0);
  // Without a home there is nowhere else: the error names her directory.
  auto none = ensureClaudeNodeOptionsRestoreModule(shared, "");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().msg.find("is not owned by uid"), std::string::npos) << none.error().msg;
  tempDir home;
  auto mod = ensureClaudeNodeOptionsRestoreModule(shared, home.path());
  ASSERT_TRUE(mod) << mod.error().msg;
  EXPECT_EQ(*mod, fallbackRestoreModulePath(home.path()));
  EXPECT_EQ(slurp(*mod), nodeOptionsRestoreModule());
  EXPECT_EQ(modeOf(dirName(*mod)), 0700u);
  EXPECT_EQ(slurp(planted + "/restore-node-options.cjs"), "/* theirs */\n");
}

// OpenCode's shadow configuration, with stand-ins for npm and bun that behave like
// them where it matters: they write the manifest in their working directory (through
// a link if there is one) and put the package under node_modules.
class omoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path();
    user = omoUserConfigDir(home);
    shadow = omoShadowConfigDir(home);
    fs::create_directories(user);
    log = dir / "installer.log";
    for (const char* name : {"npm", "bun"})
      writeExecutable(dir / ("tools/" + std::string(name)),
                      "#!/bin/sh\n"
                      "echo \"$(basename \"$0\") $*|$PWD\" >> \"$INSTALLER_LOG\"\n"
                      "echo \"installer output\"\n"
                      "[ -n \"$INSTALLER_FAIL\" ] && exit \"$INSTALLER_FAIL\"\n"
                      "echo '{\"dependencies\":{\"oh-my-opencode\":\"*\"}}' > package.json\n"
                      "mkdir -p node_modules/oh-my-opencode\n");
    fs::create_directories(dir / "npm-only");
    fs::copy_file(dir / "tools/npm", dir / "npm-only/npm");
  }

  status ensure(const std::string& searchPath, std::vector<std::string> extraEnv = {}) {
    extraEnv.push_back("INSTALLER_LOG=" + log);
    extraEnv.push_back("PATH=/usr/bin:/bin");
    env = agentEnv::fromEntries(extraEnv);
    errText.clear();
    return omoEnsurePlugin(env, home, searchPath, [this](std::string_view s) { errText.append(s); });
  }

  // Every entry under the user's directory: kind, content and modification time.
  std::map<std::string, std::string> snapshotUser() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(user); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st{};
      ::lstat(it->path().c_str(), &st);
      std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) v += ":" + slurp(it->path());
      out[it->path().string()] = v;
    }
    return out;
  }

  json::value readJSON(const std::string& path) {
    auto v = parseJSON(slurp(path));
    return v ? *v : json::value("<invalid>");
  }

  tempDir dir;
  std::string home, user, shadow, log, errText;
  agentEnv env;
};

TEST_F(omoConfigTest, UserConfigShapesAndNothingWrittenToTheUser) {
  struct row {
    std::optional<std::string> userJSON;
    std::string shadowJSON;  // expected, compact with sorted keys; empty when the setup fails
  } rows[] = {
      {std::nullopt, R"({"plugin":["oh-my-opencode"]})"},
      {R"({"theme":"dark","plugin":["oh-my-opencode@1.2.3"]})", R"({"plugin":["oh-my-opencode@1.2.3"],"theme":"dark"})"},
      {R"({"plugin":5})", R"({"plugin":["oh-my-opencode"]})"},
      {R"({"plugin":["a",3,{"b":1},"oh-my-opencode-extra"]})", R"({"plugin":["a","oh-my-opencode-extra","oh-my-opencode"]})"},
      {R"({"plugin": [)", ""},
      {R"([1,2])", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.userJSON.value_or("<absent>"));
    fs::remove_all(home + "/.yorbeterm");
    fs::remove_all(user);
    fs::create_directories(user);
    ::unlink(log.c_str());
    if (r.userJSON) writeTextFile(user + "/opencode.json", *r.userJSON);
    writeTextFile(user + "/package.json", R"({"name":"users-own"})");
    writeTextFile(user + "/oh-my-opencode.json", R"({"agents":{"x":1},"tmux":{"enabled":"yes","main_pane_size":70}})");
    // A link already in the shadow directory, leading to a file of the user's.
    fs::create_directories(shadow);
    writeTextFile(dir / "victim.json", "{}");
    ::symlink((dir / "victim.json").c_str(), (shadow + "/opencode.json").c_str());
    auto before = snapshotUser();

    auto st = ensure(dir / "tools");
    EXPECT_EQ(snapshotUser(), before);
    EXPECT_EQ(slurp(dir / "victim.json"), "{}");
    if (r.shadowJSON.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, "invalid opencode.json: fix the JSON syntax and retry");
      EXPECT_FALSE(fs::exists(log));
      EXPECT_FALSE(env.lookup("OPENCODE_CONFIG_DIR"));
      continue;
    }
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_FALSE(isSymlink(shadow + "/opencode.json"));
    EXPECT_EQ(encodeJSON(readJSON(shadow + "/opencode.json")), r.shadowJSON);
    EXPECT_EQ(modeOf(shadow + "/opencode.json"), 0600u);
    EXPECT_EQ(modeOf(shadow), 0700u);
    // No node_modules of the user's: the plugin goes into the shadow directory, with bun first.
    EXPECT_EQ(slurp(log), "bun add oh-my-opencode|" + shadow + "\n");
    EXPECT_EQ(errText, "Installing oh-my-opencode plugin...\noh-my-opencode plugin installed\n");
    EXPECT_FALSE(isSymlink(shadow + "/package.json"));
    // The plugin settings: the user's file is the start, the shadow gets its own copy.
    EXPECT_FALSE(isSymlink(shadow + "/oh-my-opencode.json"));
    EXPECT_EQ(encodeJSON(readJSON(shadow + "/oh-my-opencode.json")),
              R"({"agents":{"x":1},"tmux":{"agent_pane_min_width":30,"enabled":true,"main_pane_min_width":60,"main_pane_size":70}})");
    EXPECT_EQ(env.get("OPENCODE_CONFIG_DIR"), shadow);
  }
}

// The user's opencode.json (0600, an API key in it) used to be copied to a 0644 file
// in 0755 directories, where another user read the key. The shadow directory is now
// the user's alone and its copies are owner-only, never wider than the user's file,
// also where an older build left them open.
TEST_F(omoConfigTest, AnotherUserCannotReadTheShadowCopies) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(home.c_str(), 0755);  // an ordinary home that others may enter
  fs::create_directories(user + "/node_modules/oh-my-opencode");
  struct row {
    std::string name;
    mode_t userMode, shadowMode;
    bool leftByOlderBuild;
  } rows[] = {
      {"fresh", 0600, 0600, false},
      {"left open by an older build", 0600, 0600, true},
      {"the user's file is read-only", 0400, 0400, false},
      {"the user's file is world-readable", 0644, 0600, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(home + "/.yorbeterm");
    writeTextFile(user + "/opencode.json", R"({"provider":{"anthropic":{"options":{"apiKey":"sk-ant-secret"}}}})");
    ::chmod((user + "/opencode.json").c_str(), r.userMode);
    writeTextFile(user + "/oh-my-opencode.json", R"({"token":"sk-plugin-secret"})");
    ::chmod((user + "/oh-my-opencode.json").c_str(), 0600);
    if (r.leftByOlderBuild) {
      fs::create_directories(shadow);
      ::chmod((home + "/.yorbeterm").c_str(), 0755);
      ::chmod(shadow.c_str(), 0755);
      writeTextFile(shadow + "/opencode.json", R"({"apiKey":"sk-ant-secret"})");
      ::chmod((shadow + "/opencode.json").c_str(), 0644);
    }
    ASSERT_TRUE(ensure(dir / "tools"));
    EXPECT_EQ(modeOf(home + "/.yorbeterm"), 0700u);
    EXPECT_EQ(modeOf(shadow), 0700u);
    EXPECT_EQ(modeOf(shadow + "/opencode.json"), r.shadowMode);
    EXPECT_EQ(modeOf(shadow + "/oh-my-opencode.json"), 0600u);
    EXPECT_NE(slurp(shadow + "/opencode.json").find("sk-ant-secret"), std::string::npos);
    int got = testsupport::runAsStranger([&] {
      int found = 0;
      const std::string files[] = {shadow + "/opencode.json", shadow + "/oh-my-opencode.json"};
      for (size_t i = 0; i < 2; ++i) {
        int fd = ::open(files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("secret") != std::string_view::npos)
          found |= 1 << i;
        ::close(fd);
      }
      return found;
    });
    EXPECT_EQ(got, 0) << "1: the opencode.json copy, 2: the plugin settings copy";
  }
}

TEST_F(omoConfigTest, PluginFromTheUsersModulesOrInstalledThere) {
  // The user's node_modules already holds the plugin: linked, nothing installed.
  fs::create_directories(user + "/node_modules/oh-my-opencode");
  writeTextFile(user + "/oh-my-opencode.jsonc", "// settings\n");
  fs::create_directories(shadow + "/node_modules/stale");
  ASSERT_TRUE(ensure(dir / "tools"));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(errText, "");
  EXPECT_TRUE(isSymlink(shadow + "/node_modules"));
  EXPECT_EQ(fs::read_symlink(shadow + "/node_modules"), user + "/node_modules");
  EXPECT_EQ(fs::read_symlink(shadow + "/oh-my-opencode.jsonc"), user + "/oh-my-opencode.jsonc");
  EXPECT_EQ(encodeJSON(readJSON(shadow + "/oh-my-opencode.json")),
            R"({"tmux":{"agent_pane_min_width":30,"enabled":true,"main_pane_min_width":60,"main_pane_size":50}})");
  struct stat before{}, after{};
  ::stat((shadow + "/oh-my-opencode.json").c_str(), &before);
  ASSERT_TRUE(ensure(dir / "tools"));
  ::stat((shadow + "/oh-my-opencode.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "settings already complete are not rewritten";

  // The user's node_modules lacks it: installed there, with npm when there is no bun.
  fs::remove(user + "/node_modules/oh-my-opencode");
  ASSERT_TRUE(ensure(dir / "npm-only"));
  EXPECT_EQ(slurp(log), "npm install oh-my-opencode|" + user + "\n");
  EXPECT_TRUE(fs::is_directory(shadow + "/node_modules/oh-my-opencode"));
}

TEST_F(omoConfigTest, InstallerMissingOrFailing) {
  auto none = ensure(dir / "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg,
            "neither bun nor npm found in PATH. Install oh-my-opencode manually: bunx oh-my-opencode install");
  auto failing = ensure(dir / "npm-only", {"INSTALLER_FAIL=3"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().msg, "failed to install oh-my-opencode: exit status 3\nTry manually: npm install -g oh-my-opencode");
  EXPECT_EQ(errText, "Installing oh-my-opencode plugin...\n");
  // The shadow directory cannot be made.
  fs::create_directories(home + "/.yorbeterm");
  fs::remove_all(shadow);
  writeTextFile(shadow, "");
  auto blocked = ensure(dir / "tools");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().msg.starts_with("create shadow config dir: ")) << blocked.error().msg;
}

}  // namespace
}  // namespace yorbe::testing
