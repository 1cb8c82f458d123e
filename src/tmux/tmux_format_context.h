// The format variables of one workspace, pane and surface, filled from the app.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_runtime.h"

namespace yorbe {

result<tmuxFormatVars> tmuxFormatContext(const tmuxRuntime& rt, std::string_view workspaceTarget,
                                         std::string_view paneTarget, std::string_view surfaceTarget);

// Adds pane_active, sizes and offsets in cells from a pane object of pane.list and
// that result's container_frame (may be null).
void tmuxEnrichContextWithGeometry(tmuxFormatVars& context, const json::object& pane,
                                   const json::object* containerFrame);

}  // namespace yorbe
