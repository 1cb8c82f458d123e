#include "tmux/tmux_format_context.h"

#include <algorithm>

#include "cli/app_methods.h"
#include "common/strings.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

namespace {
// A number truncated toward zero, clamped to the integer range.
long long truncated(const json::value* v) {
  double d = floatFromAny(v);
  if (!(d == d)) return 0;
  if (d >= 9.2e18) return 9200000000000000000LL;
  if (d <= -9.2e18) return -9200000000000000000LL;
  return static_cast<long long>(d);
}
}  // namespace

result<tmuxFormatVars> tmuxFormatContext(const tmuxRuntime& rt, std::string_view workspaceTarget,
                                         std::string_view paneTarget, std::string_view surfaceTarget) {
  auto wsId = tmuxResolveWorkspaceId(rt, workspaceTarget);
  if (!wsId) return std::unexpected(wsId.error());
  const std::string& ws = *wsId;
  std::string wsNum = tmuxStableNumericId(ws);
  tmuxFormatVars c = {
      {"session_name", "yorbe"},  {"session_attached", "1"},  {"session_id", "$" + wsNum},
      {"window_id", "@" + wsNum}, {"window_uuid", ws},        {"window_active", "0"},
      {"window_flags", ""},       {"window_width", "80"},     {"window_height", "24"},
      {"pane_active", "1"},       {"pane_width", "80"},       {"pane_height", "24"},
      {"pane_current_path", tmuxFallbackCurrentPath(rt.env)},
  };
  bool active = !ws.empty() && tmuxActiveWorkspaceId(rt) == ws;
  if (active) {
    c["window_active"] = "1";
    c["window_flags"] = "*";
  }
  bool windowNameSet = false;
  if (auto items = tmuxWorkspaceItems(rt)) {
    for (const auto& it : *items) {
      bool refMatches = !workspaceTarget.empty() && stringMember(it, mb::ref) == workspaceTarget;
      if (stringMember(it, mb::id) != ws && !refMatches) continue;
      if (!active) {
        for (auto key : {mb::active, mb::isFocused, mb::selected}) {
          if (auto b = boolFromAny(member(it, key))) {
            c["window_active"] = *b ? "1" : "0";
            c["window_flags"] = *b ? "*" : "";
            break;
          }
        }
      }
      if (long long idx = intFromAny(member(it, mb::index)); idx >= 0) c["window_index"] = std::to_string(idx);
      if (long long n = intFromAny(member(it, mb::paneCount)); n >= 0) c["window_panes"] = std::to_string(n);
      if (std::string t = trimSpace(stringMember(it, mb::title)); !t.empty()) {
        c["window_name"] = t;
        windowNameSet = true;
      }
      if (std::string p = tmuxPathFromObject(it, rt.env); !p.empty()) c["pane_current_path"] = p;
      break;
    }
  }
  const json::object wsParams = tmuxWorkspaceParams(ws);
  auto cur = rt.call(m::surfaceCurrent, wsParams);
  if (!cur) return c;

  std::string pane;
  if (!trimSpace(paneTarget).empty()) {
    auto p = tmuxCanonicalPaneId(rt, paneTarget, ws);
    pane = p ? *p : std::string(paneTarget);
  } else if (const json::value* p = member(*cur, mb::paneID); p && p->is_string()) {
    pane = std::string(p->get_string());
  } else if (const json::value* r = member(*cur, mb::paneRef); r && r->is_string()) {
    auto p = tmuxCanonicalPaneId(rt, std::string(r->get_string()), ws);
    pane = p ? *p : std::string(r->get_string());
  }

  std::string surface;
  if (!trimSpace(surfaceTarget).empty()) {
    auto s = tmuxCanonicalSurfaceId(rt, surfaceTarget, ws);
    surface = s ? *s : std::string(surfaceTarget);
  } else {
    if (!pane.empty())
      if (auto s = tmuxSelectedSurfaceId(rt, ws, pane)) surface = *s;
    if (surface.empty()) surface = stringMember(*cur, mb::surfaceID);
  }

  if (!pane.empty()) {
    c["pane_id"] = "%" + tmuxStableNumericId(pane);
    c["pane_uuid"] = pane;
    if (auto list = rt.call(m::paneList, wsParams)) {
      for (const auto* p : tmuxListObjects(*list, mb::panes)) {
        if (stringMember(*p, mb::id) != pane) continue;
        if (long long idx = intFromAny(member(*p, mb::index)); idx >= 0) c["pane_index"] = std::to_string(idx);
        if (auto b = boolFromAny(member(*p, mb::isFocused))) c["pane_active"] = *b ? "1" : "0";
        break;
      }
    }
  }
  if (!surface.empty()) {
    c["surface_id"] = surface;
    if (auto list = rt.call(m::surfaceList, wsParams)) {
      for (const auto* s : tmuxListObjects(*list, mb::surfaces)) {
        if (stringMember(*s, mb::id) != surface) continue;
        if (std::string t = trimSpace(stringMember(*s, mb::title)); !t.empty()) {
          c["pane_title"] = t;
          if (!windowNameSet) c["window_name"] = t;
        }
        if (std::string p = tmuxPathFromObject(*s, rt.env); !p.empty()) c["pane_current_path"] = p;
        break;
      }
    }
  }
  return c;
}

void tmuxEnrichContextWithGeometry(tmuxFormatVars& c, const json::object& pane, const json::object* containerFrame) {
  auto focused = boolFromAny(member(pane, mb::isFocused));
  c["pane_active"] = focused && *focused ? "1" : "0";
  long long cols = intFromAny(member(pane, mb::columns));
  long long rows = intFromAny(member(pane, mb::rows));
  if (cols < 0 || rows < 0) return;
  c["pane_width"] = std::to_string(cols);
  c["pane_height"] = std::to_string(rows);
  long long cw = intFromAny(member(pane, mb::cellWidthPx));
  long long ch = intFromAny(member(pane, mb::cellHeightPx));
  if (cw < 1 || ch < 1) return;
  if (const json::object* pf = objectMember(pane, mb::pixelFrame)) {
    c["pane_left"] = std::to_string(truncated(member(*pf, mb::x)) / cw);
    c["pane_top"] = std::to_string(truncated(member(*pf, mb::y)) / ch);
  }
  if (containerFrame) {
    long long w = truncated(member(*containerFrame, mb::width)) / cw;
    long long h = truncated(member(*containerFrame, mb::height)) / ch;
    c["window_width"] = std::to_string(std::max(w, 1LL));
    c["window_height"] = std::to_string(std::max(h, 1LL));
  }
}

}  // namespace yorbe
