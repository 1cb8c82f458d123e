/*
 * Starts one of four agents by turning this process into it. A constant launcherProfile supplies
 * the names; a run function copies the environment, writes the shim directory, finds the agent on
 * the user's PATH, lets configure edit the copy and ends in execAgent. The order matters: the
 * agent is looked up before configure puts the shim directory first in PATH, and changes to
 * NODE_OPTIONS or the port go into the same copy afterwards. runNodeAgent serves omx and omc,
 * while claude-teams and omo have sequences of their own.
 */
#include "agents/agent_launch.h"

#include <unistd.h>

#include <cerrno>

#include "agents/agent_env.h"
#include "agents/agent_exec.h"
#include "agents/agent_shims.h"
#include "agents/focused_context.h"
#include "agents/omo_config.h"
#include "common/home_dir.h"

namespace yorbe {

namespace {

// One launcher's fixed facts.
struct launcherProfile {
  std::string_view command;        // "omx"
  std::string_view shimDirName;    // under ~/.yorbeterm
  std::string_view agent;          // the program started
  // Last directory in the path TMUX names, as in ~/.yorbeterm/tmux/yorbe-omx.
  std::string_view tmuxSocketName;
  // Variable that holds the path of yorbe; the shim script reads it to know what to run, so both
  // sides must use the same name.
  std::string_view ownProgramVar;
  // Variable whose value becomes the agent's TERM; when it is empty, TERM is "screen-256color".
  std::string_view termVar;
};

constexpr launcherProfile kClaudeTeams{"claude-teams", "claude-teams-bin", "claude", "yorbe-claude-teams",
                                       "YORBE_CLAUDE_TEAMS_YORBE_BIN", "YORBE_CLAUDE_TEAMS_TERM"};
constexpr launcherProfile kOMO{"omo", "omo-bin", "opencode", "yorbe-omo", "YORBE_OMO_YORBE_BIN", "YORBE_OMO_TERM"};
constexpr launcherProfile kOMX{"omx", "omx-bin", "omx", "yorbe-omx", "YORBE_OMX_YORBE_BIN", "YORBE_OMX_TERM"};
constexpr launcherProfile kOMC{"omc", "omc-bin", "omc", "yorbe-omc", "YORBE_OMC_YORBE_BIN", "YORBE_OMC_TERM"};

std::string prefix(const launcherProfile& p) { return "yorbe " + std::string(p.command) + ": "; }

// An empty HOME is treated like an unset one, and the password database answers instead.
std::string homeOf(const agentEnv& env) {
  std::string home = env.get("HOME");
  return home.empty() ? passwdHomeDir() : home;
}

// Replaces the process; returns only with the reason it could not.
error execAgent(const execPlan& plan, const agentEnv& env) {
  // envp points into these strings, so they have to stay alive and unchanged until execve.
  std::vector<std::string> envStrings = env.entries();
  std::vector<char*> argv, envp;
  // execve takes non-const pointers but does not write through them, which makes the cast
  // acceptable.
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(plan.program.c_str(), argv.data(), envp.data());
  // errno is saved first, before another call can overwrite it.
  int e = errno;
  return error(errnoText(e), e);
}

int failExec(const launcherProfile& p, const error& e) {
  printErr(prefix(p) + "exec failed: " + e.msg + "\n");
  return 1;
}

// Asks the app for its focused pane, waiting no longer than kFocusedContextLimit. Without an
// answer ctx is empty, and the agent gets the fixed values "default,0,0" and "%1" in place of a
// real pane. The extra entries are set last, so they win over everything before them.
void configure(const launcherProfile& p, agentEnv& env, const std::string& shimDir, const std::string& socketAddr,
               const rpcContext& rpc, const std::vector<std::pair<std::string, std::string>>& extra) {
  auto ctx = getFocusedContextWithTimeout(rpc, kFocusedContextLimit);
  configureAgentEnvironment(env, shimDir, socketAddr, ctx, p.tmuxSocketName, p.ownProgramVar, p.termVar, extra);
}

bool hasOption(const std::vector<std::string>& args, std::string_view option) {
  // The "=" keeps longer names apart: for "--port" both "--port" and "--port=80" match,
  // "--portable" does not.
  std::string withValue = std::string(option) + "=";
  for (const auto& a : args)
    if (a == option || a.starts_with(withValue)) return true;
  return false;
}

// omx and omc differ only in the restore module of omc.
int runNodeAgent(const launcherProfile& p, std::string_view installHint, bool restoreNodeOptions,
                 const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh) {
  rpcContext rpc{socketAddr, refresh};
  agentEnv env = agentEnv::fromProcess();
  // The script is built around p.ownProgramVar, the same variable configure sets below.
  auto shimDir = createTmuxShimDir(homeOf(env), p.shimDirName, versionAnsweringTmuxShim(p.ownProgramVar));
  if (!shimDir) {
    printErr(prefix(p) + "failed to create shim directory: " + shimDir.error().msg + "\n");
    return 1;
  }
  // The shim directory is skipped because PATH may already hold it, for example when a launcher is
  // run from inside an agent.
  std::string agent = findExecutableInPath(p.agent, env.get("PATH"), *shimDir);
  if (agent.empty()) {
    printErr(prefix(p) + std::string(p.agent) + " not found in PATH\nInstall it first:\n  " +
             std::string(installHint) + "\n");
    return 1;
  }
  configure(p, env, *shimDir, socketAddr, rpc, {});
  if (restoreNodeOptions) {
    // Without the module NODE_OPTIONS stays as the user had it, and the agent is started all the
    // same after a warning.
    auto module = ensureClaudeNodeOptionsRestoreModule(env.get("TMPDIR"), homeOf(env));
    if (!module)
      printErr(prefix(p) + "warning: failed to create NODE_OPTIONS restore module: " + module.error().msg + "\n");
    else
      configureClaudeNodeOptions(env, *module);
  }
  // PATH now begins with the shim directory, so it is passed as the one to skip when node and bun
  // are searched for. failExec is reached only when execve has failed.
  return failExec(p, execAgent(resolveNodeScriptExec(agent, words, env.get("PATH"), *shimDir), env));
}

}  // namespace

std::vector<std::string> withTeammateMode(const std::vector<std::string>& args) {
  // A mode the user chose leaves the words untouched; otherwise {"-c"} becomes {"--teammate-mode",
  // "auto", "-c"}.
  if (hasOption(args, "--teammate-mode")) return args;
  std::vector<std::string> out{"--teammate-mode", "auto"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> withOpenCodePort(const std::vector<std::string>& args, const std::string& port) {
  if (hasOption(args, "--port")) return args;
  std::vector<std::string> out{"--port", port};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int runClaudeTeamsRelay(const std::string& socketAddr, const std::vector<std::string>& words,
                        const addrRefresher& refresh) {
  const auto& p = kClaudeTeams;
  rpcContext rpc{socketAddr, refresh};
  agentEnv env = agentEnv::fromProcess();
  auto shimDir = createTmuxShimDir(homeOf(env), p.shimDirName, claudeTeamsTmuxShim());
  if (!shimDir) {
    printErr(prefix(p) + "failed to create shim directory: " + shimDir.error().msg + "\n");
    return 1;
  }
  std::string claude = findExecutableInPath(p.agent, env.get("PATH"), *shimDir);
  // As an extra entry this overrides a value inherited from the user's environment.
  configure(p, env, *shimDir, socketAddr, rpc, {{"CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS", "1"}});
  // Failures here only leave NODE_OPTIONS as the user had it.
  if (auto module = ensureClaudeNodeOptionsRestoreModule(env.get("TMPDIR"), homeOf(env)))
    configureClaudeNodeOptions(env, *module);
  std::vector<std::string> args = withTeammateMode(words);
  if (claude.empty()) {
    printErr(prefix(p) + "claude not found in PATH\n");
    return 1;
  }
  // claude is executed directly, without the check for a Node script and the detour through bun
  // that the other launchers have.
  execPlan plan{claude, {claude}};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  return failExec(p, execAgent(plan, env));
}

int runOMORelay(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh) {
  const auto& p = kOMO;
  rpcContext rpc{socketAddr, refresh};
  agentEnv env = agentEnv::fromProcess();
  std::string home = homeOf(env);
  auto shimDir = createOMOShimDir(home);
  if (!shimDir) {
    printErr(prefix(p) + "failed to create shim directory: " + shimDir.error().msg + "\n");
    return 1;
  }
  std::string opencode = findExecutableInPath(p.agent, env.get("PATH"), *shimDir);
  if (opencode.empty()) {
    printErr(prefix(p) +
             "opencode not found in PATH\nInstall it first:\n  npm install -g opencode-ai\n  # or\n  bun install -g "
             "opencode-ai\n");
    return 1;
  }
  // Runs before configure, so the plugin setup still gets the user's own PATH. Unlike a missing
  // restore module, a failure here ends the launch.
  if (auto r = omoEnsurePlugin(env, home, env.get("PATH"), printErr); !r) {
    printErr(prefix(p) + "plugin setup: " + r.error().msg + "\n");
    return 1;
  }
  configure(p, env, *shimDir, socketAddr, rpc, {});
  // Unset and empty both become 4096. A port the user exported is kept and turns into the --port
  // argument, unless the words already hold one.
  if (env.get("OPENCODE_PORT").empty()) env.set("OPENCODE_PORT", "4096");
  std::vector<std::string> args = withOpenCodePort(words, env.get("OPENCODE_PORT"));
  return failExec(p, execAgent(resolveNodeScriptExec(opencode, args, env.get("PATH"), *shimDir), env));
}

int runOMXRelay(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh) {
  return runNodeAgent(kOMX, "npm install -g oh-my-codex", false, socketAddr, words, refresh);
}

int runOMCRelay(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh) {
  return runNodeAgent(kOMC, "npm install -g oh-my-claude-sisyphus", true, socketAddr, words, refresh);
}

int runClaudeTeamsFamily(const cliInvocation& inv) { return runClaudeTeamsRelay(inv.socketAddr, inv.words, inv.refresh); }
int runOMOFamily(const cliInvocation& inv) { return runOMORelay(inv.socketAddr, inv.words, inv.refresh); }
int runOMXFamily(const cliInvocation& inv) { return runOMXRelay(inv.socketAddr, inv.words, inv.refresh); }
int runOMCFamily(const cliInvocation& inv) { return runOMCRelay(inv.socketAddr, inv.words, inv.refresh); }

}  // namespace yorbe
