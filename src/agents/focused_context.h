// What the app reports as focused (system.identify), turned into the workspace,
// window, pane and surface an agent starts in. Asked on a helper thread under a time
// limit, so an app that does not answer only costs the limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/app_socket.h"
#include "common/json.h"
#include "tmux/tmux_runtime.h"

namespace yorbe {

struct focusedContext {
  std::string workspaceId;  // id or ref
  std::string windowId;     // id or ref, may be empty
  std::string paneHandle;   // pane id or ref as reported
  std::string paneId;       // the canonical pane id (the pane's uuid when it can be found)
  std::string surfaceId;    // id or ref, may be empty
};

inline constexpr std::chrono::milliseconds kFocusedContextLimit{5000};

// The context from the `focused` object; none without a workspace or a pane.
std::optional<focusedContext> focusedContextFromIdentify(const json::object& focused);

// paneId made canonical: the object's pane_uuid, else the pane resolved in the
// context's workspace from the object's pane_id or the pane handle, else the object's
// pane_id. Unchanged when all of these are empty.
focusedContext canonicalizeFocusedContext(const tmuxRuntime& rt, const json::object& focused, focusedContext ctx);
// The same on a helper thread; the context as given when the limit passes first.
focusedContext canonicalizeFocusedContextWithTimeout(const tmuxRuntime& rt, const json::object& focused,
                                                     const focusedContext& ctx, std::chrono::milliseconds limit);

// Asks system.identify on a helper thread and canonicalizes the answer, all within
// limit; none on an error, a time-out or an answer without a focused pane.
std::optional<focusedContext> getFocusedContextWithTimeout(const rpcContext& rpc, std::chrono::milliseconds limit);

}  // namespace yorbe
