// new-session, new-window, split-window with the main-vertical arrangement,
// select/kill/rename/resize, last-pane, has-session and select-layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "cli/app_methods.h"
#include "common/fd.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_format.h"
#include "tmux/tmux_format_context.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_store.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

namespace {

// An empty orientation leaves the "orientation" key out of the request instead of sending an empty
// string. The reply is dropped, so a failed equalize never fails the command that asked for it.
void equalize(const tmuxRuntime& rt, const std::string& ws, std::string_view orientation) {
  json::object p = tmuxWorkspaceParams(ws);
  if (!orientation.empty()) p["orientation"] = orientation;
  (void)rt.call(m::workspaceEqualizeSplits, p);
}

// Prints a -P line for a pane of a workspace: the -F format, else the fallback.
void printCreated(const tmuxRuntime& rt, const tmuxParsed& args, const std::string& ws, const std::string& pane,
                  const std::string& surface, const std::string& fallback) {
  std::string format = args.value("-F");
  tmuxFormatNeeds needs = tmuxFormatVariables(format);
  // The needs set is passed only when -F gave a format; an empty format passes a null pointer
  // instead. If no context can be built, the caller's fallback is printed as it stands, so -P
  // still produces a line.
  auto ctx = tmuxFormatContext(rt, ws, pane, surface, format.empty() ? nullptr : &needs);
  if (!ctx) {
    rt.print(fallback + "\n");
    return;
  }
  std::string fb = fallback;
  // With a context at hand the fallback is improved: a workspace whose pane is unknown becomes "@"
  // plus its issued number, and a known pane becomes the context's pane_id. The caller's own
  // fallback stays when the context has no pane_id.
  if (pane.empty()) {
    fb = "@" + tmuxWorkspaceNumberText(rt, ws);
  } else if (auto it = ctx->find("pane_id"); it != ctx->end()) {
    fb = it->second;
  }
  rt.print(tmuxRenderWith(rt, format, *ctx, fb) + "\n");
}

// Records what tmux knows of a pane this layer made.
void recordPane(const tmuxRuntime& rt, const std::string& ws, const std::string& pane, const std::string& surface,
                const std::vector<std::string>& command) {
  // An empty pane id would become a key of its own in Panes, so nothing is recorded.
  // createWorkspace relies on this when it skipped or failed the pane lookup.
  if (pane.empty()) return;
  (void)rt.updateStore([&](tmuxCompatStore& st) {
    tmuxIssueWorkspaceNumber(st, ws, static_cast<long long>(::time(nullptr)));
    tmuxIssuePaneNumber(st, pane, ws, tmuxStandInPanePid());
    // The entry is looked up after the numbers are issued, and operator[] creates it if it isn't
    // there yet. Only these three fields are overwritten; whatever else the entry holds is kept.
    auto& r = st.Panes[pane];
    r.WorkspaceId = ws;
    r.SurfaceId = surface;
    r.StartCommand = tmuxJoinWords(command);
    return true;
  });
}

// new-session and new-window: a new tmux session or window is a new app workspace.
status createWorkspace(const tmuxRuntime& rt, const tmuxParsed& args, const std::string& title) {
  // Creates the workspace without focus, names it, starts the command and prints the -P line, in
  // that order. Only a failed create or a missing workspace id fails the command; a failed rename
  // or send is ignored because the workspace already exists by then.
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
  std::string text = tmuxPaneStartText(rt, args.positional, dir, args.values("-e"));
  std::string surface, pane;
  // The surface and pane are needed only to send text or to print, so a plain new-window skips
  // these calls. Both ids then stay empty and recordPane does nothing.
  if (!text.empty() || args.hasFlag("-P")) {
    if (auto cur = rt.call(m::surfaceCurrent, tmuxWorkspaceParams(ws))) {
      surface = stringMember(*cur, mb::surfaceID);
      pane = stringMember(*cur, mb::paneID);
    }
    // When the current surface can't be read, the first surface of the workspace takes the text.
    // The pane id may still be empty here, which printCreated handles by printing the workspace
    // number.
    if (surface.empty())
      if (auto s = tmuxGetFirstSurface(rt, ws)) surface = *s;
  }
  recordPane(rt, ws, pane, surface, args.positional);
  if (!text.empty() && !surface.empty()) (void)tmuxSendText(rt, ws, surface, text);
  if (args.hasFlag("-P")) printCreated(rt, args, ws, pane, surface, "@" + ws);
  return {};
}

// Inside single quotes a shell takes every character literally except the quote itself, so each
// quote closes the string, adds a double-quoted quote and opens it again: it's becomes 'it'"'"'s'.
// An empty value gives '', which is still one word.
std::string shellQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Names are written unquoted into the script that writePaneEnvFile builds, so only ASCII letters,
// digits and underscore pass, with no leading digit. A_1 passes; 1A, A-B and the empty string do
// not.
bool isEnvName(std::string_view k) {
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string randomName() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Each digit takes the low four bits of a fresh random value, so the 16 digits carry 64 bits. A
  // name that still collides is caught by O_EXCL when the file is opened.
  for (int i = 0; i < 16; ++i) s += kHex[rd() & 15];
  return s;
}

// Writes the -e assignments to a new 0600 file that removes itself when sourced.
result<std::string> writePaneEnvFile(const tmuxRuntime& rt, const std::vector<std::string>& assignments) {
  std::string dir = tmuxPaneEnvDir(rt);
  if (dir.empty()) return fail("split-window -e: home directory unknown");
  // The parent is everything before the last slash of the directory, and it is made first because
  // mkdir creates one level at a time. EEXIST is accepted for both, since later calls find the
  // directories in place.
  std::string parent = dir.substr(0, dir.rfind('/'));
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir " + parent, errno));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir " + dir, errno));
  struct stat st{};
  // mkdir says nothing about a directory that was already there, so its state is checked here.
  // lstat does not follow a symbolic link, so a link in its place fails the S_ISDIR test; another
  // owner or any group or other permission bit also stops the write.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return fail(dir + " is not a private directory");
  std::string path = dir + "/env-" + randomName() + ".sh";
  // The rm is the first line of the script, so the file is unlinked before any assignment runs.
  // The shell goes on reading the file it already has open.
  std::string body = "rm -f -- " + shellQuoted(path) + "\n";
  for (const auto& a : assignments) {
    // The split is at the first equals sign, so A=b=c exports A with the value b=c, and A= exports
    // an empty value. An entry without an equals sign becomes an unset, and an entry with an
    // unusable name is skipped without failing the rest.
    auto eq = a.find('=');
    std::string key = a.substr(0, eq);
    if (!isEnvName(key)) continue;
    if (eq == std::string::npos)
      body += "unset " + key + "\n";
    else
      body += "export " + key + "=" + shellQuoted(std::string_view(a).substr(eq + 1)) + "\n";
  }
  // O_EXCL with O_CREAT makes the open fail if anything already has this name, so an existing file
  // is never written over. Mode 0600 applies from creation, before the values are written.
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  // A partly written script must not be left behind: it would never be sourced, so its own rm
  // would never run.
  if (auto w = writeAll(fd.get(), body); !w) {
    ::unlink(path.c_str());
    return std::unexpected(w.error());
  }
  return path;
}

}  // namespace

// Builds the line typed into a pane's shell. Directory /tmp/a with the command make gives cd --
// '/tmp/a' && make, so the command runs only if the cd succeeds. The closing carriage return acts
// as Enter. When both parts are blank the result is empty, without the carriage return, and
// callers take that to mean there is nothing to send.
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

std::string tmuxPaneEnvDir(const tmuxRuntime& rt) {
  std::string home = rt.env.home();
  if (home.empty()) return {};
  return home + "/.yorbeterm/tmux-env";
}

// Puts the sourcing of the -e file in front of the command text, joined with &&, so the variables
// are set before the command starts. The text from tmuxShellCommandText already ends in a carriage
// return; only a source line standing alone needs one added. Each call with assignments writes a
// new file, so call it once per pane.
std::string tmuxPaneStartText(const tmuxRuntime& rt, const std::vector<std::string>& words, std::string_view dir,
                              const std::vector<std::string>& envAssignments) {
  std::string text = tmuxShellCommandText(words, dir);
  if (envAssignments.empty()) return text;
  auto file = writePaneEnvFile(rt, envAssignments);
  if (!file) return text;
  // A leading blank keeps the line out of shells' history (ignorespace).
  std::string source = " . " + shellQuoted(*file);
  if (text.empty()) return source + "\r";
  return source + " && " + text;
}

status tmuxNewSession(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  if (args.hasFlag("-A")) return fail("new-session -A is not supported");
  std::string title = args.value("-n");
  // The window name from -n wins over the session name from -s, since both end up as the title of
  // one workspace. With neither, the title is empty and createWorkspace skips the rename.
  if (title.empty()) title = args.value("-s");
  return createWorkspace(rt, args, title);
}

status tmuxNewWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  return createWorkspace(rt, args, args.value("-n"));
}

// Chooses where an unplaced split goes. If the recorded last surface of the right-hand column
// still resolves, the split goes down from it. Otherwise the split goes to the right of the
// caller's surface, or of the recorded main surface, which starts a new column. Returning nullopt
// tells tmuxSplitWindow to keep its own target and direction.
std::optional<tmuxSplitAnchor> tmuxAnchoredSplitTarget(const tmuxRuntime& rt, const std::string& ws) {
  tmuxCompatStore store = loadTmuxCompatStore(rt.storePath);
  auto entry = store.MainVerticalLayouts.find(ws);
  if (entry != store.MainVerticalLayouts.end() && !entry->second.LastColumnSurfaceId.empty()) {
    std::string last = entry->second.LastColumnSurfaceId;
    // The caller id is left empty here because a downward split extends a column and never creates
    // a layout entry.
    if (auto s = tmuxCanonicalSurfaceId(rt, last, ws)) return tmuxSplitAnchor{*s, "", "down"};
    (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) {
      bool changed = false;
      if (auto e = st.MainVerticalLayouts.find(ws);
          e != st.MainVerticalLayouts.end() && e->second.LastColumnSurfaceId == last) {
        e->second.LastColumnSurfaceId.clear();
        changed = true;
      }
      // The erase stands on the left of the || so that it runs even when changed is already true.
      changed = st.LastSplitSurface.erase(ws) > 0 || changed;
      return changed;
    });
    // Assigning a new store invalidates the old iterator, so the entry must be looked up again
    // before it is used below.
    store = loadTmuxCompatStore(rt.storePath);
    entry = store.MainVerticalLayouts.find(ws);
  }
  // The caller is tried before the recorded main surface, so a caller that still resolves in this
  // workspace is split even if the layout names another one.
  std::vector<std::string> candidates = {tmuxCallerSurfaceHandle(rt)};
  if (entry != store.MainVerticalLayouts.end()) candidates.push_back(entry->second.MainSurfaceId);
  for (const auto& c : candidates) {
    if (trimSpace(c).empty()) continue;
    if (auto s = tmuxCanonicalSurfaceId(rt, c, ws)) return tmuxSplitAnchor{*s, *s, "right"};
  }
  // Neither the column, the caller nor the main surface resolves, so the layout entry describes
  // nothing that can be split and the workspace's entries are pruned.
  if (entry != store.MainVerticalLayouts.end())
    (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) { return tmuxPruneWorkspaceEntries(st, ws); });
  return std::nullopt;
}

namespace {

struct paneGeometry {
  // The values -1 and 0 mean unknown. resizeTo gives up on a negative extent or a cell size below
  // 1 instead of computing with it.
  long long columns = -1, rows = -1, cellW = 0, cellH = 0, windowColumns = -1, windowRows = -1;
};

std::optional<paneGeometry> geometryOf(const tmuxRuntime& rt, const std::string& ws, const std::string& pane) {
  auto list = rt.call(m::paneList, tmuxWorkspaceParams(ws));
  if (!list) return std::nullopt;
  for (const auto* p : objectElements(*list, mb::panes)) {
    if (stringMember(*p, mb::id) != pane) continue;
    paneGeometry g;
    g.columns = intFromAny(member(*p, mb::columns));
    g.rows = intFromAny(member(*p, mb::rows));
    g.cellW = intFromAny(member(*p, mb::cellWidthPx));
    g.cellH = intFromAny(member(*p, mb::cellHeightPx));
    // The window's extent in cells is its pixel frame divided by the cell size, so it is computed
    // only when both cell sizes are positive, which also prevents a division by zero. A frame 1000
    // pixels wide with 8-pixel cells gives 125 columns. The floor of 1 covers a frame smaller than
    // one cell.
    if (const json::object* f = objectMember(*list, mb::containerFrame); f && g.cellW > 0 && g.cellH > 0) {
      g.windowColumns = std::max(1LL, static_cast<long long>(floatFromAny(member(*f, mb::width))) / g.cellW);
      g.windowRows = std::max(1LL, static_cast<long long>(floatFromAny(member(*f, mb::height))) / g.cellH);
    }
    return g;
  }
  return std::nullopt;
}

// A size in cells: N, or N% of the window's extent.
long long cellsOf(std::string_view size, long long windowExtent) {
  std::string t = trimSpace(size);
  if (t.ends_with("%")) {
    // A percentage of an unknown extent has no meaning; -1 makes resizeTo stop. Otherwise integer
    // division rounds down: 30% of 125 columns is 3750 / 100 = 37.
    if (windowExtent < 1) return -1;
    return parseInt(t.substr(0, t.size() - 1)) * windowExtent / 100;
  }
  return parseInt(t);
}

// Asks the app to make a pane `want` columns wide or rows high. The app sizes panes
// by moving their edges in pixels, so the result is as exact as its split allows.
void resizeTo(const tmuxRuntime& rt, const std::string& ws, const std::string& pane, bool vertical,
              std::string_view size) {
  auto g = geometryOf(rt, ws, pane);
  if (!g) return;
  long long have = vertical ? g->rows : g->columns;
  long long cell = vertical ? g->cellH : g->cellW;
  long long want = cellsOf(size, vertical ? g->windowRows : g->windowColumns);
  // Nothing is sent when the geometry is unknown, the wanted size is unusable or the pane already
  // has it. Past this point the difference is at least one cell, so the amount below is positive.
  if (have < 0 || cell < 1 || want < 1 || want == have) return;
  json::object r = tmuxWorkspaceParams(ws);
  r[mb::paneID] = pane;
  // The direction carries the sign and the amount is the distance in pixels. Going from 80 to 50
  // columns with 8-pixel cells sends "left" and 30 * 8 = 240.
  r["direction"] = vertical ? (want < have ? "up" : "down") : (want < have ? "left" : "right");
  r["amount"] = cell * (want < have ? have - want : want - have);
  (void)rt.call(m::paneResize, r);
}

}  // namespace

// Splits the target, or the anchor if the main-vertical arrangement applies, then records the new
// surface, adjusts sizes, starts the command and prints, in that order. Once the split has
// succeeded nothing later fails the command, since the pane already exists.
status tmuxSplitWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  std::string ws = t->workspaceId;
  std::string surface = t->surfaceId;
  bool h = args.hasFlag("-h"), b = args.hasFlag("-b");
  std::string direction = h && b ? "left" : b ? "up" : h ? "right" : "down";
  // The main-vertical arrangement places an agent's panes only when the caller left
  // the placement open; an explicit direction, size or full-span split is honoured.
  std::string size = args.value("-l");
  // -p 30 is rewritten as 30%, the same form -l accepts, so cellsOf handles both. A non-empty -l
  // wins over -p.
  if (size.empty() && !args.value("-p").empty()) size = args.value("-p") + "%";
  bool explicitPlacement = h || args.hasFlag("-v") || !size.empty() || args.hasFlag("-f");
  std::string callerSurface;
  bool anchored = false;
  if (!explicitPlacement && !tmuxCallerWorkspaceHandle(rt).empty()) {
    std::string callerWs = tmuxResolvedCallerWorkspaceId(rt);
    if (!callerWs.empty()) {
      // The anchor replaces the workspace, surface and direction together. The split then happens
      // in the caller's workspace, even if the target resolved to another one.
      if (auto anchor = tmuxAnchoredSplitTarget(rt, callerWs)) {
        ws = callerWs;
        surface = anchor->targetSurfaceId;
        direction = anchor->direction;
        callerSurface = anchor->callerSurfaceId;
        anchored = true;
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

  (void)rt.updateStore([&](tmuxCompatStore& st) {
    // The last split is noted for every split, because tmuxSelectLayout uses it as the column's
    // end when no layout is recorded yet. For anchored splits the layout moves on as well: the
    // first split goes right and creates the entry with the caller as main, and the next one goes
    // down from the surface stored here.
    st.LastSplitSurface[ws] = newSurface;
    if (anchored) {
      if (auto e = st.MainVerticalLayouts.find(ws); e != st.MainVerticalLayouts.end())
        e->second.LastColumnSurfaceId = newSurface;
      else if (direction == "right" && !callerSurface.empty())
        st.MainVerticalLayouts[ws] = mainVerticalState{callerSurface, newSurface};
    }
    return true;
  });
  recordPane(rt, ws, newPane, newSurface, args.positional);
  // A requested size is not followed by an equalize, which would undo it. An anchored split has no
  // size, so its column is evened out instead.
  if (!size.empty() && !newPane.empty())
    resizeTo(rt, ws, newPane, direction == "down" || direction == "up", size);
  else if (anchored)
    equalize(rt, ws, "vertical");
  std::string text = tmuxPaneStartText(rt, args.positional, args.value("-c"), args.values("-e"));
  if (!text.empty()) (void)tmuxSendText(rt, ws, newSurface, text);
  if (args.hasFlag("-P")) printCreated(rt, args, ws, newPane, newSurface, newSurface);
  return {};
}

status tmuxSelectWindow(const tmuxRuntime& rt, const tmuxParsed&, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  auto r = rt.call(m::workspaceSelect, tmuxWorkspaceParams(t->workspaceId));
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxSelectPane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  // These options are accepted as a successful no-op. The return comes before the target is
  // resolved, so the pane is not focused and a bad target is not reported.
  if (!args.value("-P").empty() || !args.value("-T").empty()) return {};
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  json::object p = tmuxWorkspaceParams(t->workspaceId);
  p[mb::paneID] = t->paneId;
  auto r = rt.call(m::paneFocus, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The stored state is pruned only after the app has closed the workspace, so a failed close leaves
// it intact. A failed prune is ignored because the workspace is already gone.
status tmuxCloseWorkspace(const tmuxRuntime& rt, const std::string& workspaceId) {
  auto r = rt.call(m::workspaceClose, tmuxWorkspaceParams(workspaceId));
  if (!r) return std::unexpected(r.error());
  (void)tmuxPruneCompatWorkspaceState(rt.storePath, workspaceId);
  return {};
}

status tmuxKillWindow(const tmuxRuntime& rt, const tmuxParsed&, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  return tmuxCloseWorkspace(rt, t->workspaceId);
}

status tmuxKillPane(const tmuxRuntime& rt, const tmuxParsed&, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  json::object p = tmuxWorkspaceParams(t->workspaceId);
  p[mb::surfaceID] = t->surfaceId;
  auto r = rt.call(m::surfaceClose, p);
  if (!r) return std::unexpected(r.error());
  (void)tmuxPruneCompatSurfaceState(rt.storePath, t->workspaceId, t->surfaceId);
  // The pane is gone: its number is not reused, and no longer names it.
  (void)rt.updateStore([&](tmuxCompatStore& st) {
    bool changed = false;
    for (auto it = st.Panes.begin(); it != st.Panes.end();) {
      // The surface comparison finds a record filed under another pane id. It is skipped for an
      // empty surface id, which would otherwise match every record that has no surface.
      if (it->first == t->paneId || (!t->surfaceId.empty() && it->second.SurfaceId == t->surfaceId)) {
        // The pane's options go first because their key is built from it->first, which is no
        // longer valid once the record is erased.
        changed = st.Options.erase("pane:" + it->first) > 0 || changed;
        it = st.Panes.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  });
  equalize(rt, t->workspaceId, "vertical");
  return {};
}

status tmuxRenameWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  std::string title = trimSpace(tmuxJoinWords(args.positional));
  if (title.empty()) return fail("rename-window requires a title");
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  json::object p = tmuxWorkspaceParams(t->workspaceId);
  p["title"] = title;
  auto r = rt.call(m::workspaceRename, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxLastPane(const tmuxRuntime& rt, const tmuxParsed&, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  auto r = rt.call(m::paneLast, tmuxWorkspaceParams(t->workspaceId));
  if (!r) return std::unexpected(r.error());
  return {};
}

status tmuxHasSession(const tmuxRuntime&, const tmuxParsed&, tmuxTarget& target) {
  // tmux's own words: agents wait for "can't find session" to know it is gone.
  if (!target.resolve()) return fail("can't find session: " + trimSpace(target.text()));
  return {};
}

namespace {

std::string withoutPercent(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '%'), s.end());
  return s;
}

}  // namespace

status tmuxResizePane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  bool L = args.hasFlag("-L"), U = args.hasFlag("-U"), D = args.hasFlag("-D"), R = args.hasFlag("-R");
  if (!L && !U && !D && !R) {
    // Absolute sizes: -x columns, -y rows, either as N or as N% of the window.
    std::string x = args.value("-x"), y = args.value("-y");
    // Each call reads the geometry afresh, so the height is worked out from the layout as the
    // width change left it.
    if (!x.empty()) resizeTo(rt, t->workspaceId, t->paneId, false, x);
    if (!y.empty()) resizeTo(rt, t->workspaceId, t->paneId, true, y);
    return {};
  }
  std::string direction = L ? "left" : U ? "up" : D ? "down" : "right";
  std::string amountText = args.value("-x");
  if (amountText.empty()) amountText = args.value("-y");
  if (amountText.empty()) amountText = args.positional.empty() ? "5" : args.positional.front();
  // Relative resizing drops the percent sign, so 10% counts as 10. The amount comes from -x, then
  // -y, then the first argument, and anything below 1 becomes the default of 5.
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

status tmuxSelectLayout(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  std::string layout = args.positional.empty() ? std::string() : args.positional.front();
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  const std::string& ws = t->workspaceId;
  equalize(rt, ws, layout == "main-vertical" ? "vertical" : layout == "main-horizontal" ? "horizontal" : "");
  // Any other named layout ends the main-vertical arrangement, so the stored state is pruned.
  // Without a name the splits are only equalized and the state is kept.
  if (layout != "main-vertical") {
    if (!layout.empty()) (void)tmuxPruneCompatWorkspaceState(rt.storePath, ws);
    return {};
  }
  std::string caller = tmuxCallerSurfaceHandle(rt);
  if (!caller.empty()) {
    (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) {
      std::string last;
      if (auto e = st.MainVerticalLayouts.find(ws); e != st.MainVerticalLayouts.end())
        last = e->second.LastColumnSurfaceId;
      // An existing column end is kept; otherwise the latest split in this workspace takes its
      // place, so panes made before the layout was chosen are continued downwards. If both are
      // empty, the next unplaced split starts a column to the right.
      if (last.empty()) {
        if (auto l = st.LastSplitSurface.find(ws); l != st.LastSplitSurface.end()) last = l->second;
      }
      st.MainVerticalLayouts[ws] = mainVerticalState{caller, last};
      return true;
    });
  }
  return {};
}

}  // namespace yorbe
