/*
 * Turns one JSON file into a tmuxCompatStore and back, so that commands run as separate processes
 * share buffers, options and issued numbers. Changes go through updateTmuxCompatStore, which locks
 * a neighbouring file, loads the store, lets a callback edit it and saves if the callback returns
 * true. Saving writes a temporary file and renames it into place, so loading needs no lock. The
 * issuing and pruning functions edit a store in memory and return whether it changed; those that
 * take a path run them under the lock. A callback must not start another update of the same path,
 * as it would wait for a lock its own caller holds.
 */
#include "tmux/tmux_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>

#include "common/fd.h"
#include "common/home_dir.h"
#include "common/json.h"
#include "common/strings.h"

namespace yorbe {

namespace {

// These keys are the file's format. If one is changed, entries under the old spelling are no
// longer read, and the next save leaves them out.
constexpr std::string_view kBuffers = "buffers";
constexpr std::string_view kHooks = "hooks";
constexpr std::string_view kMainVertical = "mainVerticalLayouts";
constexpr std::string_view kLastSplit = "lastSplitSurface";
constexpr std::string_view kMainSurface = "mainSurfaceId";
constexpr std::string_view kLastColumn = "lastColumnSurfaceId";
constexpr std::string_view kPanes = "panes";
constexpr std::string_view kWorkspaces = "workspaces";
constexpr std::string_view kNextPane = "nextPaneId";
constexpr std::string_view kNextWorkspace = "nextWorkspaceId";
constexpr std::string_view kOptions = "options";

// Reads a whole number in whichever of the three number forms the parser chose. A missing key or
// another type gives dflt.
long long intOf(const json::object& o, std::string_view key, long long dflt) {
  const json::value* v = o.if_contains(key);
  if (!v) return dflt;
  if (v->is_int64()) return v->get_int64();
  // Clearing the top bit keeps the result from turning negative: 2^63 + 5 reads as 5.
  if (v->is_uint64()) return static_cast<long long>(v->get_uint64() & 0x7fffffffffffffffULL);
  if (v->is_double()) {
    double d = v->get_double();
    // Converting a double outside the range of long long is undefined, so such values give dflt.
    // The test is written as a negation so that NaN, which fails both comparisons, is caught too.
    // Inside the range the fraction is dropped, so 3.9 reads as 3.
    if (!(d > -9.2e18 && d < 9.2e18)) return dflt;
    return static_cast<long long>(d);
  }
  return dflt;
}

// Missing and wrongly typed values both read as empty text, which is also how the encoder's
// omitted fields come back.
std::string strOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The id tables and options came later than the first four maps; an entry of the
// wrong shape is skipped rather than costing the whole store.
void decodeLaterKeys(const json::object& o, tmuxCompatStore& s) {
  if (const json::value* v = o.if_contains(kPanes); v && v->is_object()) {
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_object()) continue;
      const json::object& e = kv.value().get_object();
      tmuxPaneRecord r;
      r.Number = intOf(e, "id", -1);
      // -1 marks an id that is missing or not a number. A record without a usable number is
      // dropped, so its pane gets a fresh one when it is next seen.
      if (r.Number < 0) continue;
      r.WorkspaceId = strOf(e, "workspace");
      r.SurfaceId = strOf(e, "surface");
      r.Pid = intOf(e, "pid", 0);
      r.StartCommand = strOf(e, "startCommand");
      s.Panes[std::string(kv.key())] = std::move(r);
    }
  }
  if (const json::value* v = o.if_contains(kWorkspaces); v && v->is_object()) {
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_object()) continue;
      tmuxWorkspaceRecord r;
      r.Number = intOf(kv.value().get_object(), "id", -1);
      if (r.Number < 0) continue;
      r.Created = intOf(kv.value().get_object(), "created", 0);
      s.Workspaces[std::string(kv.key())] = r;
    }
  }
  s.NextPaneNumber = intOf(o, kNextPane, 0);
  s.NextWorkspaceNumber = intOf(o, kNextWorkspace, 0);
  // Never issue a number twice, whatever the counters say.
  for (const auto& [id, r] : s.Panes) s.NextPaneNumber = std::max(s.NextPaneNumber, r.Number + 1);
  // With workspaces 0 and 4 on record and a stored counter of 2, the next number becomes 5. A
  // higher stored counter stands, so numbers whose records are gone are not issued again.
  for (const auto& [id, r] : s.Workspaces) s.NextWorkspaceNumber = std::max(s.NextWorkspaceNumber, r.Number + 1);
  if (const json::value* v = o.if_contains(kOptions); v && v->is_object()) {
    for (const auto& scope : v->get_object()) {
      if (!scope.value().is_object()) continue;
      // Values that are not strings are skipped one by one, so a scope may end up with an empty
      // map, which the encoder leaves out.
      auto& m = s.Options[std::string(scope.key())];
      for (const auto& kv : scope.value().get_object())
        if (kv.value().is_string()) m[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
}

// A map of strings; null counts as empty, as a JSON decoder into a map does.
bool decodeStringMap(const json::value* v, std::map<std::string, std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& kv : v->get_object()) {
    if (kv.value().is_null()) {
      out[std::string(kv.key())] = "";
      continue;
    }
    if (!kv.value().is_string()) return false;
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return true;
}

// A missing or null field leaves out as it was; a value of another type returns false and fails
// the decode.
bool decodeField(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

json::object encodeStringMap(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Paste buffers hold captured pane text (secrets on screen included): the store's
// directory is the user's alone and the files are owner-only.
status makeStoreDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  return makeOwnerOnlyDirectory(dir);
}

std::string randomSuffix() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Each step keeps four random bits as one hex digit, so the suffix is 12 digits or 48 bits.
  for (int i = 0; i < 12; ++i) s += kHex[rd() & 15];
  return s;
}

}  // namespace

// An unknown home gives an empty path. Loading from that reads as an empty store, while saving and
// updating fail with a message.
std::string tmuxCompatStoreURL(std::string_view home) {
  if (home.empty()) return {};
  return std::string(home) + "/.yorbeterm/tmux-compat-store.json";
}

// A null document is an empty store. The maps for buffers, hooks, last splits and layouts are
// strict, and one bad entry fails the decode; the rest is left to decodeLaterKeys, which does not
// fail.
result<tmuxCompatStore> decodeTmuxCompatStore(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return tmuxCompatStore{};
  if (!v->is_object()) return fail("tmux store is not a JSON object");
  const json::object& o = v->get_object();
  tmuxCompatStore s;
  if (!decodeStringMap(o.if_contains(kBuffers), s.Buffers) || !decodeStringMap(o.if_contains(kHooks), s.Hooks) ||
      !decodeStringMap(o.if_contains(kLastSplit), s.LastSplitSurface))
    return fail("tmux store has a malformed map");
  if (const json::value* mv = o.if_contains(kMainVertical); mv && !mv->is_null()) {
    if (!mv->is_object()) return fail("tmux store has a malformed map");
    for (const auto& kv : mv->get_object()) {
      // A null layout is kept as a state with both surface ids empty.
      mainVerticalState st;
      if (!kv.value().is_null()) {
        if (!kv.value().is_object()) return fail("tmux store has a malformed layout");
        if (!decodeField(kv.value().get_object(), kMainSurface, st.MainSurfaceId) ||
            !decodeField(kv.value().get_object(), kLastColumn, st.LastColumnSurfaceId))
          return fail("tmux store has a malformed layout");
      }
      s.MainVerticalLayouts[std::string(kv.key())] = std::move(st);
    }
  }
  decodeLaterKeys(o, s);
  return s;
}

// Empty maps, empty texts and zero counters are mostly left out, and decoding fills in the same
// empty values, so a store survives the round trip.
std::string encodeTmuxCompatStore(const tmuxCompatStore& store) {
  json::object o;
  if (!store.Buffers.empty()) o[kBuffers] = encodeStringMap(store.Buffers);
  if (!store.Hooks.empty()) o[kHooks] = encodeStringMap(store.Hooks);
  if (!store.MainVerticalLayouts.empty()) {
    json::object layouts;
    for (const auto& [ws, st] : store.MainVerticalLayouts) {
      json::object e;
      // Written even when empty, unlike the last column's id, which is left out.
      e[kMainSurface] = st.MainSurfaceId;
      if (!st.LastColumnSurfaceId.empty()) e[kLastColumn] = st.LastColumnSurfaceId;
      layouts[ws] = std::move(e);
    }
    o[kMainVertical] = std::move(layouts);
  }
  if (!store.LastSplitSurface.empty()) o[kLastSplit] = encodeStringMap(store.LastSplitSurface);
  if (!store.Panes.empty()) {
    json::object panes;
    for (const auto& [id, r] : store.Panes) {
      json::object e;
      e["id"] = r.Number;
      if (!r.WorkspaceId.empty()) e["workspace"] = r.WorkspaceId;
      if (!r.SurfaceId.empty()) e["surface"] = r.SurfaceId;
      // Zero stands for an unknown process id, which is also what decoding gives when the key is
      // absent.
      if (r.Pid > 0) e["pid"] = r.Pid;
      if (!r.StartCommand.empty()) e["startCommand"] = r.StartCommand;
      panes[id] = std::move(e);
    }
    o[kPanes] = std::move(panes);
  }
  if (!store.Workspaces.empty()) {
    json::object wss;
    for (const auto& [id, r] : store.Workspaces) {
      json::object e;
      e["id"] = r.Number;
      if (r.Created > 0) e["created"] = r.Created;
      wss[id] = std::move(e);
    }
    o[kWorkspaces] = std::move(wss);
  }
  if (store.NextPaneNumber > 0) o[kNextPane] = store.NextPaneNumber;
  if (store.NextWorkspaceNumber > 0) o[kNextWorkspace] = store.NextWorkspaceNumber;
  if (!store.Options.empty()) {
    json::object opts;
    for (const auto& [scope, m] : store.Options)
      if (!m.empty()) opts[scope] = encodeStringMap(m);
    // If all scopes were empty, the key itself is left out as well.
    if (!opts.empty()) o[kOptions] = std::move(opts);
  }
  return encodeJSON(o);
}

// A missing, unreadable or malformed file reads as an empty store, so the first command on a new
// system needs no setup and callers have no error to handle.
tmuxCompatStore loadTmuxCompatStore(const std::string& path) {
  if (path.empty()) return {};
  auto content = readFile(path);
  if (!content) return {};
  auto s = decodeTmuxCompatStore(*content);
  if (!s) return {};
  return std::move(*s);
}

// Replaces the file as a whole. It takes no lock itself, so a change based on the file's earlier
// content has to come through updateTmuxCompatStore.
status saveTmuxCompatStore(const std::string& path, const tmuxCompatStore& store) {
  if (path.empty()) return fail("tmux store: home directory unknown");
  std::string dir = dirOf(path);
  if (auto s = makeStoreDirectory(dir); !s) return s;
  std::string data = encodeTmuxCompatStore(store);
  // The temporary file lies beside the real one because rename works only within one file system.
  // The process id and random suffix keep concurrent savers apart.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + randomSuffix();
  // O_EXCL refuses a name that already exists, so the data goes into a new file with owner-only
  // mode, not one that was lying there.
  uniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(sysError("open " + tmp, errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto w = writeAll(fd.get(), data); !w) {
    cleanup();
    return w;
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the store's name
  // on a file whose content was not yet written.
  if (::fsync(fd.get()) != 0) {
    // errno is saved first because the unlink in cleanup can change it.
    int e = errno;
    cleanup();
    return std::unexpected(sysError("fsync " + tmp, e));
  }
  fd.reset();
  // The rename swaps the files in one step, so a reader opens either the old store or the new one,
  // not a half-written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return std::unexpected(sysError("rename " + tmp, e));
  }
  return {};
}

status updateTmuxCompatStore(const std::string& path, const std::function<bool(tmuxCompatStore&)>& change) {
  if (path.empty()) return fail("tmux store: home directory unknown");
  if (auto s = makeStoreDirectory(dirOf(path)); !s) return s;
  // The lock has a file of its own because a save replaces the store's file. A lock on the store
  // would stay with the old file, and a process opening the new one would not be held back.
  std::string lockPath = path + ".lock";
  uniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(sysError("open " + lockPath, errno));
  // A lock file made by an older build was 0644.
  if (struct stat st{}; ::fstat(lock.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(lock.get(), 0600);
  // Waits until the other holder is done. A signal can interrupt the wait, and then it is started
  // again.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(sysError("flock " + lockPath, errno));
  }
  // Loaded only once the lock is held; a copy read earlier could miss another process's change and
  // overwrite it on saving.
  tmuxCompatStore store = loadTmuxCompatStore(path);
  // Stays a success when the callback returns false, in which case the file is not touched.
  status out;
  if (change(store)) out = saveTmuxCompatStore(path, store);
  ::flock(lock.get(), LOCK_UN);
  return out;
}

// A pane already on record keeps its number and process id. The one thing filled in later is a
// workspace that was empty. It edits the store in memory, so two processes get different numbers
// only if it runs inside a locked update.
bool tmuxIssuePaneNumber(tmuxCompatStore& store, const std::string& paneId, const std::string& workspaceId,
                         long long pid) {
  auto it = store.Panes.find(paneId);
  if (it != store.Panes.end()) {
    if (it->second.WorkspaceId.empty() && !workspaceId.empty()) {
      it->second.WorkspaceId = workspaceId;
      return true;
    }
    return false;
  }
  tmuxPaneRecord r;
  // With the counter at 5 the pane gets 5 and the next one will get 6.
  r.Number = store.NextPaneNumber++;
  r.WorkspaceId = workspaceId;
  r.Pid = pid;
  store.Panes[paneId] = std::move(r);
  return true;
}

// The first sighting fixes both the number and the creation time; now is ignored for a workspace
// already on record.
bool tmuxIssueWorkspaceNumber(tmuxCompatStore& store, const std::string& workspaceId, long long now) {
  if (store.Workspaces.count(workspaceId)) return false;
  store.Workspaces[workspaceId] = tmuxWorkspaceRecord{store.NextWorkspaceNumber++, now};
  return true;
}

long long tmuxPaneNumber(const std::string& path, const std::string& paneId, const std::string& workspaceId,
                         long long pid) {
  long long n = -1;
  auto s = updateTmuxCompatStore(path, [&](tmuxCompatStore& st) {
    bool changed = tmuxIssuePaneNumber(st, paneId, workspaceId, pid);
    // The entry exists by now, found or just issued, so this lookup does not create one.
    n = st.Panes[paneId].Number;
    return changed;
  });
  // If the save failed, the number was not kept and could later go to another pane, so -1 is
  // returned instead of n.
  return s ? n : -1;
}

// Works like tmuxPaneNumber, with the current time as the creation time of a workspace seen for
// the first time.
long long tmuxWorkspaceNumber(const std::string& path, const std::string& workspaceId) {
  long long n = -1;
  auto s = updateTmuxCompatStore(path, [&](tmuxCompatStore& st) {
    bool changed = tmuxIssueWorkspaceNumber(st, workspaceId, static_cast<long long>(::time(nullptr)));
    n = st.Workspaces[workspaceId].Number;
    return changed;
  });
  return s ? n : -1;
}

bool tmuxPruneWorkspaceEntries(tmuxCompatStore& store, const std::string& workspaceId) {
  bool changed = store.MainVerticalLayouts.erase(workspaceId) > 0;
  // The erase stands left of the || so that it runs even when changed is already true. Pane and
  // workspace numbers are not removed here, so they are not issued again.
  changed = store.LastSplitSurface.erase(workspaceId) > 0 || changed;
  return changed;
}

// Forgets a surface in the split and layout entries of its workspace. Entries that name other
// surfaces stay, unless the main surface of the layout is the one that goes.
bool tmuxPruneSurfaceEntries(tmuxCompatStore& store, const std::string& workspaceId, const std::string& surfaceId) {
  bool changed = false;
  if (auto it = store.LastSplitSurface.find(workspaceId); it != store.LastSplitSurface.end() && it->second == surfaceId) {
    store.LastSplitSurface.erase(it);
    changed = true;
  }
  if (auto it = store.MainVerticalLayouts.find(workspaceId); it != store.MainVerticalLayouts.end()) {
    // A layout cannot outlive its main surface, so the layout goes, and the last split with it
    // whichever surface that names. Losing the last column's surface only clears that id and keeps
    // the layout.
    if (it->second.MainSurfaceId == surfaceId) {
      store.MainVerticalLayouts.erase(it);
      store.LastSplitSurface.erase(workspaceId);
      changed = true;
    } else if (it->second.LastColumnSurfaceId == surfaceId) {
      it->second.LastColumnSurfaceId.clear();
      changed = true;
    }
  }
  return changed;
}

// A workspace without such entries leaves the file unwritten and still counts as success.
status tmuxPruneCompatWorkspaceState(const std::string& path, const std::string& workspaceId) {
  return updateTmuxCompatStore(path, [&](tmuxCompatStore& s) { return tmuxPruneWorkspaceEntries(s, workspaceId); });
}

status tmuxPruneCompatSurfaceState(const std::string& path, const std::string& workspaceId,
                                   const std::string& surfaceId) {
  return updateTmuxCompatStore(path,
                               [&](tmuxCompatStore& s) { return tmuxPruneSurfaceEntries(s, workspaceId, surfaceId); });
}

}  // namespace yorbe
