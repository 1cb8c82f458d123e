// The format variables of one workspace, pane and surface, filled from the app and
// from what the store keeps for them, the rendering of formats against them, and the
// paths that pane_current_path shows.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_format.h"
#include "tmux/tmux_runtime.h"

namespace yorbe {

// The variables a format reads; null means all of them. The context asks the app
// only for what the needed variables come from.
using tmuxFormatNeeds = std::set<std::string>;

result<tmuxFormatVars> tmuxFormatContext(const tmuxRuntime& rt, std::string_view workspaceTarget,
                                         std::string_view paneTarget, std::string_view surfaceTarget,
                                         const tmuxFormatNeeds* needs = nullptr);

// Adds pane_active, sizes and offsets in cells from a pane object of pane.list and
// that result's container_frame (may be null).
void tmuxEnrichContextWithGeometry(tmuxFormatVars& context, const json::object& pane,
                                   const json::object* containerFrame);

// Whether any of the names is needed (always true without needs).
bool tmuxNeedsAny(const tmuxFormatNeeds* needs, std::initializer_list<std::string_view> names);

// Renders a format: the context's variables, then options (user options of the
// context's pane, window and session, then global ones, then tmux's defaults). An
// empty format gives the fallback; a rendering is never trimmed.
std::string tmuxRenderWith(const tmuxRuntime& rt, std::string_view format, const tmuxFormatVars& context,
                           std::string_view fallback);

// The value tmux shows for an option in the scope of a pane and workspace (either
// may be ""), or nothing when it is unset and has no default.
std::optional<std::string> tmuxOptionValue(const tmuxRuntime& rt, std::string_view name, const std::string& paneId,
                                           const std::string& workspaceId);
// tmux 3.3a's default value of an option that agents read, or nothing.
std::optional<std::string> tmuxOptionDefault(std::string_view name, const tmuxRuntime& rt);

// How tmux shows a pane's start command in #{pane_start_command}.
std::string tmuxQuotedStartCommand(std::string_view command);

// An absolute, lexically clean path: "~" and "~/" expand to the home, a relative
// path is taken from the working directory; "" for a blank path or when neither helps.
std::string tmuxNormalizePath(std::string_view path, const tmuxEnv& env);
// The first directory member of an app object that normalizes to a path, else the
// cwd of its resume_binding, else "".
std::string tmuxPathFromObject(const json::object& o, const tmuxEnv& env);
// PWD, else the working directory, else the home, else "/".
std::string tmuxFallbackCurrentPath(const tmuxEnv& env);

}  // namespace yorbe
