/*
 * Fills the map of variables that formats are rendered from and supplies the option values behind
 * it. tmuxFormatContext resolves the workspace, then the pane, then the surface, because the
 * lookups of the later ones are scoped by the ids found before; it starts from fixed defaults and
 * overwrites them with what the app and the store report. tmuxRenderWith expands a format against
 * that map and asks tmuxOptionValue for names the map lacks, taking pane_uuid and window_uuid from
 * the map as the scopes. Geometry goes into the same map through a separate call, which has to
 * come before rendering to have an effect.
 */
#include "tmux/tmux_format_context.h"

#include <algorithm>
#include <vector>

#include "cli/app_methods.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "tmux/tmux_format.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

namespace {
// A number truncated toward zero, clamped to the integer range.
long long truncated(const json::value* v) {
  double d = floatFromAny(v);
  // NaN is the one value unequal to itself; it becomes 0 here because converting it to an integer
  // is undefined.
  if (!(d == d)) return 0;
  // Clamping comes before the cast, since a double outside the integer range has no defined
  // conversion; the bound lies just under 2^63, about 9.223e18.
  if (d >= 9.2e18) return 9200000000000000000LL;
  if (d <= -9.2e18) return -9200000000000000000LL;
  return static_cast<long long>(d);
}

// Lexical clean of an absolute path: duplicate separators, "." and ".." removed.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop also runs with i equal to the size, which yields one last empty part after a trailing
  // slash and then ends. "/a//b/../c/" leaves the parts a and c, so the result is "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x". Symbolic links are
      // not consulted.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The socket given with -S (or -L), else the socket part of TMUX as the launchers
// set it.
std::string socketPathOf(const tmuxRuntime& rt) {
  if (!rt.socketPath.empty()) return rt.socketPath;
  std::string t = rt.env.get("TMUX");
  // TMUX holds the socket path, a pid and a session separated by commas, so "/tmp/s/default,1,0"
  // gives "/tmp/s/default". Without a comma the whole value is taken.
  std::string s = t.substr(0, t.find(','));
  return s.empty() ? "/tmp/yorbe-tmux/default" : s;
}
}  // namespace

std::string tmuxNormalizePath(std::string_view path, const tmuxEnv& env) {
  std::string p = trimSpace(path);
  if (p.empty()) return {};
  if (p == "~" || p.starts_with("~/")) {
    std::string home = env.home();
    // substr(1) keeps the slash, so "~/src" with the home "/home/u" becomes "/home/u/src". With no
    // home the text stays as it is and is treated as a relative path below, as is a form like
    // "~name".
    if (!home.empty()) p = p == "~" ? home : home + p.substr(1);
  }
  if (!p.starts_with("/")) {
    std::string cwd = env.workingDir();
    if (cwd.empty()) return {};
    p = cwd + "/" + p;
  }
  // The home or the working directory may itself be relative. That has to be caught here, because
  // cleanPath puts a slash before every part and would make such a path look absolute.
  if (!p.starts_with("/")) return {};
  return cleanPath(p);
}

std::string tmuxPathFromObject(const json::object& o, const tmuxEnv& env) {
  // The order of the keys is their priority: a member that is missing or blank falls through to
  // the next one, and resume_binding is read only after all of them.
  for (auto key : {"pane_current_path", "current_directory", "requested_working_directory", "working_directory",
                   "cwd"}) {
    std::string p = tmuxNormalizePath(stringMember(o, key), env);
    if (!p.empty()) return p;
  }
  if (const json::object* rb = objectMember(o, "resume_binding")) return tmuxNormalizePath(stringMember(*rb, "cwd"), env);
  return {};
}

std::string tmuxFallbackCurrentPath(const tmuxEnv& env) {
  std::string p = tmuxNormalizePath(env.get("PWD"), env);
  if (!p.empty()) return p;
  p = tmuxNormalizePath(env.workingDir(), env);
  if (!p.empty()) return p;
  p = tmuxNormalizePath(env.home(), env);
  if (!p.empty()) return p;
  return "/";
}

bool tmuxNeedsAny(const tmuxFormatNeeds* needs, std::initializer_list<std::string_view> names) {
  if (!needs) return true;
  for (auto n : names)
    if (needs->count(std::string(n))) return true;
  return false;
}

std::string tmuxQuotedStartCommand(std::string_view command) {
  if (command.empty()) return {};
  bool quote = command.find_first_of(" \t\n\"'#;${}\\~") != std::string_view::npos;
  if (!quote) return std::string(command);
  std::string out = "\"";
  for (char c : command) {
    // Only the double quote, the dollar sign and the backslash get a backslash; the other
    // characters that call for quotes are copied unchanged. The command echo "$HOME" comes out as
    // "echo \"\$HOME\"".
    if (c == '"' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Only a workspace that cannot be resolved makes this fail. When a later call to the app fails,
// the variables it would have filled keep their defaults or stay out of the map.
result<tmuxFormatVars> tmuxFormatContext(const tmuxRuntime& rt, std::string_view workspaceTarget,
                                         std::string_view paneTarget, std::string_view surfaceTarget,
                                         const tmuxFormatNeeds* needs) {
  auto wsId = tmuxResolveWorkspaceId(rt, workspaceTarget);
  if (!wsId) return std::unexpected(wsId.error());
  const std::string& ws = *wsId;
  // This may write the store, as a workspace without a record is issued a number here. It
  // therefore runs before the record is read for session_created below.
  std::string wsNum = tmuxWorkspaceNumberText(rt, ws);
  std::string shell = rt.env.get("SHELL");
  tmuxFormatVars c = {
      {"session_name", "yorbe"},  {"session_attached", "1"},  {"session_id", "$" + wsNum},
      {"window_id", "@" + wsNum}, {"window_uuid", ws},        {"window_active", "0"},
      {"window_flags", ""},       {"window_width", "80"},     {"window_height", "24"},
      {"pane_active", "1"},       {"pane_width", "80"},       {"pane_height", "24"},
      {"session_windows", "1"},   {"session_many_attached", "0"}, {"session_grouped", "0"},
      {"window_bigger", "0"},     {"window_zoomed_flag", "0"},
      {"pane_dead", "0"},         {"pane_in_mode", "0"},      {"pane_input_off", "0"},
      {"pane_synchronized", "0"}, {"pane_marked", "0"},       {"pane_dead_status", ""},
      {"history_size", "0"},      {"history_limit", "2000"},
      {"pane_current_command", shell.empty() ? std::string("sh") : baseName(shell)},
      {"pane_start_command", ""}, {"pane_tty", ""},
      {"socket_path", socketPathOf(rt)},
      // tmux's server is a long-lived process; the app's is not on this host, so
      // the stand-in is init, which lives as long as the host.
      {"pid", "1"},
      {"client_termtype", ""},    {"client_termname", rt.env.get("TERM")}, {"client_tty", ""},
      {"client_control_mode", "0"}, {"client_width", "80"},   {"client_height", "24"},
      {"version", "3.3a"},        {"host", ""},               {"host_short", ""},
  };
  // The weakest source goes in first: a directory of the workspace item replaces it further down,
  // and one of the surface replaces both.
  if (tmuxNeedsAny(needs, {"pane_current_path"})) c["pane_current_path"] = tmuxFallbackCurrentPath(rt.env);
  if (const tmuxWorkspaceRecord* r = tmuxWorkspaceRecordOf(rt, ws); r && r->Created > 0) {
    c["session_created"] = std::to_string(r->Created);
    c["window_activity"] = c["session_activity"] = c["session_created"];
  }
  bool active = false;
  if (tmuxNeedsAny(needs, {"window_active", "window_flags"})) {
    // An empty id must not count as active, even if the app reports no active workspace and both
    // strings are empty.
    active = !ws.empty() && tmuxActiveWorkspaceId(rt) == ws;
    if (active) {
      c["window_active"] = "1";
      c["window_flags"] = "*";
    }
  }
  bool windowNameSet = false;
  if (tmuxNeedsAny(needs, {"window_active", "window_flags", "window_index", "window_panes", "window_name",
                           "pane_current_path"})) {
    if (auto items = tmuxWorkspaceItems(rt)) {
      for (const auto& it : *items) {
        // The caller may have named the workspace by its ref, so an item also matches when its ref
        // equals the target as given.
        bool refMatches = !workspaceTarget.empty() && stringMember(it, mb::ref) == workspaceTarget;
        if (stringMember(it, mb::id) != ws && !refMatches) continue;
        // The item's own flags decide only if the active workspace lookup did not already match.
        // The first key that holds a boolean wins, even when it is false.
        if (!active) {
          for (auto key : {mb::active, mb::isFocused, mb::selected}) {
            if (auto b = boolFromAny(member(it, key))) {
              c["window_active"] = *b ? "1" : "0";
              c["window_flags"] = *b ? "*" : "";
              break;
            }
          }
        }
        // A negative number counts as no value here and for the pane count, so the variable is
        // left unset instead of showing something like -1.
        if (long long idx = intFromAny(member(it, mb::index)); idx >= 0) c["window_index"] = std::to_string(idx);
        if (long long n = intFromAny(member(it, mb::paneCount)); n >= 0) c["window_panes"] = std::to_string(n);
        if (std::string t = trimSpace(stringMember(it, mb::title)); !t.empty()) {
          c["window_name"] = t;
          // Remembered so that the surface title found later fills window_name only when the
          // workspace has no title of its own.
          windowNameSet = true;
        }
        if (std::string p = tmuxPathFromObject(it, rt.env); !p.empty()) c["pane_current_path"] = p;
        break;
      }
    }
  }
  const json::object wsParams = tmuxWorkspaceParams(ws);
  bool needSurface = tmuxNeedsAny(needs, {"surface_id", "pane_title", "window_name", "pane_current_path", "T"});
  bool havePane = !trimSpace(paneTarget).empty();
  bool haveSurface = !trimSpace(surfaceTarget).empty();
  std::optional<json::object> cur;
  // The current surface is asked for only when a target is missing: reading just pane_id of a
  // given pane makes no call. The !havePane part must stay, because the pane branches below
  // dereference cur whenever no pane target was given.
  if (!havePane || (needSurface && !haveSurface)) {
    auto r = rt.call(m::surfaceCurrent, wsParams);
    // Without a current surface the workspace variables are still useful, so they are returned as
    // a success, with no pane_id or surface_id.
    if (!r) return c;
    cur = std::move(*r);
  }

  std::string pane;
  if (havePane) {
    auto p = tmuxCanonicalPaneId(rt, paneTarget, ws);
    // A target that cannot be resolved is kept as given, so pane_id and pane_uuid are still filled
    // from it.
    pane = p ? *p : std::string(paneTarget);
  } else if (const json::value* p = member(*cur, mb::paneID); p && p->is_string()) {
    pane = std::string(p->get_string());
  } else if (const json::value* r = member(*cur, mb::paneRef); r && r->is_string()) {
    auto p = tmuxCanonicalPaneId(rt, std::string(r->get_string()), ws);
    pane = p ? *p : std::string(r->get_string());
  }

  std::string surface;
  if (haveSurface) {
    // An app id needs no lookup; nor does a surface whose variables are not read.
    if (tmuxIsUUID(trimSpace(surfaceTarget)) || !needSurface) {
      surface = trimSpace(surfaceTarget);
    } else {
      auto s = tmuxCanonicalSurfaceId(rt, surfaceTarget, ws);
      surface = s ? *s : std::string(surfaceTarget);
    }
  } else if (needSurface) {
    // The surface kept in the store for this pane comes first, then the one selected in it, and
    // the current surface only when both give nothing.
    if (!pane.empty()) {
      if (const tmuxPaneRecord* r = tmuxPaneRecordOf(rt, pane); r && !r->SurfaceId.empty())
        surface = r->SurfaceId;
      else if (auto s = tmuxSelectedSurfaceId(rt, ws, pane))
        surface = *s;
    }
    if (surface.empty() && cur) surface = stringMember(*cur, mb::surfaceID);
  }

  if (!pane.empty()) {
    // tmuxPaneIdText may issue a number and so change the store, which is why the pane record is
    // looked up again after it and not carried over from above.
    c["pane_id"] = tmuxPaneIdText(rt, pane, ws);
    c["pane_uuid"] = pane;
    if (const tmuxPaneRecord* r = tmuxPaneRecordOf(rt, pane)) {
      if (r->Pid > 0) c["pane_pid"] = std::to_string(r->Pid);
      c["pane_start_command"] = tmuxQuotedStartCommand(r->StartCommand);
    }
    if (tmuxNeedsAny(needs, {"pane_index", "pane_active", "pane_bottom", "pane_top", "pane_left", "pane_right"})) {
      if (auto list = rt.call(m::paneList, wsParams)) {
        for (const auto* p : objectElements(*list, mb::panes)) {
          if (stringMember(*p, mb::id) != pane) continue;
          if (long long idx = intFromAny(member(*p, mb::index)); idx >= 0) c["pane_index"] = std::to_string(idx);
          // pane_active keeps its default of 1 unless the app sends a boolean;
          // tmuxEnrichContextWithGeometry instead turns a missing flag into 0.
          if (auto b = boolFromAny(member(*p, mb::isFocused))) c["pane_active"] = *b ? "1" : "0";
          break;
        }
      }
    }
  }
  if (!surface.empty()) {
    c["surface_id"] = surface;
    if (tmuxNeedsAny(needs, {"pane_title", "window_name", "pane_current_path"})) {
      if (auto list = rt.call(m::surfaceList, wsParams)) {
        for (const auto* s : objectElements(*list, mb::surfaces)) {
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
  }
  return c;
}

void tmuxEnrichContextWithGeometry(tmuxFormatVars& c, const json::object& pane, const json::object* containerFrame) {
  auto focused = boolFromAny(member(pane, mb::isFocused));
  c["pane_active"] = focused && *focused ? "1" : "0";
  long long cols = intFromAny(member(pane, mb::columns));
  long long rows = intFromAny(member(pane, mb::rows));
  // Each early return keeps what was set so far: a pane without a grid size still gets
  // pane_active, and one without a cell size still gets its width and height.
  if (cols < 0 || rows < 0) return;
  c["pane_width"] = std::to_string(cols);
  c["pane_height"] = std::to_string(rows);
  long long cw = intFromAny(member(pane, mb::cellWidthPx));
  long long ch = intFromAny(member(pane, mb::cellHeightPx));
  // The cell sizes are divisors below, so zero has to be turned away as well as negative values.
  if (cw < 1 || ch < 1) return;
  if (const json::object* pf = objectMember(pane, mb::pixelFrame)) {
    // Pixels are cut to whole cells: x 643.7 with cells 8 wide gives 643 / 8 = 80. The right edge
    // is the last cell inside the pane, so 80 columns from there end at 80 + 80 - 1 = 159.
    long long left = truncated(member(*pf, mb::x)) / cw;
    long long top = truncated(member(*pf, mb::y)) / ch;
    c["pane_left"] = std::to_string(left);
    c["pane_top"] = std::to_string(top);
    c["pane_right"] = std::to_string(left + cols - 1);
    c["pane_bottom"] = std::to_string(top + rows - 1);
  }
  if (containerFrame) {
    long long w = truncated(member(*containerFrame, mb::width)) / cw;
    long long h = truncated(member(*containerFrame, mb::height)) / ch;
    c["window_width"] = std::to_string(std::max(w, 1LL));
    c["window_height"] = std::to_string(std::max(h, 1LL));
    if (c.count("pane_left")) {
      c["pane_at_left"] = c["pane_left"] == "0" ? "1" : "0";
      c["pane_at_top"] = c["pane_top"] == "0" ? "1" : "0";
      // The right edge is inclusive, hence the + 1: 159 + 1 reaches a window of 160 cells. The
      // comparison is >= because the window width was rounded down and the pane may extend past
      // it.
      c["pane_at_right"] = std::stoll(c["pane_right"]) + 1 >= std::max(w, 1LL) ? "1" : "0";
      c["pane_at_bottom"] = std::stoll(c["pane_bottom"]) + 1 >= std::max(h, 1LL) ? "1" : "0";
    }
  }
}

std::optional<std::string> tmuxOptionDefault(std::string_view name, const tmuxRuntime& rt) {
  static const std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"allow-passthrough", "off"},
      {"allow-rename", "off"},
      {"aggressive-resize", "off"},
      {"base-index", "0"},
      {"default-terminal", "tmux-256color"},
      {"escape-time", "500"},
      {"exit-empty", "on"},
      {"extended-keys", "off"},
      {"focus-events", "off"},
      {"history-limit", "2000"},
      {"main-pane-height", "24"},
      {"main-pane-width", "80"},
      {"mode-keys", "emacs"},
      {"mode-style", "bg=yellow,fg=black"},
      {"mouse", "off"},
      {"pane-base-index", "0"},
      {"remain-on-exit", "off"},
      {"renumber-windows", "off"},
      {"set-clipboard", "external"},
      {"status", "on"},
      {"status-position", "bottom"},
      {"terminal-features", "xterm*:clipboard:ccolour:cstyle:focus:title\nscreen*:title"},
      {"terminal-overrides", ""},
      {"window-size", "latest"},
  };
  // This default depends on the environment, so it cannot be part of the static table.
  if (name == "default-shell") {
    std::string shell = rt.env.get("SHELL");
    return shell.empty() ? std::string("/bin/sh") : shell;
  }
  for (const auto& [n, v] : kDefaults)
    if (n == name) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> tmuxOptionValue(const tmuxRuntime& rt, std::string_view name, const std::string& paneId,
                                           const std::string& workspaceId) {
  const auto& opts = rt.store().Options;
  auto find = [&](const std::string& scope) -> std::optional<std::string> {
    auto s = opts.find(scope);
    if (s == opts.end()) return std::nullopt;
    auto v = s->second.find(std::string(name));
    if (v == s->second.end()) return std::nullopt;
    return v->second;
  };
  // The narrowest scope wins, and a value that is set but empty also ends the search. One
  // workspace stands for both a tmux window and a session, so its id is tried under both prefixes.
  if (!paneId.empty())
    if (auto v = find("pane:" + paneId)) return v;
  if (!workspaceId.empty()) {
    if (auto v = find("window:" + workspaceId)) return v;
    if (auto v = find("session:" + workspaceId)) return v;
  }
  if (auto v = find("global")) return v;
  // User options have no built-in default, so an unset one gives nothing.
  if (name.starts_with("@")) return std::nullopt;
  return tmuxOptionDefault(name, rt);
}

std::string tmuxRenderWith(const tmuxRuntime& rt, std::string_view format, const tmuxFormatVars& context,
                           std::string_view fallback) {
  // The fallback is returned as it is, without being expanded as a format.
  if (format.empty()) return std::string(fallback);
  auto get = [&](const char* key) {
    auto it = context.find(key);
    return it == context.end() ? std::string() : it->second;
  };
  std::string pane = get("pane_uuid"), ws = get("window_uuid");
  return tmuxExpandFormat(format, [&](std::string_view name) -> std::optional<std::string> {
    // A variable in the map hides an option of the same name even when its value is empty.
    if (auto it = context.find(std::string(name)); it != context.end()) return it->second;
    auto v = tmuxOptionValue(rt, name, pane, ws);
    // Formats show tmux's on/off (flag) options as 1 and 0.
    static const std::string_view kFlags[] = {"aggressive-resize", "allow-passthrough", "allow-rename",
                                              "exit-empty", "focus-events", "mouse", "renumber-windows"};
    // With mouse set to on, #{mouse} gives 1. A flag with some other value passes through
    // unchanged, and options not listed, such as status, keep their on or off.
    if (v && std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags)) {
      if (*v == "on") return std::string("1");
      if (*v == "off") return std::string("0");
    }
    return v;
  });
}

}  // namespace yorbe
