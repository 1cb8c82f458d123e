/*
 * Resolves what a user wrote after -t, or left out, into app ids. tmuxTarget::resolveAs calls
 * resolveTarget, which picks a resolver by kind; the pane and surface resolvers first split the
 * text into a window part and a pane part, settle the workspace, and then look for the pane or
 * surface inside it. Matching goes from cheap to costly: an app id (UUID), then the numbers kept
 * in the store, then list calls to the app. A $N, @N or %N that nothing matches makes the resolver
 * issue numbers to the entries just listed and try once more. The caller's environment supplies
 * the defaults, ahead of what the app has focused.
 */
#include "tmux/tmux_targets.h"

#include <ctime>

#include "cli/app_methods.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "tmux/tmux_ids.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

namespace {

// The callers take an empty result to mean that the entry has no usable id, and pass over it.
std::string idOf(const json::object& o) { return stringMember(o, mb::id); }
std::string refOf(const json::object& o) { return stringMember(o, mb::ref); }

// The id of the first focused (or selected) entry, else of the first entry.
std::string preferredId(const std::vector<const json::object*>& items, std::string_view flag) {
  // A flagged entry without an id is passed over, so the search goes on to later flagged entries
  // and then to the fallback.
  for (const auto* o : items) {
    auto b = boolFromAny(member(*o, flag));
    if (b && *b && !idOf(*o).empty()) return idOf(*o);
  }
  // The fallback looks at the front entry alone: when that one has no id the result is empty,
  // which callers turn into an error or a further attempt.
  if (!items.empty() && !idOf(*items.front()).empty()) return idOf(*items.front());
  return {};
}

// A workspace handle that is itself "current" would refer to itself; it counts as absent.
std::string usableWorkspaceHandle(const tmuxRuntime& rt) {
  // tmuxResolveWorkspaceId answers "current" by resolving this handle, so letting the word through
  // would make it call itself without end.
  std::string h = tmuxCallerWorkspaceHandle(rt);
  return h == "current" ? std::string() : h;
}

}  // namespace

std::string tmuxCallerWorkspaceHandle(const tmuxRuntime& rt) { return trimSpace(rt.env.get("YORBE_WORKSPACE_ID")); }
std::string tmuxCallerSurfaceHandle(const tmuxRuntime& rt) { return trimSpace(rt.env.get("YORBE_SURFACE_ID")); }
std::string tmuxCallerPaneHandle(const tmuxRuntime& rt) {
  // TMUX_PANE wins over YORBE_PANE_ID. The leading % is removed below, so "%3" gives "3", the bare
  // number that tmuxPaneByNumber is asked for; an app id passes through unchanged.
  std::string h = trimSpace(rt.env.get("TMUX_PANE"));
  if (h.empty()) h = trimSpace(rt.env.get("YORBE_PANE_ID"));
  if (h.starts_with("%")) h.erase(0, 1);
  return h;
}

std::string tmuxResolvedCallerWorkspaceId(const tmuxRuntime& rt) {
  // A handle that does not resolve gives "" just as an unset one does. Code that compares a
  // workspace with this result must therefore also check that it is not empty.
  std::string h = usableWorkspaceHandle(rt);
  if (h.empty()) return {};
  auto id = tmuxResolveWorkspaceId(rt, h);
  return id ? *id : std::string();
}

std::string tmuxActiveWorkspaceId(const tmuxRuntime& rt) {
  // The caller's workspace comes before the one the app shows, so a command run in a background
  // workspace acts on its own workspace. Errors on the way end in "", never in a message.
  std::string caller = tmuxResolvedCallerWorkspaceId(rt);
  if (!caller.empty()) return caller;
  auto cur = rt.call(m::workspaceCurrent, {});
  if (!cur) return {};
  std::string id = stringMember(*cur, mb::workspaceID);
  if (!id.empty()) return id;
  // Reached when the app's answer carried no id; its ref is then resolved like a selector a user
  // typed.
  if (const json::value* ref = member(*cur, mb::workspaceRef); ref && ref->is_string()) {
    auto r = tmuxResolveWorkspaceId(rt, std::string(ref->get_string()));
    if (r) return *r;
  }
  return {};
}

result<std::vector<json::object>> tmuxWorkspaceItems(const tmuxRuntime& rt) {
  auto res = rt.call(m::workspaceList, {});
  if (!res) return std::unexpected(res.error());
  std::vector<json::object> out;
  // The objects are copied out because objectElements points into *res, which ends with this
  // function.
  for (const auto* o : objectElements(*res, mb::workspaces)) out.push_back(*o);
  return out;
}

result<std::string> tmuxResolveWorkspaceId(const tmuxRuntime& rt, std::string_view selectorIn) {
  // The order of attempts decides what an ambiguous selector means: current, app id, issued
  // number, then the list by ref, id, number and index, then titles, then numbers issued on the
  // spot, and last the common session name. Moving a step changes which workspace a short selector
  // such as "2" picks.
  std::string selector = trimSpace(selectorIn);
  // tmux's "=name" asks for an exact match, which is the only kind here.
  if (selector.starts_with("=")) selector = trimSpace(std::string_view(selector).substr(1));
  // A lone "=" is empty by now and so also means the current workspace.
  if (selector.empty() || selector == "current") {
    std::string handle = usableWorkspaceHandle(rt);
    if (!handle.empty()) {
      // A handle that is an app id is returned without asking the app. Another form, such as a
      // ref, goes through this function again as an ordinary selector.
      if (tmuxIsUUID(handle)) return handle;
      return tmuxResolveWorkspaceId(rt, handle);
    }
    auto cur = rt.call(m::workspaceCurrent, {});
    if (!cur) return failWrap("no workspace selected", cur.error());
    const json::value* id = member(*cur, mb::workspaceID);
    if (id && id->is_string()) return std::string(id->get_string());
    return fail("no workspace selected");
  }
  // An app id is taken as it stands; whether such a workspace exists is not checked here.
  if (tmuxIsUUID(selector)) return selector;
  // From here sigil narrows the search: a selector written with one is matched by id and number,
  // while refs, indexes, titles and the session name are left to plain words.
  auto [token, sigil] = tmuxSelectorToken(selector);
  if (tmuxIsUUID(token)) return token;
  // $N and @N were issued by this layer: the store names the workspace.
  if (sigil)
    if (auto known = tmuxWorkspaceByNumber(rt, token)) return *known;
  auto items = tmuxWorkspaceItems(rt);
  if (!items) return std::unexpected(items.error());
  // Each entry goes through all these tests before the next one is looked at, so an earlier entry
  // that matches by index wins over a later one that matches by ref.
  for (const auto& it : *items) {
    std::string id = idOf(it);
    std::string ref = refOf(it);
    if (!sigil && ref == selector && !id.empty()) return id;
    if (id == selector || id == token) return id;
    if (!id.empty() && tmuxWorkspaceNumberMatches(rt, token, id, trimSpace(ref))) return id;
    if (!sigil && !id.empty() && tmuxIndexMatches(token, intFromAny(member(it, mb::index)))) return id;
  }
  if (!sigil) {
    // Titles wait until the whole list has been searched, so a workspace titled "2" does not hide
    // the one whose index is 2. Of several workspaces with the same title the first in the list is
    // taken.
    std::string want = trimSpace(token);
    for (const auto& it : *items)
      if (!idOf(it).empty() && trimSpace(stringMember(it, mb::title)) == want) return idOf(it);
  }
  // $N or @N that this layer has not issued yet: the workspaces seen now get their
  // numbers in list order (first sight), and the token is matched again.
  if (sigil && !tmuxWorkspaceByNumber(rt, token)) {
    bool issued = false;
    (void)rt.updateStore([&](tmuxCompatStore& st) {
      // The issuing call stands left of ||, so it runs for each entry with an id even after issued
      // has become true. With the operands swapped, numbering would stop after the first new
      // workspace.
      for (const auto& it : *items)
        if (std::string id = idOf(it); !id.empty())
          issued = tmuxIssueWorkspaceNumber(st, id, static_cast<long long>(::time(nullptr))) || issued;
      // False tells the store that nothing changed, so the file is not written again.
      return issued;
    });
    // Without a new number the lookup would give the same answer as before, so it is repeated only
    // after an issue.
    if (issued)
      if (auto known = tmuxWorkspaceByNumber(rt, token)) return *known;
  }
  // Every workspace is a session named "yorbe" (session_name): that name is the
  // caller's (or the current) one.
  if (!sigil && token == "yorbe") return tmuxResolveWorkspaceId(rt, "");
  return fail("workspace not found: " + selector);
}

result<std::string> tmuxResolveWorkspaceTarget(const tmuxRuntime& rt, std::string_view targetIn) {
  std::string target = trimSpace(targetIn);
  // These three signs all ask for the workspace the app reports as the last one. They are compared
  // with the whole target, so "!" inside a longer target has no such meaning.
  if (target == "!" || target == "^" || target == "-") {
    auto last = rt.call(m::workspaceLast, {});
    if (!last) return failWrap("previous workspace not found", last.error());
    const json::value* id = member(*last, mb::workspaceID);
    if (id && id->is_string()) return std::string(id->get_string());
    return fail("previous workspace not found");
  }
  if (!target.empty()) {
    // Reduces "session:window.pane" to one selector. "yorbe:2.1" loses ".1" and then gives "2";
    // "yorbe:" has nothing after the colon and gives "yorbe"; ".1" leaves an empty selector, which
    // means the current workspace.
    std::string w = target;
    if (auto dot = w.rfind('.'); dot != std::string::npos) w = w.substr(0, dot);
    if (auto colon = w.rfind(':'); colon != std::string::npos)
      w = colon + 1 < w.size() ? w.substr(colon + 1) : w.substr(0, colon);
    return tmuxResolveWorkspaceId(rt, w);
  }
  // An empty target means the caller's workspace. When there is no usable handle, the empty
  // selector makes tmuxResolveWorkspaceId ask the app for its current one.
  std::string handle = usableWorkspaceHandle(rt);
  return tmuxResolveWorkspaceId(rt, handle);
}

std::string tmuxPaneSelector(std::string_view targetIn) {
  // "%3" and "pane:4" are pane selectors as a whole, "yorbe:2.1" gives "1", and "2" gives "",
  // which callers read as no pane named. tmuxWindowSelector cuts at the same dot, so the two must
  // change together.
  std::string t = trimSpace(targetIn);
  if (t.starts_with("%") || t.starts_with("pane:")) return t;
  if (auto dot = t.rfind('.'); dot != std::string::npos) return t.substr(dot + 1);
  return {};
}

std::string tmuxWindowSelector(std::string_view targetIn) {
  // The other half of tmuxPaneSelector: "yorbe:2.1" gives "yorbe:2", "2" stays whole, and "%3" or
  // ".1" gives "" because neither names a window.
  std::string t = trimSpace(targetIn);
  if (t.empty() || t.starts_with("%") || t.starts_with("pane:")) return {};
  if (auto dot = t.rfind('.'); dot != std::string::npos) return t.substr(0, dot);
  return t;
}

namespace {

// Shared by panes and surfaces: the first entry matching the token, then by index.
result<std::string> canonicalIn(const tmuxRuntime& rt, const std::vector<const json::object*>& items,
                                const std::string& token, bool sigil, bool panes, std::string_view notFound) {
  // A sigil rules out refs here and indexes below, so "%3" means the pane numbered 3 and not the
  // pane at index 3. Pane numbers are matched through rt, whereas a surface is matched against its
  // own id and ref.
  for (const auto* o : items) {
    std::string id = idOf(*o);
    std::string ref = refOf(*o);
    if (!sigil && ref == token && !id.empty()) return id;
    if (!id.empty() && id == token) return id;
    if (panes ? tmuxPaneNumberMatches(rt, token, id, ref) : !id.empty() && tmuxNumericIdMatches(token, {id, ref}))
      return id;
  }
  // Indexes get a pass of their own, so a match by ref, id or number on any entry comes before a
  // match by index.
  if (!sigil)
    for (const auto* o : items)
      if (!idOf(*o).empty() && tmuxIndexMatches(token, intFromAny(member(*o, mb::index)))) return idOf(*o);
  return fail(std::string(notFound) + ": " + token);
}

}  // namespace

result<std::string> tmuxCanonicalPaneId(const tmuxRuntime& rt, std::string_view selector,
                                        const std::string& workspaceId) {
  auto [token, sigil] = tmuxSelectorToken(selector);
  // Returned without a list call, so success for an app id does not show that the pane exists or
  // lies in workspaceId.
  if (tmuxIsUUID(token)) return token;
  if (sigil)
    if (auto known = tmuxPaneByNumber(rt, token); known && known->record.WorkspaceId == workspaceId)
      return known->paneId;
  auto res = rt.call(m::paneList, tmuxWorkspaceParams(workspaceId));
  if (!res) return std::unexpected(res.error());
  // These pointers lead into *res, which has to stay alive until the second match at the end.
  auto panes = objectElements(*res, mb::panes);
  auto found = canonicalIn(rt, panes, token, sigil, true, "pane not found");
  // Issuing numbers can help only a selector with a sigil; for a plain one the first result is
  // final.
  if (found || !sigil) return found;
  // %N not issued yet: the panes seen now get their numbers in list order.
  bool issued = false;
  (void)rt.updateStore([&](tmuxCompatStore& st) {
    // Each pane with an id is offered, not just the one asked for, so the numbers follow list
    // order. As with workspaces, the issuing call must stay left of || to run for all of them.
    for (const auto* p : panes)
      if (std::string id = idOf(*p); !id.empty())
        issued = tmuxIssuePaneNumber(st, id, workspaceId, tmuxStandInPanePid()) || issued;
    return issued;
  });
  // No new number means that a second match would fail in the same way, so the first error is
  // returned.
  if (!issued) return found;
  return canonicalIn(rt, panes, token, sigil, true, "pane not found");
}

result<std::string> tmuxCanonicalSurfaceId(const tmuxRuntime& rt, std::string_view selector,
                                           const std::string& workspaceId) {
  // Unlike a pane, a surface given as an app id is still looked up in the list, so success here
  // means that the workspace holds it.
  auto [token, sigil] = tmuxSelectorToken(selector);
  auto res = rt.call(m::surfaceList, tmuxWorkspaceParams(workspaceId));
  if (!res) return std::unexpected(res.error());
  return canonicalIn(rt, objectElements(*res, mb::surfaces), token, sigil, false, "surface not found");
}

result<std::string> tmuxFocusedPaneId(const tmuxRuntime& rt, const std::string& workspaceId) {
  auto cur = rt.call(m::surfaceCurrent, tmuxWorkspaceParams(workspaceId));
  if (!cur) return std::unexpected(cur.error());
  // The id is used when the app gives one; otherwise the ref is turned into an id by a pane list
  // call.
  if (const json::value* p = member(*cur, mb::paneID); p && p->is_string()) return std::string(p->get_string());
  if (const json::value* r = member(*cur, mb::paneRef); r && r->is_string())
    return tmuxCanonicalPaneId(rt, std::string(r->get_string()), workspaceId);
  return fail("pane not found");
}

result<std::string> tmuxSelectedSurfaceId(const tmuxRuntime& rt, const std::string& workspaceId,
                                          const std::string& paneId) {
  json::object p = tmuxWorkspaceParams(workspaceId);
  p[mb::paneID] = paneId;
  auto res = rt.call(m::paneSurfaces, p);
  if (!res) return std::unexpected(res.error());
  // Takes the selected surface, or the pane's first one when none is marked selected.
  std::string id = preferredId(objectElements(*res, mb::surfaces), mb::selected);
  if (id.empty()) return fail("pane has no surface");
  return id;
}

result<std::string> tmuxGetFirstSurface(const tmuxRuntime& rt, const std::string& workspaceId) {
  auto res = rt.call(m::surfaceList, tmuxWorkspaceParams(workspaceId));
  if (!res) return std::unexpected(res.error());
  // Despite the name, a focused surface is preferred; the first in the list is the fallback.
  std::string id = preferredId(objectElements(*res, mb::surfaces), mb::isFocused);
  if (id.empty()) return fail("workspace has no surfaces");
  return id;
}

result<std::string> tmuxWorkspaceIdForPaneHandle(const tmuxRuntime& rt, std::string_view selector) {
  auto [token, sigil] = tmuxSelectorToken(selector);
  if (sigil)
    if (auto known = tmuxPaneByNumber(rt, token); known && !known->record.WorkspaceId.empty())
      return known->record.WorkspaceId;
  // With no stored number to go by, this costs one pane list call for each workspace until one
  // matches. A plain index such as "1" therefore finds the first workspace in list order that has
  // a pane at that index.
  auto items = tmuxWorkspaceItems(rt);
  if (!items) return std::unexpected(items.error());
  for (const auto& ws : *items) {
    std::string wsId = idOf(ws);
    if (wsId.empty()) continue;
    auto panes = rt.call(m::paneList, tmuxWorkspaceParams(wsId));
    // A workspace whose panes cannot be listed is passed over, so it does not hide a match in a
    // later one.
    if (!panes) continue;
    for (const auto* p : objectElements(*panes, mb::panes)) {
      std::string id = idOf(*p);
      std::string ref = refOf(*p);
      if ((!id.empty() && id == token) || (!sigil && !ref.empty() && ref == token) ||
          tmuxPaneNumberMatches(rt, token, id, ref) ||
          (!sigil && tmuxIndexMatches(token, intFromAny(member(*p, mb::index)))))
        return wsId;
    }
  }
  return fail("pane not found in any workspace");
}

result<tmuxPaneTarget> tmuxResolvePaneTarget(const tmuxRuntime& rt, std::string_view targetIn) {
  std::string target = trimSpace(targetIn);
  // The target is split first, since the two halves decide how the workspace is found: by the
  // window part if there is one, else by searching for the pane, else by the default.
  std::string paneSel = tmuxPaneSelector(target);
  std::string windowSel = tmuxWindowSelector(target);
  tmuxPaneTarget out;
  std::string callerWs = tmuxResolvedCallerWorkspaceId(rt);
  if (!windowSel.empty()) {
    auto ws = tmuxResolveWorkspaceTarget(rt, windowSel);
    if (!ws) return std::unexpected(ws.error());
    out.workspaceId = *ws;
  } else if (!paneSel.empty()) {
    auto [token, sigil] = tmuxSelectorToken(paneSel);
    // A number in the store gives both ids at once, so "%3" works from any workspace without a
    // pane list.
    if (sigil)
      if (auto known = tmuxPaneByNumber(rt, token); known && !known->record.WorkspaceId.empty())
        return tmuxPaneTarget{known->record.WorkspaceId, known->paneId};
    // The caller's workspace is tried before the others, so a plain index means a pane next to the
    // caller. Only then are all workspaces searched.
    if (!callerWs.empty() && tmuxCanonicalPaneId(rt, paneSel, callerWs)) {
      out.workspaceId = callerWs;
    } else if (auto ws = tmuxWorkspaceIdForPaneHandle(rt, paneSel)) {
      out.workspaceId = *ws;
    } else {
      // The pane was found nowhere. Settling on the default workspace lets the lookup below
      // produce the usual "pane not found" error.
      auto cur = tmuxResolveWorkspaceTarget(rt, "");
      if (!cur) return std::unexpected(cur.error());
      out.workspaceId = *cur;
    }
  } else {
    auto ws = tmuxResolveWorkspaceTarget(rt, "");
    if (!ws) return std::unexpected(ws.error());
    out.workspaceId = *ws;
  }
  if (!paneSel.empty()) {
    auto p = tmuxCanonicalPaneId(rt, paneSel, out.workspaceId);
    if (!p) return std::unexpected(p.error());
    out.paneId = *p;
  } else {
    std::string callerPane = tmuxCallerPaneHandle(rt);
    // No pane was named. Inside the caller's own workspace the caller's pane is meant, even while
    // the user has another pane focused. The test for an empty callerWs keeps an unresolved caller
    // from counting as a match.
    if (out.workspaceId == callerWs && !callerWs.empty() && !callerPane.empty()) {
      if (auto known = tmuxPaneByNumber(rt, callerPane); known && known->record.WorkspaceId == out.workspaceId)
        out.paneId = known->paneId;
      else if (auto p = tmuxCanonicalPaneId(rt, callerPane, out.workspaceId))
        out.paneId = *p;
    }
    // Reached for another workspace, or when the caller's pane is unset or cannot be found: the
    // focused pane stands in.
    if (out.paneId.empty()) {
      auto p = tmuxFocusedPaneId(rt, out.workspaceId);
      if (!p) return std::unexpected(p.error());
      out.paneId = *p;
    }
  }
  return out;
}

result<tmuxSurfaceTarget> tmuxResolveSurfaceTarget(const tmuxRuntime& rt, std::string_view targetIn) {
  std::string target = trimSpace(targetIn);
  tmuxSurfaceTarget out;
  if (!tmuxPaneSelector(target).empty()) {
    auto pt = tmuxResolvePaneTarget(rt, target);
    if (!pt) return std::unexpected(pt.error());
    out.workspaceId = pt->workspaceId;
    out.paneId = pt->paneId;
    std::string callerPane = tmuxCallerPaneHandle(rt);
    std::string callerSurface = tmuxCallerSurfaceHandle(rt);
    if (!callerPane.empty() && !callerSurface.empty()) {
      // The pane handle may be an app id or a number, so both are compared before a list call is
      // spent on it.
      bool isCaller = out.paneId == callerPane || tmuxPaneNumberMatches(rt, callerPane, out.paneId);
      // The caller's own surface given as an app id needs no lookup.
      if (isCaller && tmuxIsUUID(callerSurface)) {
        out.surfaceId = callerSurface;
        return out;
      }
      // The handle may still be a ref or an index, which needs the pane list to be recognised.
      if (!isCaller) {
        auto canon = tmuxCanonicalPaneId(rt, callerPane, out.workspaceId);
        isCaller = canon && *canon == out.paneId;
      }
      if (isCaller) {
        if (auto s = tmuxCanonicalSurfaceId(rt, callerSurface, out.workspaceId)) {
          out.surfaceId = *s;
          return out;
        }
      }
    }
    // A pane this layer made holds the surface it was made with.
    if (const tmuxPaneRecord* r = tmuxPaneRecordOf(rt, out.paneId); r && !r->SurfaceId.empty()) {
      out.surfaceId = r->SurfaceId;
      return out;
    }
    // For other panes, input goes to the surface selected in that pane.
    auto s = tmuxSelectedSurfaceId(rt, out.workspaceId, out.paneId);
    if (!s) return std::unexpected(s.error());
    out.surfaceId = *s;
    return out;
  }
  auto ws = tmuxResolveWorkspaceTarget(rt, tmuxWindowSelector(target));
  if (!ws) return std::unexpected(ws.error());
  out.workspaceId = *ws;
  // A target that names a window, such as "2", skips this block and takes the surface the app
  // calls current there, even if that window is the caller's.
  if (target.empty()) {
    std::string callerSurface = tmuxCallerSurfaceHandle(rt);
    if (!callerSurface.empty() && out.workspaceId == tmuxResolvedCallerWorkspaceId(rt)) {
      // As tmux takes the caller's own pane (TMUX_PANE) for an empty target; ids
      // this layer knows need no lookup.
      if (tmuxIsUUID(callerSurface)) {
        out.surfaceId = callerSurface;
        // The pane is filled in when its number is known for this workspace. Otherwise paneId
        // stays empty, which tmuxSurfaceTarget allows.
        if (auto known = tmuxPaneByNumber(rt, tmuxCallerPaneHandle(rt));
            known && known->record.WorkspaceId == out.workspaceId)
          out.paneId = known->paneId;
        return out;
      }
      if (auto s = tmuxCanonicalSurfaceId(rt, callerSurface, out.workspaceId)) {
        out.surfaceId = *s;
        return out;
      }
    }
  }
  // A failed call, or an answer without a surface id, is not an error yet: the surface list below
  // gets a try.
  if (auto cur = rt.call(m::surfaceCurrent, tmuxWorkspaceParams(out.workspaceId))) {
    if (const json::value* s = member(*cur, mb::surfaceID); s && s->is_string()) {
      out.surfaceId = std::string(s->get_string());
      return out;
    }
  }
  if (auto list = rt.call(m::surfaceList, tmuxWorkspaceParams(out.workspaceId))) {
    std::string id = preferredId(objectElements(*list, mb::surfaces), mb::isFocused);
    if (!id.empty()) {
      out.surfaceId = id;
      return out;
    }
  }
  return fail("unable to resolve surface");
}

result<std::string> tmuxResolveContainingWorkspace(const tmuxRuntime& rt, std::string_view target) {
  // With a pane part the pane itself must resolve, so "yorbe:2.9" fails if there is no such pane.
  // tmuxResolveWorkspaceTarget would drop ".9" unchecked.
  if (!tmuxPaneSelector(target).empty()) {
    auto p = tmuxResolvePaneTarget(rt, target);
    if (!p) return std::unexpected(p.error());
    return p->workspaceId;
  }
  return tmuxResolveWorkspaceTarget(rt, target);
}

namespace {

result<tmuxTargetIds> resolveTarget(const tmuxRuntime& rt, tmuxTargetKind kind, std::string_view text) {
  switch (kind) {
    case tmuxTargetKind::none:
      break;
    case tmuxTargetKind::workspace:
    case tmuxTargetKind::containingWorkspace: {
      auto ws = kind == tmuxTargetKind::workspace ? tmuxResolveWorkspaceTarget(rt, text)
                                                  : tmuxResolveContainingWorkspace(rt, text);
      if (!ws) return std::unexpected(ws.error());
      return tmuxTargetIds{std::move(*ws), {}, {}};
    }
    case tmuxTargetKind::pane: {
      auto p = tmuxResolvePaneTarget(rt, text);
      if (!p) return std::unexpected(p.error());
      return tmuxTargetIds{std::move(p->workspaceId), std::move(p->paneId), {}};
    }
    case tmuxTargetKind::surface: {
      auto t = tmuxResolveSurfaceTarget(rt, text);
      if (!t) return std::unexpected(t.error());
      return tmuxTargetIds{std::move(t->workspaceId), std::move(t->paneId), std::move(t->surfaceId)};
    }
  }
  // Reached for the kind none: empty ids count as success, so such a command never fails on its
  // target.
  return tmuxTargetIds{};
}

}  // namespace

const result<tmuxTargetIds>& tmuxTarget::resolveAs(tmuxTargetKind kind) {
  // The kind is the index into the array, whose size is taken from surface; a new kind must
  // therefore go before surface, or the size must change with it. A slot is filled once and errors
  // are kept too, so a returned reference stays valid for as long as this object lives.
  auto& slot = resolved_[static_cast<size_t>(kind)];
  if (!slot) slot = resolveTarget(rt_, kind, text_);
  return *slot;
}

}  // namespace yorbe
