// Target resolution: turns tmux targets (-t) into the app's workspace, pane and
// surface ids with fresh list calls, and knows the caller's own workspace, pane and
// surface from the environment.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The workspace that a window target is, or that a target naming a pane ("%3",
// "win.2") holds the pane in; "" is the caller's or the current workspace.
result<std::string> tmuxResolveContainingWorkspace(const tmuxRuntime& rt, std::string_view target);

// What a command's -t names, as its entry in the command table declares it (tmux's
// cmd_entry target). Each kind is one way of reading the target text:
enum class tmuxTargetKind {
  none,                 // no target: -t is not taken, or taken and ignored
  workspace,            // a session or window: tmuxResolveWorkspaceTarget (a pane part is dropped)
  containingWorkspace,  // a window, or the window of a named pane: tmuxResolveContainingWorkspace
  pane,                 // a pane, with its workspace: tmuxResolvePaneTarget
  surface,              // the surface a pane's input goes to: tmuxResolveSurfaceTarget
};

// The app ids a target resolved to: workspaceId for every kind but none; paneId for
// the pane kind, and for the surface kind when the target named a pane; surfaceId
// for the surface kind.
struct tmuxTargetIds {
  std::string workspaceId;
  std::string paneId;
  std::string surfaceId;
};

// A command's target, resolved when the handler first asks for it, so a handler can
// check its flags and words before the app is asked anything and its own errors come
// first. A resolution is made once: asking again gives the same ids, or the same
// error, without further calls.
class tmuxTarget {
 public:
  tmuxTarget(const tmuxRuntime& rt, tmuxTargetKind kind, std::string text)
      : rt_(rt), kind_(kind), text_(std::move(text)) {}

  // The value of -t as given ("" without one).
  const std::string& text() const { return text_; }
  // The target read as the command table declares.
  const result<tmuxTargetIds>& resolve() { return resolveAs(kind_); }
  // The same text read as another kind, for a command whose flags change what -t
  // names (set-option -p names a pane, -F expands a format for a surface).
  const result<tmuxTargetIds>& resolveAs(tmuxTargetKind kind);

 private:
  const tmuxRuntime& rt_;
  tmuxTargetKind kind_;
  std::string text_;
  // One slot a kind.
  std::array<std::optional<result<tmuxTargetIds>>, static_cast<size_t>(tmuxTargetKind::surface) + 1> resolved_;
};

}  // namespace yorbe
