#include "holder/multi_keeper_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/socket.h"
#include "common/strings.h"
#include "persistent/daemon_start.h"

namespace yorbe {

using namespace std::chrono;

namespace {

constexpr milliseconds keeperDialTimeout(2000);
constexpr int keeperPeerRefusedCode = -4102;

bool isKeeperPeerRefused(const error& e) { return e.code == keeperPeerRefusedCode; }

// Connects to a keeper socket. The session's attach and input go next, so whoever
// listens there must run as our own uid.
result<uniqueFd> dialKeeper(const std::string& socket) {
  auto fd = unixConnect(socket, keeperDialTimeout);
  if (!fd) return fd;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(error("keeper socket " + socket + ": peer credentials: " + errnoText(errno),
                                 keeperPeerRefusedCode));
  if (cred.uid != ::geteuid())
    return std::unexpected(error("keeper socket " + socket + " is served by uid " + std::to_string(cred.uid) +
                                     ", not uid " + std::to_string(::geteuid()),
                                 keeperPeerRefusedCode));
  return fd;
}

// A new private file holding the command exactly; returns its path.
result<std::string> writeCommandFile(const std::string& dir, const std::string& command) {
  std::string path = dir + "/cmd-XXXXXX.sh";
  int fd = ::mkostemps(path.data(), 3, O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("create " + dir + "/cmd-*.sh", errno));
  uniqueFd f(fd);
  ::fchmod(f.get(), 0600);
  if (auto st = writeAll(f.get(), command); !st) {
    f.reset();
    ::unlink(path.c_str());
    return std::unexpected(wrapError("write keeper command file", st.error()));
  }
  return path;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes what killed keepers left (a keeper that ends removes its own): a lock file
// in the keeper directory that nobody holds, with its meta file, its log when that
// is empty, and its socket file in the socket directory. The lock is taken and still
// named by the path when the files go, so a keeper that opened it meanwhile sees it
// gone once it has the lock and takes a new one; no keeper of that key listens while
// the lock is held here.
void pruneStaleKeeperFiles(const std::string& dir, const std::string& socketDir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> locks;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("k-", 0) == 0 && name.size() > 7 && name.compare(name.size() - 5, 5, ".lock") == 0)
      locks.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  for (const auto& stem : locks) {
    std::string lock = dir + "/" + stem + ".lock";
    uniqueFd f(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0 || !sameFile(f.get(), lock)) continue;
    ::unlink((dir + "/" + stem + ".meta").c_str());
    std::string log = dir + "/" + stem + ".log";
    struct stat st;
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(log.c_str());
    std::string socket = socketDir + "/yorbed-keeper-" + stem.substr(2) + ".sock";
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket.c_str());
    ::unlink(lock.c_str());
  }
}

}  // namespace

status spawnKeeper(const std::string& self, const wsPTYSessionKey& key, int cols, int rows, const keeperPaths& paths,
                   const std::string& command, const std::string& cwd, int errFd) {
  std::vector<std::string> args = {"serve",  "--keeper", "--slot", paths.slot,           "--session",
                                   key.sessionID,        "--kind", std::to_string(key.kind), "--anon",
                                   std::to_string(key.anonymousID), "--cols", std::to_string(cols), "--rows",
                                   std::to_string(rows)};
  if (!cwd.empty()) {
    args.push_back("--cwd");
    args.push_back(cwd);
  }
  std::string commandFile;
  if (!command.empty()) {
    auto f = writeCommandFile(paths.root, command);
    if (!f) return std::unexpected(f.error());
    commandFile = *f;
    args.push_back("--command-file");
    args.push_back(commandFile);
  }
  // The keeper is started as an orphan, so init reaps it; nothing here waits for it.
  auto ready = startPersistentDaemonChild(self, args, paths.logFile);
  if (!ready) {
    if (!commandFile.empty()) ::unlink(commandFile.c_str());
    return std::unexpected(ready.error());
  }
  return waitPersistentDaemonReady(std::move(*ready), paths.logFile);
}

multiKeeperBackend::multiKeeperBackend(std::string self, std::string slot, int errFd)
    : self_(std::move(self)), slot_(std::move(slot)), errFd_(errFd) {}

multiKeeperBackend::~multiKeeperBackend() {
  (void)close();
  std::vector<connPtr> retired;
  {
    checkedLock lk(mu_);
    retired.swap(retired_);
  }
  retired.clear();  // joins their read threads, outside the lock
}

result<multiKeeperBackend::connPtr> multiKeeperBackend::dialOrSpawnKeeper(
    const wsPTYSessionKey& key, bool requireExisting, int cols, int rows, const std::string& command,
    const std::string& cwd, std::function<void(std::string_view)> onData, std::function<void(int)> onExit) {
  auto derived = keeperPathsFor(slot_, key.sessionID, key.kind, key.anonymousID);
  if (!derived) return std::unexpected(derived.error());
  auto paths = ensureKeeperDirectory(std::move(*derived));
  if (!paths) return std::unexpected(paths.error());
  if (auto st = ensurePrivateDaemonLeafDirectory(std::filesystem::path(paths->socket).parent_path().string()); !st) return std::unexpected(st.error());
  auto fd = dialKeeper(paths->socket);
  if (!fd && isKeeperPeerRefused(fd.error())) return std::unexpected(fd.error());
  if (!fd) {
    if (requireExisting) return fail("pty_session_not_found");
    std::call_once(pruned_, [&] {
      pruneStaleKeeperFiles(paths->root, std::filesystem::path(paths->socket).parent_path().string());
    });
    if (auto st = spawnKeeper(self_, key, cols, rows, *paths, command, cwd, errFd_); !st)
      return std::unexpected(st.error());
    fd = dialKeeper(paths->socket);
    if (!fd) return std::unexpected(wrapError("keeper spawned but unreachable", fd.error()));
  }
  auto c = std::make_shared<keeperConnection>();
  c->key = key;
  c->sinks.store(std::make_shared<keeperSinks>(keeperSinks{std::move(onData), std::move(onExit)}));
  keeperConnection* raw = c.get();
  std::weak_ptr<keeperConnection> weak = c;
  c->client = std::make_unique<holderClient>(
      std::move(*fd),
      [raw](uint32_t, std::string_view bytes) {
        auto s = raw->sinks.load();
        if (s && s->onData) s->onData(bytes);
      },
      [this, raw, weak](uint32_t, const std::string&, int code) {
        if (raw->exitSeen.exchange(true)) return;
        // Let go of the connection before the exit is told: whoever hears it may
        // create the session again at once, and must reach a new keeper, not this
        // one on its way out.
        if (auto cc = weak.lock()) dropConnection(cc);
        auto s = raw->sinks.load();
        if (s && s->onExit) s->onExit(code);
      });
  // A keeper that goes away without telling its program's end takes its session
  // with it.
  oneShot::token tok;
  c->client->down().listen(
      [this, raw, weak] {
        if (raw->let.load() || raw->exitSeen.exchange(true)) return;
        if (auto cc = weak.lock()) dropConnection(cc);
        auto s = raw->sinks.load();
        if (s && s->onExit) s->onExit(-1);
      },
      &tok);
  return c;
}

void multiKeeperBackend::dropConnection(const connPtr& c) {
  {
    checkedLock lk(mu_);
    if (!c->let.exchange(true)) {
      if (auto it = conns_.find(c->key); it != conns_.end() && it->second == c) conns_.erase(it);
      std::erase_if(byStream_, [&](const auto& e) { return e.second == c; });
    }
    // Kept here even when let go already (a detach that raced with the exit): the
    // caller is the connection's own read thread, which must never hold the last
    // reference, or the connection would be destroyed under its feet.
    if (!c->retired) {
      c->retired = true;
      retired_.push_back(c);
    }
  }
  c->client->Close();
}

void multiKeeperBackend::sweepRetired() {
  std::vector<connPtr> done;
  {
    checkedLock lk(mu_);
    std::erase_if(retired_, [&](const connPtr& c) {
      if (!c->client->down().fired()) return false;
      done.push_back(c);
      return true;
    });
  }
  done.clear();
}

result<ptyBackend::attachResult> multiKeeperBackend::attachOrCreate(
    const wsPTYSessionKey& key, uint32_t streamID, bool requireExisting, int cols, int rows,
    const std::string& command, const std::string& cwd, std::function<void(std::string_view)> onData,
    std::function<void(int)> onExit) {
  sweepRetired();
  connPtr c;
  {
    checkedLock lk(mu_);
    if (auto it = conns_.find(key); it != conns_.end() && it->second->let) conns_.erase(it);
    if (auto it = conns_.find(key); it != conns_.end()) {
      c = it->second;
      c->sinks.store(std::make_shared<keeperSinks>(keeperSinks{std::move(onData), std::move(onExit)}));
    }
  }
  if (!c) {
    auto made = dialOrSpawnKeeper(key, requireExisting, cols, rows, command, cwd, std::move(onData),
                                  std::move(onExit));
    if (!made) return std::unexpected(made.error());
    connPtr loser;
    {
      checkedLock lk(mu_);
      if (auto it = conns_.find(key); it != conns_.end() && !it->second->let) {
        loser = std::move(*made);
        c = it->second;
      } else {
        c = *made;
        conns_[key] = c;
      }
    }
    if (loser) {
      loser->let = true;
      loser.reset();  // closes its client and joins its read thread
    }
  }
  auto att = c->client->Attach(key.sessionID, key.kind, key.anonymousID, streamID);
  if (!att) return std::unexpected(att.error());
  {
    checkedLock lk(mu_);
    if (!c->let.load()) byStream_[streamID] = c;
  }
  return attachResult{att->pid, att->cols, att->rows};
}

status multiKeeperBackend::input(uint32_t streamID, std::string_view data) {
  connPtr c;
  {
    checkedLock lk(mu_);
    auto it = byStream_.find(streamID);
    if (it == byStream_.end()) return {};
    c = it->second;
  }
  return c->client->Input(streamID, data);
}

status multiKeeperBackend::resize(const wsPTYSessionKey& key, int cols, int rows) {
  connPtr c;
  {
    checkedLock lk(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return {};
    c = it->second;
  }
  return c->client->Resize(key.sessionID, key.kind, key.anonymousID, cols, rows);
}

status multiKeeperBackend::detach(uint32_t streamID) {
  connPtr c;
  {
    checkedLock lk(mu_);
    auto it = byStream_.find(streamID);
    if (it == byStream_.end()) return {};
    c = std::move(it->second);
    byStream_.erase(it);
    for (const auto& [id, other] : byStream_)
      if (other == c) return {};
    if (auto k = conns_.find(c->key); k != conns_.end() && k->second == c) conns_.erase(k);
    c->let = true;
  }
  // The keeper sees its connection end, detaches and falls back to its idle rule.
  c->client->Close();
  c.reset();
  sweepRetired();
  return {};
}

status multiKeeperBackend::closeSession(const wsPTYSessionKey& key) {
  connPtr c;
  {
    checkedLock lk(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) c = it->second;
  }
  if (c) return c->client->CloseSession(key.sessionID);
  auto temp = dialOrSpawnKeeper(key, true, 0, 0, "", "", nullptr, nullptr);
  if (!temp) return {};
  (*temp)->let = true;
  auto st = (*temp)->client->CloseSession(key.sessionID);
  (*temp)->client->Close();
  return st;
}

status multiKeeperBackend::close() {
  std::map<wsPTYSessionKey, connPtr> conns;
  {
    checkedLock lk(mu_);
    conns.swap(conns_);
    byStream_.clear();
    for (auto& [k, c] : conns) c->let = true;
  }
  // Keepers keep their programs and fall back to their idle rule.
  for (auto& [k, c] : conns) c->client->Close();
  conns.clear();
  return {};
}

result<std::vector<holderSessionInfo>> multiKeeperBackend::list() {
  auto probe = keeperPathsFor(slot_, "list", 0, 0);
  if (!probe) return std::unexpected(probe.error());
  std::vector<holderSessionInfo> out;
  DIR* d = ::opendir(probe->root.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".meta") != 0) continue;
    auto text = readFile(probe->root + "/" + name);
    if (!text) continue;
    if (auto info = decodeHolderSessionInfo(*text)) out.push_back(std::move(*info));
  }
  ::closedir(d);
  return out;
}

}  // namespace yorbe
