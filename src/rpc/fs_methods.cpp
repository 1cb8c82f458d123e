// Files, git and watches: the home directory, directory listings (directories first),
// git runs with captured output, and change notifications on inotify.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "common/fault.h"
#include "common/fd.h"
#include "common/queue.h"
#include "common/text_case.h"
#include "rpc/git_exec.h"
#include "rpc/rpc_server.h"

namespace yorbe {

// One watch: its own inotify instance and the task that turns its events into
// "fs.watch.event" messages. The task runs in the connection's task group. Closing
// wakes it through the stop pipe and waits until it has finished, so that no event of
// a stopped watch follows the answer to "fs.watch.stop".
struct fsWatchState {
  std::string id;
  uniqueFd inotifyFd;
  // Nothing is ever written to this pipe. Closing its write end makes the read end report a
  // hang-up, which the pump's poll takes as the order to stop.
  fdPair stopPipe;
  oneShot taskDone;  // fired when the task has ended, or when none was started
  // Guards the reset of the write end, which close() and the pump's stop callback may do from
  // different threads.
  std::mutex closeMu;

  // Blocks until the pump has ended, so the pump itself must not call it: taskDone fires only
  // after its loop returns. The wait is outside the lock so that a stop callback needing closeMu
  // is not held up meanwhile.
  void close() {
    {
      std::lock_guard lk(closeMu);
      stopPipe.write.reset();
    }
    taskDone.wait();
  }
};

namespace {

struct fsDirEntry {
  std::string Name;
  bool IsDir = false;
};

rpcResponse handleHomedir(rpcServer&, const json::value* id, const json::object*) {
  const char* home = ::getenv("HOME");
  if (!home) return rpcFail(id, "homedir_failed", "$HOME is not defined");
  std::string h(home);
  if (h.empty()) return rpcFail(id, "homedir_failed", "$HOME is not defined");
  return rpcOK(id, json::object{{"path", h}});
}

// Paths and arguments go to C interfaces that would stop at a NUL byte and silently
// use a different, shorter path; such values are refused instead.
bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Returns the entries in the order the directory gives them. An error halfway discards what was
// read, so a caller gets a complete pass or an error.
result<std::vector<fsDirEntry>> readDirEntries(const std::string& path) {
  if (hasNUL(path)) return std::unexpected(sysError("open " + path, EINVAL));
  DIR* d = ::opendir(path.c_str());  // glibc opens it close-on-exec
  if (!d) return std::unexpected(sysError("open " + path, errno));
  std::vector<fsDirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. The
    // stat calls below may leave it set, so it is cleared before each read.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(sysError("readdirent " + path, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fsDirEntry ent;
    ent.Name = std::string(name);
    unsigned char type = e->d_type;
    std::string full = path + "/" + ent.Name;
    // Some file systems do not fill in d_type. If lstat fails too, for instance because the entry
    // was just removed, it is still listed, as a non-directory.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(full.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    if (type == DT_DIR) {
      ent.IsDir = true;
    } else if (type == DT_LNK) {
      struct stat st;
      // stat follows the link, so a link to a directory counts as one; a dangling link does not.
      ent.IsDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(ent));
  }
  return out;
}

// Directories first, then by the lower-cased name; equal lower-case names keep byte order.
void sortDirEntries(std::vector<fsDirEntry>& entries) {
  // This byte-order pass settles ties for the stable sort below. Files "a", "B", "A" and directory
  // "z" become A, B, a, z here, and z, A, a, B in the end.
  std::sort(entries.begin(), entries.end(), [](const fsDirEntry& a, const fsDirEntry& b) { return a.Name < b.Name; });
  std::vector<std::pair<std::string, fsDirEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move is only a cast here: the key is computed from Name before the pair's constructor
  // takes the entry, whichever argument is evaluated first.
  for (auto& e : entries) keyed.emplace_back(toLowerUnicode(e.Name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.IsDir != b.second.IsDir) return a.second.IsDir;
    return a.first < b.first;
  });
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

rpcResponse handleListdir(rpcServer&, const json::value* id, const json::object* params) {
  auto path = getStringParam(params, "path");
  if (!path || path->empty()) return rpcFail(id, "invalid_params", "fs.listdir requires path");
  auto entries = readDirEntries(*path);
  if (!entries) return rpcFail(id, "read_failed", entries.error().msg);
  sortDirEntries(*entries);
  json::array arr;
  arr.reserve(entries->size());
  for (auto& e : *entries) {
    json::object o;
    o["name"] = e.Name;
    o["is_dir"] = e.IsDir;
    arr.push_back(std::move(o));
  }
  // Entries are records: "name" before "is_dir", not sorted like the result's own keys.
  auto resp = rpcOK(id, json::object{{"entries", std::move(arr)}});
  resp.ResultInWireOrder = true;
  return resp;
}

// A missing, non-numeric or below-1 value gives 5000 ms, and anything above 60000 gives 60000.
std::chrono::milliseconds gitTimeout(const json::object* params) {
  long long ms = 0;
  if (params) {
    if (auto it = params->find("timeout_ms"); it != params->end()) {
      const auto& v = it->value();
      if (v.is_int64()) ms = v.get_int64();
      else if (v.is_uint64()) ms = v.get_uint64() > 60000 ? 60001 : static_cast<long long>(v.get_uint64());
      else if (v.is_double()) {
        // The range is checked before the cast, because converting a double like 1e300 to long
        // long is undefined. 60001 merely stands for "over the cap" and is clamped below; 2.9
        // gives 2 ms, while 0.9 gives 0 and so the default.
        double d = std::trunc(v.get_double());
        ms = d > 60000 ? 60001 : d < 1 ? 0 : static_cast<long long>(d);
      }
    }
  }
  if (ms < 1) ms = 5000;
  if (ms > 60000) ms = 60000;
  return std::chrono::milliseconds(ms);
}

rpcResponse handleGitExec(rpcServer&, const json::value* id, const json::object* params) {
  auto cwd = getStringParam(params, "cwd");
  if (!cwd || cwd->empty()) return rpcFail(id, "invalid_params", "git.exec requires cwd");
  const json::array* argsArr = nullptr;
  if (params)
    if (auto it = params->find("args"); it != params->end() && it->value().is_array())
      argsArr = &it->value().get_array();
  if (!argsArr || argsArr->empty()) return rpcFail(id, "invalid_params", "git.exec requires args");
  std::vector<std::string> args;
  args.reserve(argsArr->size());
  for (const auto& a : *argsArr) {
    if (!a.is_string()) return rpcFail(id, "invalid_params", "git.exec args must be strings");
    args.emplace_back(a.get_string());
  }
  if (hasNUL(*cwd) || std::any_of(args.begin(), args.end(), [](const std::string& a) { return hasNUL(a); }))
    return rpcFail(id, "git_exec_failed", sysError("exec git", EINVAL).msg);
  auto r = runCapturedProgram("git", args, *cwd, gitTimeout(params));
  // Only a run that could not be carried out fails the request. A git that exits non-zero, or is
  // killed at the timeout, still yields a successful response with its exit code and captured
  // output.
  if (!r) return rpcFail(id, "git_exec_failed", r.error().msg);
  json::object o;
  o["exit_code"] = r->exitCode;
  o["stderr"] = json::string(r->stderrBytes);
  o["stdout"] = json::string(r->stdoutBytes);
  return rpcOK(id, std::move(o));
}

// Writes to existing files are not in the mask, so only entries appearing, vanishing or moving are
// reported, and not those inside subdirectories.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF;

// Sends the same message for each matching event, without name or kind, so a client has to look
// again itself. A rename inside the directory yields two: moved-from and moved-to.
void fsWatchPumpLoop(rpcServer& srv, fsWatchState& w) {
  alignas(inotify_event) char buf[65536];
  rpcEvent ev;
  ev.Event = "fs.watch.event";
  ev.WatchID = w.id;
  bool watching = true;
  for (;;) {
    pollfd p[2] = {{w.inotifyFd.get(), POLLIN, 0}, {w.stopPipe.read.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the inotify descriptor, so events still unread when the watch is closed are
    // dropped.
    if (p[1].revents) return;  // closed
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    ssize_t n = ::read(w.inotifyFd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + off);
      // Advances before the checks below, whose continue would otherwise loop on the same event.
      // len includes the padding: "a.txt" is padded to 16 bytes, so with the 16-byte header off
      // moves by 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (!watching || (e->mask & (IN_Q_OVERFLOW | IN_IGNORED))) continue;  // overflow is an error item: ignored
      if (e->mask & kWatchMask) (void)srv.frameWriter.writeEvent(ev);
      // inotify follows the inode rather than the path, so a moved directory would go on reporting
      // from its new place unless the watch is removed.
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The watched path is gone from where it was: keep the id, stop reporting.
        ::inotify_rm_watch(w.inotifyFd.get(), e->wd);
        watching = false;
      }
    }
  }
}

void fsWatchPump(rpcServer& srv, fsWatchState& w, const std::stop_token& stop) {
  // A stop request of the connection's tasks closes the watch like "fs.watch.stop".
  std::stop_callback onStop(stop, [&w] {
    // Must not wait for taskDone: if stop was already requested, this callback runs on the pump's
    // own thread, before the loop starts.
    std::lock_guard lk(w.closeMu);
    w.stopPipe.write.reset();
  });
  runGuarded("fs watch panic", [&] { fsWatchPumpLoop(srv, w); });
  w.taskDone.fire();
}

rpcResponse handleWatchStart(rpcServer& srv, const json::value* id, const json::object* params) {
  auto path = getStringParam(params, "path");
  if (!path || path->empty()) return rpcFail(id, "invalid_params", "fs.watch.start requires path");
  if (hasNUL(*path)) return rpcFail(id, "watch_failed", sysError(*path, EINVAL).msg);
  auto w = std::make_shared<fsWatchState>();
  w->inotifyFd.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!w->inotifyFd) return rpcFail(id, "watch_failed", sysError("inotify_init1", errno).msg);
  if (::inotify_add_watch(w->inotifyFd.get(), path->c_str(), kWatchMask) < 0)
    return rpcFail(id, "watch_failed", sysError(*path, errno).msg);
  auto pipe = makePipe();
  if (!pipe) return rpcFail(id, "watch_failed", pipe.error().msg);
  w->stopPipe = std::move(*pipe);
  {
    std::lock_guard lk(srv.mu);
    w->id = "w-" + std::to_string(srv.nextFsWatchID++);
    srv.fsWatches[w->id] = w;
  }
  // The task holds its own reference, so the state outlives its removal from fsWatches. An event
  // may reach the client before the answer that carries the watch id.
  if (!srv.tasks.spawn("fs watch", [&srv, w](std::stop_token stop) { fsWatchPump(srv, *w, stop); })) {
    // The watch is already in the map, so another thread may have found it and be waiting in
    // close(); without this it would wait forever.
    w->taskDone.fire();
    {
      std::lock_guard lk(srv.mu);
      srv.fsWatches.erase(w->id);
    }
    return rpcFail(id, "watch_failed", "cannot start the watch task");
  }
  return rpcOK(id, json::object{{"watch_id", w->id}});
}

rpcResponse handleWatchStop(rpcServer& srv, const json::value* id, const json::object* params) {
  auto wid = getStringParam(params, "watch_id");
  if (!wid || wid->empty()) return rpcFail(id, "invalid_params", "fs.watch.stop requires watch_id");
  std::shared_ptr<fsWatchState> w;
  {
    std::lock_guard lk(srv.mu);
    auto it = srv.fsWatches.find(*wid);
    if (it != srv.fsWatches.end()) {
      // Taking the entry out under the lock lets just one of two concurrent stops close the watch.
      // An unknown or already stopped id is answered with success as well.
      w = std::move(it->second);
      srv.fsWatches.erase(it);
    }
  }
  // Runs with srv.mu released, because it waits for the pump, which may be busy writing an event.
  if (w) closeFsWatch(w);
  return rpcOK(id, json::object{{"stopped", true}});
}

}  // namespace

void closeFsWatch(const std::shared_ptr<fsWatchState>& w) {
  if (w) w->close();
}

void registerFsMethods(rpcMethodTable& t) {
  t["fs.homedir"] = handleHomedir;
  t["fs.listdir"] = handleListdir;
  t["git.exec"] = handleGitExec;
  t["fs.watch.start"] = handleWatchStart;
  t["fs.watch.stop"] = handleWatchStop;
}

}  // namespace yorbe
