// new-session, new-window, split-window with the main-vertical arrangement,
// select/kill/rename/resize, last-pane, has-session and select-layout.
#include <algorithm>

#include "cli/app_methods.h"
#include "common/strings.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_format_context.h"
#include "tmux/tmux_store.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

namespace {

void equalize(const tmuxRuntime& rt, const std::string& ws, std::string_view orientation) {
  json::object p = tmuxWorkspaceParams(ws);
  if (!orientation.empty()) p["orientation"] = orientation;
  (void)rt.call(m::workspaceEqualizeSplits, p);
}

// new-session and new-window: a new tmux session or window is a new app workspace.
status createWorkspace(const tmuxRuntime& rt, const tmuxParsed& args, const std::string& title) {
  json::object p;
  p["focus"] = false;
  std::string dir = args.value("-c");
  if (!dir.empty()) p["cwd"] = dir;
  auto res = rt.call(m::workspaceCreate, p);
  if (!res) return std::unexpected(res.error());
  std::string ws = stringMember(*res, mb::workspaceID);
  if (ws.empty()) return fail("workspace.create did not return workspace_id");
  if (!trimSpace(title).empty()) {
    json::object r = tmuxWorkspaceParams(ws);
    r["title"] = title;
    (void)rt.call(m::workspaceRename, r);
  }
  std::string text = tmuxShellCommandText(args.positional, dir);
  if (!text.empty()) {
    if (auto surface = tmuxGetFirstSurface(rt, ws)) {
      json::object s = tmuxWorkspaceParams(ws);
      s[mb::surfaceID] = *surface;
      s["text"] = text;
      (void)rt.call(m::surfaceSendText, s);
    }
  }
  if (args.hasFlag("-P")) {
    auto ctx = tmuxFormatContext(rt, ws, "", "");
    if (!ctx)
      rt.print("@" + ws + "\n");
    else
      rt.print(tmuxRenderFormat(args.value("-F"), *ctx, "@" + ws) + "\n");
  }
  return {};
}

}  // namespace

std::string tmuxShellCommandText(const std::vector<std::string>& words, std::string_view dirIn) {
  std::string dir = trimSpace(dirIn);
  std::string cmd = trimSpace(tmuxJoinWords(words));
  if (dir.empty() && cmd.empty()) return {};
  std::string out;
  if (!dir.empty()) {
    out = "cd -- '";
    for (char c : dir) {
      if (c == '\'')
        out += "'\"'\"'";
      else
        out += c;
    }
    out += "'";
  }
  if (!cmd.empty()) {
    if (!out.empty()) out += " && ";
    out += cmd;
  }
  out += '\r';
  return out;
}

status tmuxNewSession(const tmuxRuntime& rt, const tmuxParsed& args) {
  if (args.hasFlag("-A")) return fail("new-session -A is not supported");
  std::string title = args.value("-n");
  if (title.empty()) title = args.value("-s");
  return createWorkspace(rt, args, title);
}

status tmuxNewWindow(const tmuxRuntime& rt, const tmuxParsed& args) {
  return createWorkspace(rt, args, args.value("-n"));
}

std::optional<tmuxSplitAnchor> tmuxAnchoredSplitTarget(const tmuxRuntime& rt, const std::string& ws) {
  tmuxCompatStore store = loadTmuxCompatStore(rt.storePath);
  auto entry = store.MainVerticalLayouts.find(ws);
  if (entry != store.MainVerticalLayouts.end() && !entry->second.LastColumnSurfaceId.empty()) {
    std::string last = entry->second.LastColumnSurfaceId;
    if (auto s = tmuxCanonicalSurfaceId(rt, last, ws)) return tmuxSplitAnchor{*s, "", "down"};
    (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) {
      bool changed = false;
      if (auto e = st.MainVerticalLayouts.find(ws);
          e != st.MainVerticalLayouts.end() && e->second.LastColumnSurfaceId == last) {
        e->second.LastColumnSurfaceId.clear();
        changed = true;
      }
      changed = st.LastSplitSurface.erase(ws) > 0 || changed;
      return changed;
    });
    store = loadTmuxCompatStore(rt.storePath);
    entry = store.MainVerticalLayouts.find(ws);
  }
  std::vector<std::string> candidates = {tmuxCallerSurfaceHandle(rt)};
  if (entry != store.MainVerticalLayouts.end()) candidates.push_back(entry->second.MainSurfaceId);
  for (const auto& c : candidates) {
    if (trimSpace(c).empty()) continue;
    if (auto s = tmuxCanonicalSurfaceId(rt, c, ws)) return tmuxSplitAnchor{*s, *s, "right"};
  }
  if (entry != store.MainVerticalLayouts.end())
    (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) { return tmuxPruneWorkspaceEntries(st, ws); });
  return std::nullopt;
}

status tmuxSplitWindow(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto target = tmuxResolveSurfaceTarget(rt, args.value("-t"));
  if (!target) return std::unexpected(target.error());
  std::string ws = target->workspaceId;
  std::string surface = target->surfaceId;
  bool h = args.hasFlag("-h"), b = args.hasFlag("-b");
  std::string direction = h && b ? "left" : b ? "up" : h ? "right" : "down";
  std::string callerSurface;
  if (!tmuxCallerWorkspaceHandle(rt).empty()) {
    std::string callerWs = tmuxResolvedCallerWorkspaceId(rt);
    if (!callerWs.empty()) {
      if (auto anchor = tmuxAnchoredSplitTarget(rt, callerWs)) {
        ws = callerWs;
        surface = anchor->targetSurfaceId;
        direction = anchor->direction;
        callerSurface = anchor->callerSurfaceId;
      }
    }
  }
  json::object p = tmuxWorkspaceParams(ws);
  p[mb::surfaceID] = surface;
  p["direction"] = direction;
  p["focus"] = !args.hasFlag("-d");
  auto res = rt.call(m::surfaceSplit, p);
  if (!res) return std::unexpected(res.error());
  std::string newSurface = stringMember(*res, mb::surfaceID);
  if (newSurface.empty()) return fail("surface.split did not return surface_id");
  std::string newPane = stringMember(*res, mb::paneID);

  (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) {
    st.LastSplitSurface[ws] = newSurface;
    if (auto e = st.MainVerticalLayouts.find(ws); e != st.MainVerticalLayouts.end())
      e->second.LastColumnSurfaceId = newSurface;
    else if (direction == "right" && !callerSurface.empty())
      st.MainVerticalLayouts[ws] = mainVerticalState{callerSurface, newSurface};
    return true;
  });
  equalize(rt, ws, "vertical");
  std::string text = tmuxShellCommandText(args.positional, args.value("-c"));
  if (!text.empty()) {
    json::object s = tmuxWorkspaceParams(ws);
    s[mb::surfaceID] = newSurface;
    s["text"] = text;
    (void)rt.call(m::surfaceSendText, s);
  }
  if (args.hasFlag("-P")) {
    auto ctx = tmuxFormatContext(rt, ws, newPane, newSurface);
    if (!ctx) {
      rt.print(newSurface + "\n");
    } else {
      auto it = ctx->find("pane_id");
      std::string fallback = it != ctx->end() ? it->second : newSurface;
      rt.print(tmuxRenderFormat(args.value("-F"), *ctx, fallback) + "\n");
    }
  }
  return {};
}

status tmuxSelectWindow(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto ws = tmuxResolveWorkspaceTarget(rt, args.value("-t"));
  if (!ws) return std::unexpected(ws.error());
  auto r = rt.call(m::workspaceSelect, tmuxWorkspaceParams(*ws));
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxSelectPane(const tmuxRuntime& rt, const tmuxParsed& args) {
  if (!args.value("-P").empty() || !args.value("-T").empty()) return {};
  auto t = tmuxResolvePaneTarget(rt, args.value("-t"));
  if (!t) return std::unexpected(t.error());
  json::object p = tmuxWorkspaceParams(t->workspaceId);
  p[mb::paneID] = t->paneId;
  auto r = rt.call(m::paneFocus, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxKillWindow(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto ws = tmuxResolveWorkspaceTarget(rt, args.value("-t"));
  if (!ws) return std::unexpected(ws.error());
  auto r = rt.call(m::workspaceClose, tmuxWorkspaceParams(*ws));
  if (!r) return std::unexpected(r.error());
  (void)tmuxPruneCompatWorkspaceState(rt.storePath, *ws);
  return {};
}

status tmuxKillPane(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto t = tmuxResolveSurfaceTarget(rt, args.value("-t"));
  if (!t) return std::unexpected(t.error());
  json::object p = tmuxWorkspaceParams(t->workspaceId);
  p[mb::surfaceID] = t->surfaceId;
  auto r = rt.call(m::surfaceClose, p);
  if (!r) return std::unexpected(r.error());
  (void)tmuxPruneCompatSurfaceState(rt.storePath, t->workspaceId, t->surfaceId);
  equalize(rt, t->workspaceId, "vertical");
  return {};
}

status tmuxRenameWindow(const tmuxRuntime& rt, const tmuxParsed& args) {
  std::string title = trimSpace(tmuxJoinWords(args.positional));
  if (title.empty()) return fail("rename-window requires a title");
  auto ws = tmuxResolveWorkspaceTarget(rt, args.value("-t"));
  if (!ws) return std::unexpected(ws.error());
  json::object p = tmuxWorkspaceParams(*ws);
  p["title"] = title;
  auto r = rt.call(m::workspaceRename, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxLastPane(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto ws = tmuxResolveWorkspaceTarget(rt, args.value("-t"));
  if (!ws) return std::unexpected(ws.error());
  auto r = rt.call(m::paneLast, tmuxWorkspaceParams(*ws));
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxHasSession(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto ws = tmuxResolveWorkspaceTarget(rt, args.value("-t"));
  if (!ws) return std::unexpected(ws.error());
  return {};
}

namespace {

std::string withoutPercent(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '%'), s.end());
  return s;
}

}  // namespace

status tmuxResizePane(const tmuxRuntime& rt, const tmuxParsed& args) {
  auto t = tmuxResolvePaneTarget(rt, args.value("-t"));
  if (!t) return std::unexpected(t.error());
  bool L = args.hasFlag("-L"), U = args.hasFlag("-U"), D = args.hasFlag("-D"), R = args.hasFlag("-R");
  if (!L && !U && !D && !R) {
    std::string x = args.value("-x");
    if (x.empty()) return {};
    long long want = parseInt(withoutPercent(x));
    auto list = rt.call(m::paneList, tmuxWorkspaceParams(t->workspaceId));
    if (!list) return std::unexpected(list.error());
    for (const auto* p : tmuxListObjects(*list, mb::panes)) {
      if (stringMember(*p, mb::id) != t->paneId) continue;
      long long cw = intFromAny(member(*p, mb::cellWidthPx));
      long long cols = intFromAny(member(*p, mb::columns));
      if (cw >= 1 && cols >= 0 && want != cols) {
        json::object r = tmuxWorkspaceParams(t->workspaceId);
        r[mb::paneID] = t->paneId;
        r["direction"] = want < cols ? "left" : "right";
        long long diff = want < cols ? cols - want : want - cols;
        r["amount"] = cw * diff;
        (void)rt.call(m::paneResize, r);
      }
      break;
    }
    return {};
  }
  std::string direction = L ? "left" : U ? "up" : D ? "down" : "right";
  std::string amountText = args.value("-x");
  if (amountText.empty()) amountText = args.value("-y");
  if (amountText.empty()) amountText = "5";
  long long amount = parseInt(withoutPercent(amountText));
  if (amount < 1) amount = 5;
  json::object r = tmuxWorkspaceParams(t->workspaceId);
  r[mb::paneID] = t->paneId;
  r["direction"] = direction;
  r["amount"] = amount;
  auto res = rt.call(m::paneResize, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

status tmuxSelectLayout(const tmuxRuntime& rt, const tmuxParsed& args) {
  std::string layout = args.positional.empty() ? std::string() : args.positional.front();
  std::string t = args.value("-t");
  result<std::string> ws;
  if (t.empty()) {
    ws = tmuxResolveWorkspaceTarget(rt, "");
  } else if (!tmuxPaneSelector(t).empty()) {
    auto pt = tmuxResolvePaneTarget(rt, t);
    if (!pt) return std::unexpected(pt.error());
    ws = pt->workspaceId;
  } else {
    ws = tmuxResolveWorkspaceTarget(rt, t);
  }
  if (!ws) return std::unexpected(ws.error());
  equalize(rt, *ws, layout == "main-vertical" ? "vertical" : layout == "main-horizontal" ? "horizontal" : "");
  if (layout != "main-vertical") {
    if (!layout.empty()) (void)tmuxPruneCompatWorkspaceState(rt.storePath, *ws);
    return {};
  }
  std::string caller = tmuxCallerSurfaceHandle(rt);
  if (!caller.empty()) {
    (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) {
      std::string last;
      if (auto e = st.MainVerticalLayouts.find(*ws); e != st.MainVerticalLayouts.end())
        last = e->second.LastColumnSurfaceId;
      if (last.empty()) {
        if (auto l = st.LastSplitSurface.find(*ws); l != st.LastSplitSurface.end()) last = l->second;
      }
      st.MainVerticalLayouts[*ws] = mainVerticalState{caller, last};
      return true;
    });
  }
  return {};
}

}  // namespace yorbe
