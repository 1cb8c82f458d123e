#include "tmux/tmux_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/fd.h"
#include "common/home_dir.h"
#include "common/json.h"
#include "common/strings.h"

namespace yorbe {

namespace {

constexpr std::string_view kBuffers = "buffers";
constexpr std::string_view kHooks = "hooks";
constexpr std::string_view kMainVertical = "mainVerticalLayouts";
constexpr std::string_view kLastSplit = "lastSplitSurface";
constexpr std::string_view kMainSurface = "mainSurfaceId";
constexpr std::string_view kLastColumn = "lastColumnSurfaceId";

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
  for (int i = 0; i < 12; ++i) s += kHex[rd() & 15];
  return s;
}

}  // namespace

std::string tmuxCompatStoreURL(std::string_view home) {
  if (home.empty()) return {};
  return std::string(home) + "/.yorbeterm/tmux-compat-store.json";
}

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
  return s;
}

std::string encodeTmuxCompatStore(const tmuxCompatStore& store) {
  json::object o;
  if (!store.Buffers.empty()) o[kBuffers] = encodeStringMap(store.Buffers);
  if (!store.Hooks.empty()) o[kHooks] = encodeStringMap(store.Hooks);
  if (!store.MainVerticalLayouts.empty()) {
    json::object layouts;
    for (const auto& [ws, st] : store.MainVerticalLayouts) {
      json::object e;
      e[kMainSurface] = st.MainSurfaceId;
      if (!st.LastColumnSurfaceId.empty()) e[kLastColumn] = st.LastColumnSurfaceId;
      layouts[ws] = std::move(e);
    }
    o[kMainVertical] = std::move(layouts);
  }
  if (!store.LastSplitSurface.empty()) o[kLastSplit] = encodeStringMap(store.LastSplitSurface);
  return encodeJSON(o);
}

tmuxCompatStore loadTmuxCompatStore(const std::string& path) {
  if (path.empty()) return {};
  auto content = readFile(path);
  if (!content) return {};
  auto s = decodeTmuxCompatStore(*content);
  if (!s) return {};
  return std::move(*s);
}

status saveTmuxCompatStore(const std::string& path, const tmuxCompatStore& store) {
  if (path.empty()) return fail("tmux store: home directory unknown");
  std::string dir = dirOf(path);
  if (auto s = makeStoreDirectory(dir); !s) return s;
  std::string data = encodeTmuxCompatStore(store);
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + randomSuffix();
  uniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(sysError("open " + tmp, errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto w = writeAll(fd.get(), data); !w) {
    cleanup();
    return w;
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    cleanup();
    return std::unexpected(sysError("fsync " + tmp, e));
  }
  fd.reset();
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
  std::string lockPath = path + ".lock";
  uniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(sysError("open " + lockPath, errno));
  // A lock file made by an older build was 0644.
  if (struct stat st{}; ::fstat(lock.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(lock.get(), 0600);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(sysError("flock " + lockPath, errno));
  }
  tmuxCompatStore store = loadTmuxCompatStore(path);
  status out;
  if (change(store)) out = saveTmuxCompatStore(path, store);
  ::flock(lock.get(), LOCK_UN);
  return out;
}

bool tmuxPruneWorkspaceEntries(tmuxCompatStore& store, const std::string& workspaceId) {
  bool changed = store.MainVerticalLayouts.erase(workspaceId) > 0;
  changed = store.LastSplitSurface.erase(workspaceId) > 0 || changed;
  return changed;
}

bool tmuxPruneSurfaceEntries(tmuxCompatStore& store, const std::string& workspaceId, const std::string& surfaceId) {
  bool changed = false;
  if (auto it = store.LastSplitSurface.find(workspaceId); it != store.LastSplitSurface.end() && it->second == surfaceId) {
    store.LastSplitSurface.erase(it);
    changed = true;
  }
  if (auto it = store.MainVerticalLayouts.find(workspaceId); it != store.MainVerticalLayouts.end()) {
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

status tmuxPruneCompatWorkspaceState(const std::string& path, const std::string& workspaceId) {
  return updateTmuxCompatStore(path, [&](tmuxCompatStore& s) { return tmuxPruneWorkspaceEntries(s, workspaceId); });
}

status tmuxPruneCompatSurfaceState(const std::string& path, const std::string& workspaceId,
                                   const std::string& surfaceId) {
  return updateTmuxCompatStore(path,
                               [&](tmuxCompatStore& s) { return tmuxPruneSurfaceEntries(s, workspaceId, surfaceId); });
}

}  // namespace yorbe
