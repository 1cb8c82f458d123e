#include "agents/focused_context.h"

#include <functional>
#include <memory>
#include <thread>

#include "cli/app_methods.h"
#include "common/json_read.h"
#include "common/queue.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace {

using steadyClock = std::chrono::steady_clock;

// Runs fn on a helper thread and waits for it until the deadline. A call that is
// late is left to finish on its own: its thread goes to the process-wide reaper (it
// ends at the latest when the launcher replaces the process) and its result is
// dropped.
template <class T>
std::optional<T> callBefore(steadyClock::time_point deadline, std::function<std::optional<T>()> fn) {
  struct slot {
    oneShot done;
    std::optional<T> value;  // written before done fires, read only after
  };
  auto s = std::make_shared<slot>();
  std::jthread t;
  try {
    t = std::jthread([s, fn = std::move(fn)] {
      runGuarded("focused context", [&] { s->value = fn(); });
      s->done.fire();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto left = deadline - steadyClock::now();
  if (left > steadyClock::duration::zero() && s->done.waitFor(left)) {
    t.join();
    return std::move(s->value);
  }
  adoptOrphanThread(std::move(t));
  return std::nullopt;
}

// The first member whose trimmed string is not blank.
std::string firstNonBlank(const json::object& o, std::string_view a, std::string_view b) {
  for (auto key : {a, b}) {
    std::string v = trimSpace(stringMember(o, key));
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

std::optional<focusedContext> focusedContextFromIdentify(const json::object& focused) {
  focusedContext c;
  c.workspaceId = firstNonBlank(focused, "workspace_id", "workspace_ref");
  c.paneHandle = firstNonBlank(focused, "pane_id", "pane_ref");
  c.windowId = firstNonBlank(focused, "window_id", "window_ref");
  c.paneId = firstNonBlank(focused, "pane_uuid", "pane_id");
  c.surfaceId = firstNonBlank(focused, "surface_id", "surface_ref");
  if (c.workspaceId.empty() || c.paneHandle.empty()) return std::nullopt;
  return c;
}

focusedContext canonicalizeFocusedContext(const tmuxRuntime& rt, const json::object& focused, focusedContext ctx) {
  std::string pane = stringMember(focused, "pane_uuid");
  if (pane.empty()) {
    if (auto ws = tmuxResolveWorkspaceId(rt, ctx.workspaceId)) {
      std::string objectPane = stringMember(focused, "pane_id");
      for (const std::string& candidate : {objectPane, ctx.paneHandle}) {
        if (candidate.empty()) continue;
        if (auto id = tmuxCanonicalPaneId(rt, candidate, *ws); id && !id->empty()) {
          pane = *id;
          break;
        }
      }
    }
  }
  if (pane.empty()) pane = stringMember(focused, "pane_id");
  pane = trimSpace(pane);
  if (!pane.empty()) ctx.paneId = pane;
  return ctx;
}

focusedContext canonicalizeFocusedContextWithTimeout(const tmuxRuntime& rt, const json::object& focused,
                                                     const focusedContext& ctx, std::chrono::milliseconds limit) {
  auto done = callBefore<focusedContext>(steadyClock::now() + limit, [rt, focused, ctx]() -> std::optional<focusedContext> {
    return canonicalizeFocusedContext(rt, focused, ctx);
  });
  return done ? *done : ctx;
}

std::optional<focusedContext> getFocusedContextWithTimeout(const rpcContext& rpc, std::chrono::milliseconds limit) {
  auto deadline = steadyClock::now() + limit;
  auto identified = callBefore<json::object>(deadline, [rpc]() -> std::optional<json::object> {
    auto r = rpc.call(appMethod::systemIdentify, json::object());
    if (!r) return std::nullopt;
    return *r ? std::move(**r) : json::object();
  });
  if (!identified) return std::nullopt;
  const json::object* focused = objectMember(*identified, "focused");
  if (!focused) return std::nullopt;
  auto ctx = focusedContextFromIdentify(*focused);
  if (!ctx) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
  if (left <= std::chrono::milliseconds::zero()) return ctx;
  tmuxRuntime rt;
  rt.rpc = rpc;
  // With the pane's uuid at hand nothing needs asking, so no helper thread either.
  if (!stringMember(*focused, "pane_uuid").empty()) return canonicalizeFocusedContext(rt, *focused, *ctx);
  return canonicalizeFocusedContextWithTimeout(rt, *focused, *ctx, left);
}

}  // namespace yorbe
