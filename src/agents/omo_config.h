// OpenCode's configuration for `yorbe omo`: a shadow of the user's directory in which
// the oh-my-opencode plugin is listed and its tmux settings are on, so the user's own
// files stay as they are. OPENCODE_CONFIG_DIR points OpenCode at the shadow.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agents/agent_env.h"
#include "common/result.h"

namespace yorbe {

// ~/.config/opencode
std::string omoUserConfigDir(const std::string& home);
// ~/.yorbeterm/omo-config
std::string omoShadowConfigDir(const std::string& home);

// Fills the shadow directory (opencode.json with the plugin, links to the user's
// node_modules and plugin files, the plugin installed with bun or npm when missing,
// the plugin's tmux settings) and sets OPENCODE_CONFIG_DIR in env. Installers found
// along searchPath run with env; progress lines go to errOut, installer output to
// standard error.
status omoEnsurePlugin(agentEnv& env, const std::string& home, std::string_view searchPath,
                       const std::function<void(std::string_view)>& errOut);

}  // namespace yorbe
