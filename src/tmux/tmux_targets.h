// Target resolution: turns tmux targets (-t) into the app's workspace, pane and
// surface ids with fresh list calls, and knows the caller's own workspace, pane and
// surface from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tmux/tmux_runtime.h"

namespace yorbe {

std::string tmuxCallerWorkspaceHandle(const tmuxRuntime& rt);
std::string tmuxCallerSurfaceHandle(const tmuxRuntime& rt);
std::string tmuxCallerPaneHandle(const tmuxRuntime& rt);

// The caller workspace resolved, or "" when unset or unresolvable.
std::string tmuxResolvedCallerWorkspaceId(const tmuxRuntime& rt);
// The workspace that counts as active; "" when unknown.
std::string tmuxActiveWorkspaceId(const tmuxRuntime& rt);
result<std::vector<json::object>> tmuxWorkspaceItems(const tmuxRuntime& rt);

result<std::string> tmuxResolveWorkspaceId(const tmuxRuntime& rt, std::string_view selector);
result<std::string> tmuxResolveWorkspaceTarget(const tmuxRuntime& rt, std::string_view target);

std::string tmuxPaneSelector(std::string_view target);
std::string tmuxWindowSelector(std::string_view target);

result<std::string> tmuxCanonicalPaneId(const tmuxRuntime& rt, std::string_view selector, const std::string& workspaceId);
result<std::string> tmuxCanonicalSurfaceId(const tmuxRuntime& rt, std::string_view selector,
                                           const std::string& workspaceId);
result<std::string> tmuxFocusedPaneId(const tmuxRuntime& rt, const std::string& workspaceId);
result<std::string> tmuxSelectedSurfaceId(const tmuxRuntime& rt, const std::string& workspaceId,
                                          const std::string& paneId);
result<std::string> tmuxGetFirstSurface(const tmuxRuntime& rt, const std::string& workspaceId);
result<std::string> tmuxWorkspaceIdForPaneHandle(const tmuxRuntime& rt, std::string_view selector);

struct tmuxPaneTarget {
  std::string workspaceId;
  std::string paneId;
};
result<tmuxPaneTarget> tmuxResolvePaneTarget(const tmuxRuntime& rt, std::string_view target);

struct tmuxSurfaceTarget {
  std::string workspaceId;
  std::string paneId;  // "" when the target named no pane
  std::string surfaceId;
};
result<tmuxSurfaceTarget> tmuxResolveSurfaceTarget(const tmuxRuntime& rt, std::string_view target);

// The objects of a list member, skipping entries that are not objects.
std::vector<const json::object*> tmuxListObjects(const json::object& result, std::string_view member);

}  // namespace yorbe
