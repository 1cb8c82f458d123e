// The launchers as processes, ending in the real agents from npm (tests/agents-npm),
// against the fake app. Each run is traced at every execve, so the test sees that
// the launcher's own process became the agent and with exactly which argument vector
// and environment.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../tmux/tmux_fake_app.h"
#include "exec_tracer.h"
#include "support/process.h"
#include "agents/agent_shims.h"
#include "support/stranger.h"
#include "tmux/tmux_args.h"

namespace yorbe::testing {
namespace {

const std::string kAgentsBin = YORBE_SOURCE_DIR "/tests/agents-npm/node_modules/.bin";
const std::string kAgentsModules = YORBE_SOURCE_DIR "/tests/agents-npm/node_modules";

bool agentsInstalled() {
  for (const char* a : {"claude", "opencode", "omx", "omc"})
    if (::access((kAgentsBin + "/" + a).c_str(), X_OK) != 0) return false;
  return true;
}

#define REQUIRE_AGENTS()                                                                                     \
  if (!agentsInstalled())                                                                                    \
  GTEST_SKIP() << "the coding agents are not installed in tests/agents-npm/node_modules (scripts/install-deps " \
                  "installs them unless given --no-agents)"

std::string slurpFile(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "<unreadable>";
}

std::string canonical(const std::string& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c.string();
}

class agentLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<tmuxFakeApp>(dir / "app.sock");
    ws = app->addWorkspace("lead");
    std::tie(pane, surface) = app->firstPaneSurface(ws);
    tmp = dir / "tmp";
    fs::create_directories(tmp);
    app->setIdentify(json::object{{"focused", json::object{{"workspace_id", ws},
                                                           {"workspace_ref", "workspace:1"},
                                                           {"pane_id", pane},
                                                           {"pane_ref", "pane:1"},
                                                           {"pane_uuid", pane},
                                                           {"surface_id", surface},
                                                           {"surface_ref", "surface:1"}}}});
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}, const std::string& path = "") {
    std::vector<std::string> e{"HOME=" + dir.path(), "TMPDIR=" + tmp, "LANG=C",
                               "PATH=" + (path.empty() ? kAgentsBin + ":/usr/bin:/bin" : path),
                               "YORBE_SOCKET_PATH=" + app->addr()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  tracedRun launch(const std::vector<std::string>& words, const std::vector<std::string>& e) {
    std::vector<std::string> argv{"yorbe"};
    argv.insert(argv.end(), words.begin(), words.end());
    return runTraced(YORBE_BIN, argv, e);
  }
  // The shim directory's tmux run with the agent's environment.
  testsupport::runResult shimTmux(const execImage& agent, const std::string& shimDir,
                                  const std::vector<std::string>& args) {
    return testsupport::runProgram(shimDir + "/tmux", args, {.env = agent.env});
  }
  std::string restoreModule() const {
    return tmp + "/yorbe-claude-node-options-" + std::to_string(::geteuid()) + "/restore-node-options.cjs";
  }

  tempDir dir;
  std::unique_ptr<tmuxFakeApp> app;
  std::string ws, pane, surface, tmp;
};

TEST_F(agentLaunchTest, EachLauncherBecomesTheRealAgent) {
  REQUIRE_AGENTS();
  // omo finds the plugin in the user's OpenCode directory, so nothing is installed.
  fs::create_directories(dir / ".config/opencode");
  fs::create_directory_symlink(kAgentsModules, dir / ".config/opencode/node_modules");

  struct row {
    std::string command, agent;
    std::vector<std::string> args;  // what the agent receives after its path
    std::string version;
    bool nodeScript, nodeOptions;
    std::vector<std::pair<std::string, std::string>> extraVars;
  } rows[] = {
      {"claude-teams", "claude", {"--teammate-mode", "auto", "--version"}, "2.1.347 (Claude Code)", false, true,
       {{"CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS", "1"}}},
      {"omo", "opencode", {"--port", "4096", "--version"}, "1.19.5", false, false,
       {{"OPENCODE_PORT", "4096"}, {"OPENCODE_CONFIG_DIR", dir / ".yorbeterm/omo-config"}}},
      {"omx", "omx", {"--version"}, "oh-my-codex v0.21.6", true, false, {}},
      {"omc", "omc", {"--version"}, "5.5.0", true, true, {}},
  };
  // The agent's own pane is the first the tmux store numbers.
  const std::string paneNumber = "0";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    auto run = launch({r.command, "--version"}, env());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(r.version), std::string::npos) << run.out;
    // Every image below was exec'd by the one traced process: the launcher replaced itself.
    ASSERT_GE(run.images.size(), 2u);
    EXPECT_EQ(run.images[0].exe, canonical(YORBED_BIN));
    const execImage& agent = run.images[1];
    const std::string agentPath = kAgentsBin + "/" + r.agent;
    std::vector<std::string> argv;
    if (r.nodeScript) {
      // The kernel ran the script's interpreter line; the script path is what we exec'd.
      argv = {"/usr/bin/env", "node", agentPath};
      ASSERT_GE(run.images.size(), 3u);
      EXPECT_EQ(run.images[2].exe, canonical("/usr/bin/node"));
    } else {
      argv = {agentPath};
      EXPECT_EQ(agent.exe, canonical(agentPath));
    }
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(agent.argv, argv);

    const std::string shimDir = dir / (".yorbeterm/" + r.command + "-bin");
    EXPECT_EQ(agent.var("PATH"), shimDir + ":" + kAgentsBin + ":/usr/bin:/bin");
    EXPECT_EQ(agent.var("TMUX"), dir / (".yorbeterm/tmux/yorbe-" + r.command + "/" + ws + "," + ws + "," + paneNumber));
    EXPECT_EQ(agent.var("TMUX_PANE"), "%" + paneNumber);
    EXPECT_EQ(agent.var("TERM"), "screen-256color");
    EXPECT_EQ(agent.var("COLORTERM"), "truecolor");
    EXPECT_EQ(agent.var("YORBE_SOCKET_PATH"), app->addr());
    EXPECT_EQ(agent.var("YORBE_WORKSPACE_ID"), ws);
    EXPECT_EQ(agent.var("YORBE_SURFACE_ID"), surface);
    std::string ownVar = r.command == "claude-teams" ? "YORBE_CLAUDE_TEAMS_YORBE_BIN"
                                                     : "YORBE_" + std::string(r.command == "omo" ? "OMO" : r.command == "omx" ? "OMX" : "OMC") + "_YORBE_BIN";
    EXPECT_EQ(agent.var(ownVar), canonical(YORBED_BIN));
    for (const auto& [k, v] : r.extraVars) EXPECT_EQ(agent.var(k), v) << k;
    if (r.nodeOptions) {
      EXPECT_EQ(agent.var("NODE_OPTIONS"), "--require=" + restoreModule() + " --max-old-space-size=4096");
      EXPECT_EQ(agent.var("YORBE_ORIGINAL_NODE_OPTIONS_PRESENT"), "0");
    } else {
      EXPECT_FALSE(agent.has("NODE_OPTIONS"));
      EXPECT_FALSE(agent.has("YORBE_ORIGINAL_NODE_OPTIONS_PRESENT"));
    }

    // The agent's tmux: its version, and the pane it calls its own is the one in TMUX_PANE.
    auto version = shimTmux(agent, shimDir, {"-V"});
    EXPECT_EQ(version.out, "tmux 3.3a\n") << version.err;
    auto self = shimTmux(agent, shimDir, {"display-message", "-p", "#{pane_id}"});
    EXPECT_EQ(self.exitCode, 0) << self.err;
    EXPECT_EQ(self.out, agent.var("TMUX_PANE") + "\n");
  }
}

TEST_F(agentLaunchTest, FocusedPaneReportedByRefs) {
  REQUIRE_AGENTS();
  // Only refs: the launcher asks the app for the pane's id, as the tmux layer does.
  app->setIdentify(json::object{{"focused", json::object{{"workspace_ref", "workspace:1"},
                                                         {"pane_ref", "pane:1"},
                                                         {"surface_ref", "surface:1"}}}});
  auto run = launch({"omx", "--version"}, env({"YORBE_OMX_TERM=xterm-256color"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_GE(run.images.size(), 2u);
  const execImage& agent = run.images[1];
  EXPECT_EQ(agent.var("TMUX_PANE"), "%0");
  EXPECT_EQ(agent.var("TMUX"), dir / ".yorbeterm/tmux/yorbe-omx/workspace:1,workspace:1,0");
  EXPECT_EQ(agent.var("YORBE_WORKSPACE_ID"), "workspace:1");
  EXPECT_EQ(agent.var("YORBE_SURFACE_ID"), "surface:1");
  EXPECT_EQ(agent.var("TERM"), "xterm-256color");
  auto self = shimTmux(agent, dir / ".yorbeterm/omx-bin", {"display-message", "-p", "#{pane_id}"});
  EXPECT_EQ(self.exitCode, 0) << self.err;
  EXPECT_EQ(self.out, agent.var("TMUX_PANE") + "\n");
}

TEST_F(agentLaunchTest, AnAppThatIsGoneOrSilentStillGetsTheAgentStarted) {
  REQUIRE_AGENTS();
  auto silent = fakeApp::onUnix(dir / "silent.sock");
  silent->setScript(holdOpen);
  struct row {
    std::string name, addr;
  } rows[] = {{"nobody listening", dir / "gone.sock"}, {"never answers", silent->addr()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = env({"YORBE_SOCKET_PATH=" + r.addr});
    e.erase(std::find(e.begin(), e.end(), "YORBE_SOCKET_PATH=" + app->addr()));
    auto run = launch({"claude-teams", "--version"}, e);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_GE(run.images.size(), 2u);
    const execImage& agent = run.images[1];
    EXPECT_EQ(agent.var("TMUX_PANE"), "%1");
    EXPECT_EQ(agent.var("TMUX"), dir / ".yorbeterm/tmux/yorbe-claude-teams/default,0,0");
    EXPECT_FALSE(agent.has("YORBE_WORKSPACE_ID"));
    EXPECT_FALSE(agent.has("YORBE_SURFACE_ID"));
    // The identify request alone would wait 15 s for an answer; the launcher gives it 5.
    EXPECT_LT(run.lastExecAfter, std::chrono::seconds(14));
  }
}

TEST_F(agentLaunchTest, AgentMissingOrNotRunnable) {
  // Needs no agent: they are all missing from this PATH.
  struct row {
    std::string command, err;
  } rows[] = {
      {"claude-teams", "yorbe claude-teams: claude not found in PATH\n"},
      {"omo",
       "yorbe omo: opencode not found in PATH\nInstall it first:\n  npm install -g opencode-ai\n  # or\n  bun install -g "
       "opencode-ai\n"},
      {"omx", "yorbe omx: omx not found in PATH\nInstall it first:\n  npm install -g oh-my-codex\n"},
      {"omc", "yorbe omc: omc not found in PATH\nInstall it first:\n  npm install -g oh-my-claude-sisyphus\n"},
  };
  for (const auto& r : rows) {
    // An agent found only in the shim directory does not count.
    const std::string shimDir = dir / (".yorbeterm/" + r.command + "-bin");
    std::string agent = r.command == "claude-teams" ? "claude" : r.command == "omo" ? "opencode" : r.command;
    writeTextFile(shimDir + "/" + agent, "#!/bin/sh\necho from the shim directory\n");
    ::chmod((shimDir + "/" + agent).c_str(), 0755);
    auto res = runYorbe({r.command, "-x"}, env({}, shimDir + ":/usr/bin:/bin"));
    EXPECT_EQ(res.code, 1) << r.command;
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.out, "");
  }
  // Found but not a program the system can run.
  fs::create_directories(dir / "bad");
  writeTextFile(dir / "bad/omx", "\x01\x02 not a program\n");
  ::chmod((dir / "bad/omx").c_str(), 0755);
  auto bad = runYorbe({"omx"}, env({}, dir / "bad" + ":/usr/bin:/bin"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "yorbe omx: exec failed: exec format error\n");
  // No way to make the shim directory.
  fs::remove_all(dir / ".yorbeterm/omc-bin");
  writeTextFile(dir / ".yorbeterm/omc-bin", "a file in the way");
  auto blocked = runYorbe({"omc"}, env({}, "/usr/bin:/bin"));
  EXPECT_EQ(blocked.code, 1);
  EXPECT_TRUE(blocked.err.starts_with("yorbe omc: failed to create shim directory: ")) << blocked.err;
}

// The restore module running in the real omc: the agent itself has the launcher's
// NODE_OPTIONS (its module preloaded, a 4096 MB old space), and a process it starts
// sees the user's NODE_OPTIONS as they were (set, empty or unset). A `node` first on
// PATH (the one the agent's #!/usr/bin/env node finds) adds a probe module that, as
// the agent exits, records its state and starts a small node child.
TEST_F(agentLaunchTest, NodeAgentsChildrenGetTheUsersNodeOptionsBack) {
  REQUIRE_AGENTS();
  const std::string probe = dir / "probe.cjs", dump = dir / "dump.json", wrap = dir / "wrap";
  writeTextFile(probe, R"JS('use strict';
const fs = require('fs');
const v8 = require('v8');
const { spawnSync } = require('child_process');
const heapMB = () => Math.round(v8.getHeapStatistics().heap_size_limit / 1048576);
process.on('exit', () => {
  const child = spawnSync(process.execPath, ['-e', `
    process.stdout.write(JSON.stringify({
      nodeOptions: process.env.NODE_OPTIONS === undefined ? null : process.env.NODE_OPTIONS,
      heapMB: Math.round(require('v8').getHeapStatistics().heap_size_limit / 1048576),
      saved: Object.keys(process.env).filter((k) => k.startsWith('YORBE_ORIGINAL')),
    }))`], { encoding: 'utf8' });
  fs.writeFileSync(process.env.PROBE_DUMP, JSON.stringify({
    pid: process.pid,
    restoreLoaded: Object.keys(require.cache).some((k) => k.endsWith('/restore-node-options.cjs')),
    nodeOptions: process.env.NODE_OPTIONS === undefined ? null : process.env.NODE_OPTIONS,
    saved: Object.keys(process.env).filter((k) => k.startsWith('YORBE_ORIGINAL')),
    heapMB: heapMB(),
    child: JSON.parse(child.stdout || 'null'),
  }));
});
)JS");
  writeTextFile(wrap + "/node", "#!/bin/sh\nexec /usr/bin/node --require \"$PROBE_MODULE\" \"$@\"\n");
  ::chmod((wrap + "/node").c_str(), 0755);

  struct row {
    std::string name;
    std::optional<std::string> userOptions;
  } rows[] = {
      {"set", "--max-old-space-size=160 --no-deprecation"},
      {"empty", ""},
      {"unset", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(dump.c_str());
    std::vector<std::string> extra{"PROBE_MODULE=" + probe, "PROBE_DUMP=" + dump};
    if (r.userOptions) extra.push_back("NODE_OPTIONS=" + *r.userOptions);
    auto run = launch({"omc", "--version"}, env(extra, wrap + ":" + kAgentsBin + ":/usr/bin:/bin"));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "5.5.0\n");
    ASSERT_GE(run.images.size(), 2u);
    EXPECT_EQ(run.images[1].var("NODE_OPTIONS"),
              "--require=" + restoreModule() + " --max-old-space-size=4096" +
                  (r.name == "set" ? " --no-deprecation" : ""));

    auto v = parseJSON(slurpFile(dump));
    ASSERT_TRUE(v && v->is_object()) << slurpFile(dump);
    const auto& d = v->get_object();
    EXPECT_EQ(jsonIntegral(d.at("pid")).value_or(-1), run.pid) << "the agent runs in the launcher's process";
    EXPECT_TRUE(d.at("restoreLoaded").as_bool());
    EXPECT_GE(jsonIntegral(d.at("heapMB")).value_or(0), 4096);
    json::value want = r.userOptions ? json::value(*r.userOptions) : json::value(nullptr);
    EXPECT_EQ(d.at("nodeOptions"), want);
    EXPECT_TRUE(d.at("saved").as_array().empty());
    ASSERT_TRUE(d.at("child").is_object());
    const auto& child = d.at("child").as_object();
    EXPECT_EQ(child.at("nodeOptions"), want);
    EXPECT_TRUE(child.at("saved").as_array().empty());
    if (r.name == "set") {
      EXPECT_LT(jsonIntegral(child.at("heapMB")).value_or(0), 1024);
    }
  }

  // claude is a native program that does not read --require; it runs with the rewritten value all the same.
  auto claude = launch({"claude-teams", "--version"}, env({"NODE_OPTIONS=--max-old-space-size=160 --no-deprecation"}));
  EXPECT_EQ(claude.exitCode, 0) << claude.err;
  EXPECT_EQ(claude.out, "2.1.347 (Claude Code)\n");
  ASSERT_GE(claude.images.size(), 2u);
  EXPECT_EQ(claude.images[1].var("NODE_OPTIONS"),
            "--require=" + restoreModule() + " --max-old-space-size=4096 --no-deprecation");
  EXPECT_EQ(claude.images[1].var("YORBE_ORIGINAL_NODE_OPTIONS"), "--max-old-space-size=160 --no-deprecation");
}

// Another user who takes the module's directory in the shared TMPDIR first used to
// leave claude-teams without its preload (silently) and omc with a warning. Her
// directory is never used; the copy in the user's ~/.yorbeterm is preloaded instead.
TEST_F(agentLaunchTest, RestoreModuleDirectoryOfAnotherUserIsNotUsed) {
  REQUIRE_AGENTS();
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(tmp.c_str(), 01777);
  const std::string planted = tmp + "/yorbe-claude-node-options-" + std::to_string(::geteuid());
  ASSERT_EQ(testsupport::runAsStranger([&] { return ::mkdir(planted.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  const std::string own = dir / ".yorbeterm/node-options/restore-node-options.cjs";
  for (const std::string command : {"omc", "claude-teams"}) {
    SCOPED_TRACE(command);
    auto run = launch({command, "--version"}, env({"NODE_OPTIONS=--no-deprecation"}));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, command == "omc" ? "5.5.0\n" : "2.1.347 (Claude Code)\n");
    EXPECT_EQ(run.err, "");
    ASSERT_GE(run.images.size(), 2u);
    EXPECT_EQ(run.images[1].var("NODE_OPTIONS"), "--require=" + own + " --max-old-space-size=4096 --no-deprecation");
    EXPECT_EQ(slurpFile(own), nodeOptionsRestoreModule());
  }
  EXPECT_TRUE(fs::is_empty(planted));
}

// omo with no plugin at hand: it is installed through the npm first on PATH (a
// stand-in here, so no registry is needed), then the real opencode starts.
TEST_F(agentLaunchTest, OpenCodeWithThePluginInstalledFirst) {
  REQUIRE_AGENTS();
  const std::string tools = dir / "tools";
  writeTextFile(tools + "/npm",
                "#!/bin/sh\n"
                "echo \"npm $*|$PWD\" >> \"$INSTALL_LOG\"\n"
                "mkdir -p node_modules/oh-my-opencode\n");
  ::chmod((tools + "/npm").c_str(), 0755);
  const std::string log = dir / "install.log";
  const std::string path = tools + ":" + kAgentsBin + ":/usr/bin:/bin";
  struct row {
    std::vector<std::string> args, extraEnv, agentArgs;
    std::string port;
  } rows[] = {
      {{"--version"}, {}, {"--port", "4096", "--version"}, "4096"},
      {{"--port=5000", "--version"}, {}, {"--port=5000", "--version"}, "4096"},
      {{"--version"}, {"OPENCODE_PORT=7000"}, {"--port", "7000", "--version"}, "7000"},
  };
  bool first = true;
  for (const auto& r : rows) {
    auto e = env(r.extraEnv, path);
    e.push_back("INSTALL_LOG=" + log);
    e.push_back("XDG_CONFIG_HOME=" + dir / "xdg");  // opencode's own files go there
    std::vector<std::string> words{"omo"};
    words.insert(words.end(), r.args.begin(), r.args.end());
    auto run = launch(words, e);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "1.19.5\n");
    if (first) {
      EXPECT_EQ(run.err, "Installing oh-my-opencode plugin...\noh-my-opencode plugin installed\n");
      EXPECT_EQ(slurpFile(log), "npm install oh-my-opencode|" + dir.path() + "/.yorbeterm/omo-config\n");
    } else {
      EXPECT_EQ(run.err, "") << "installed once";
    }
    first = false;
    ASSERT_GE(run.images.size(), 2u);
    std::vector<std::string> argv{kAgentsBin + "/opencode"};
    argv.insert(argv.end(), r.agentArgs.begin(), r.agentArgs.end());
    EXPECT_EQ(run.images[1].argv, argv);
    EXPECT_EQ(run.images[1].var("OPENCODE_PORT"), r.port);
    EXPECT_EQ(run.images[1].var("OPENCODE_CONFIG_DIR"), dir / ".yorbeterm/omo-config");
  }
  EXPECT_FALSE(fs::exists(dir / ".config/opencode")) << "the user's directory is left alone";
}

}  // namespace
}  // namespace yorbe::testing
