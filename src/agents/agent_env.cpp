#include "agents/agent_env.h"

#include <unistd.h>


#include "tmux/tmux_args.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_store.h"

extern char** environ;

namespace yorbe {

agentEnv agentEnv::fromProcess() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return fromEntries(entries);
}

agentEnv agentEnv::fromEntries(const std::vector<std::string>& entries) {
  agentEnv env;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.vars_.emplace(e.substr(0, eq), e.substr(eq + 1));  // keeps the first
  }
  return env;
}

std::optional<std::string> agentEnv::lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::string agentEnv::get(std::string_view name) const { return lookup(name).value_or(std::string()); }

void agentEnv::set(std::string_view name, std::string_view value) { vars_[std::string(name)] = std::string(value); }

void agentEnv::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> agentEnv::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

std::string agentTmuxSocketDir(const std::string& shimDir, std::string_view tmuxSocketName) {
  // A real tmux started in the agent's tree connects to the socket TMUX names (the
  // text before the first comma) and sends it its environment and its terminal. The
  // shim directory's parent is ~/.yorbeterm, where nobody else can create anything.
  auto slash = shimDir.find_last_of('/');
  std::string base = slash == std::string::npos || slash == 0 ? std::string() : shimDir.substr(0, slash);
  // A comma would cut the socket path short, a relative path would be looked up
  // wherever tmux runs: then a path under which no socket can ever exist.
  if (base.empty() || base.front() != '/' || base.find(',') != std::string::npos) base = "/dev/null";
  return base + "/tmux/" + std::string(tmuxSocketName);
}

void configureAgentEnvironment(agentEnv& env, const std::string& shimDir, const std::string& socketAddr,
                               const std::optional<focusedContext>& ctx, std::string_view tmuxSocketName,
                               std::string_view ownProgramVar, std::string_view termVar,
                               const std::vector<std::pair<std::string, std::string>>& extra,
                               const std::string& selfPath) {
  env.set(ownProgramVar, selfPath.empty() ? "yorbe" : selfPath);
  env.set("PATH", shimDir + ":" + env.get("PATH"));

  std::string socketDir = agentTmuxSocketDir(shimDir, tmuxSocketName);
  if (ctx) {
    // The agent's own pane gets the small number the tmux layer reports for it
    // (kept in the tmux store); the hash id only when the store cannot be written.
    const std::string& pane = ctx->paneId.empty() ? ctx->paneHandle : ctx->paneId;
    long long number = tmuxPaneNumber(tmuxCompatStoreURL(env.get("HOME")), pane, ctx->workspaceId,
                                      tmuxStandInPanePid());
    std::string n = number >= 0 ? std::to_string(number) : tmuxStableNumericId(pane);
    const std::string& window = ctx->windowId.empty() ? ctx->workspaceId : ctx->windowId;
    env.set("TMUX", socketDir + "/" + ctx->workspaceId + "," + window + "," + n);
    env.set("TMUX_PANE", "%" + n);
  } else {
    env.set("TMUX", socketDir + "/default,0,0");
    env.set("TMUX_PANE", "%1");
  }

  std::string term = env.get(termVar);
  env.set("TERM", term.empty() ? "screen-256color" : term);

  env.set("YORBE_SOCKET_PATH", socketAddr);
  env.unset("YORBE_SOCKET");
  env.unset("TERM_PROGRAM");
  if (env.get("COLORTERM").empty()) env.set("COLORTERM", "truecolor");

  if (ctx) {
    env.set("YORBE_WORKSPACE_ID", ctx->workspaceId);
    if (!ctx->surfaceId.empty()) env.set("YORBE_SURFACE_ID", ctx->surfaceId);
  }

  for (const auto& [k, v] : extra) env.set(k, v);
}

std::string cleanedNodeOptions(std::string_view previous) {
  std::vector<std::string> words;
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < previous.size()) {
    while (i < previous.size() && isSpace(previous[i])) ++i;
    size_t start = i;
    while (i < previous.size() && !isSpace(previous[i])) ++i;
    if (i > start) words.emplace_back(previous.substr(start, i - start));
  }
  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w] == "--max-old-space-size") {
      ++w;  // and its value
      continue;
    }
    if (words[w].starts_with("--max-old-space-size=")) continue;
    if (!out.empty()) out += ' ';
    out += words[w];
  }
  return out;
}

std::string nodeOptionsWord(std::string_view word) {
  // Node splits NODE_OPTIONS at blanks only; inside double quotes a blank is kept and
  // a backslash takes the next character as it is.
  if (word.find_first_of(" \"\\") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string mergeNodeOptions(std::string_view previous, std::string_view modulePath) {
  // Unquoted, a blank in the path (a TMPDIR such as "/tmp/my dir") would end the
  // option early and preload whatever file sits at the shorter path.
  std::string out = "--require=" + nodeOptionsWord(modulePath) + " --max-old-space-size=4096";
  std::string rest = cleanedNodeOptions(previous);
  if (!rest.empty()) out += " " + rest;
  return out;
}

void configureClaudeNodeOptions(agentEnv& env, std::string_view modulePath) {
  auto previous = env.lookup("NODE_OPTIONS");
  if (previous) {
    env.set("YORBE_ORIGINAL_NODE_OPTIONS_PRESENT", "1");
    env.set("YORBE_ORIGINAL_NODE_OPTIONS", *previous);
  } else {
    env.set("YORBE_ORIGINAL_NODE_OPTIONS_PRESENT", "0");
    env.unset("YORBE_ORIGINAL_NODE_OPTIONS");
  }
  env.set("NODE_OPTIONS", mergeNodeOptions(previous.value_or(std::string()), modulePath));
}

}  // namespace yorbe
