// The environment an agent is started with: a copy of this process's variables that
// the launcher edits (the tmux-like variables, the caller handles, NODE_OPTIONS) and
// finally hands to the agent. The process's own environment is never changed, so the
// one helper thread of a launcher can read it safely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/focused_context.h"
#include "common/build_identity.h"

namespace yorbe {

class agentEnv {
 public:
  agentEnv() = default;
  // This process's environment (the first of repeated names wins, as getenv does).
  static agentEnv fromProcess();
  // From "NAME=value" entries.
  static agentEnv fromEntries(const std::vector<std::string>& entries);

  // The value, or nothing when unset.
  std::optional<std::string> lookup(std::string_view name) const;
  // The value, or "" when unset.
  std::string get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);

  // "NAME=value" entries for execve.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The directory TMUX names the socket in: <parent of the shim directory, i.e.
// ~/.yorbeterm>/tmux/<socket name>, a place of the user's own (never the shared /tmp);
// /dev/null/tmux/<socket name> when that path could not be used as it is.
std::string agentTmuxSocketDir(const std::string& shimDir, std::string_view tmuxSocketName);

// Sets what makes an agent believe it runs inside tmux, in this order: the
// own-program variable (selfPath, or "yorbe" when that is empty), PATH with the shim directory first, TMUX and TMUX_PANE, TERM,
// the socket variables and COLORTERM, the caller handles, then every extra entry.
void configureAgentEnvironment(agentEnv& env, const std::string& shimDir, const std::string& socketAddr,
                               const std::optional<focusedContext>& ctx, std::string_view tmuxSocketName,
                               std::string_view ownProgramVar, std::string_view termVar,
                               const std::vector<std::pair<std::string, std::string>>& extra,
                               const std::string& selfPath = selfExecutablePath());

// One word for NODE_OPTIONS: as it is, or in double quotes (with '"' and '\\'
// escaped) when it holds a blank, a quote or a backslash.
std::string nodeOptionsWord(std::string_view word);
// NODE_OPTIONS for the agent: the restore module preloaded (its path quoted when
// needed) and a 4096 MB old space, followed by the user's options without their own
// old-space size.
std::string mergeNodeOptions(std::string_view previous, std::string_view modulePath);
// previous split at white space, without --max-old-space-size (and its value) and
// --max-old-space-size=..., joined by single spaces.
std::string cleanedNodeOptions(std::string_view previous);
// Records the user's NODE_OPTIONS (and whether it was set) for the restore module and
// sets the merged value.
void configureClaudeNodeOptions(agentEnv& env, std::string_view modulePath);

}  // namespace yorbe
