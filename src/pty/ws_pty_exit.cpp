// Session output and exit, idle reaping, closing, shutdown, listings and
// process introspection.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pty/proc_info.h"
#include "terminal/pty_model.h"
#include "pty/ws_pty.h"

namespace yorbe {

void wsPTYHub::pumpSession(const std::shared_ptr<wsPTYSession>& s) {
  runGuarded("pumpSession", s, [&] {
    // One buffer for the life of the task; each attachment copies what it needs.
    auto buf = std::make_unique_for_overwrite<char[]>(wsPTYReadBytes);
    int fd = s->ptyFile.get();
    for (;;) {
      if (s->ptyHungUp()) break;
      ssize_t n = ::read(fd, buf.get(), wsPTYReadBytes);
      if (n > 0) {
        recordAndBroadcast(s, std::string_view(buf.get(), static_cast<size_t>(n)));
        confirmPTYSizeAfterOutput(s);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      struct pollfd p[2] = {{fd, POLLIN, 0}, {s->wakeFd.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (p[1].revents & POLLIN)) break;
      if (r > 0 && (p[0].revents & POLLNVAL)) break;
    }
  });
  finishSession(s);
}

int exitCodeFromWaitErr(const result<waitOutcome>& w) {
  if (!w) return -1;
  return w->exitCode;
}

void wsPTYHub::waitSessionProcess(const std::shared_ptr<wsPTYSession>& s) {
  int code = -1;
  if (s->cmd > 0) code = exitCodeFromWaitErr(waitProcess(s->cmd));
  if (!s->tmpScript.empty()) ::unlink(s->tmpScript.c_str());
  if (!s->ttyClosed.exchange(true)) s->ttyFile.reset();
  fireSessionExit(s, code);
}

void wsPTYHub::finishSession(const std::shared_ptr<wsPTYSession>& s) {
  s->closePTYFiles();
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s->key);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
    cancelIdleReapLocked(*s);
    s->closed = true;
    s->attachments.clear();
  }
  s->done->fire();
  {
    std::lock_guard rl(s->recordMu);
    s->modelTaskStop = true;
    s->modelPending.clear();
    s->modelCv.notify_all();
    std::lock_guard ml(s->modelMu);
    closeSessionModel(*s);
  }
}

void wsPTYHub::fireSessionExit(const std::shared_ptr<wsPTYSession>& s, int code) {
  std::vector<std::function<void(int)>> subs;
  {
    std::lock_guard lk(mu);
    if (s->exited) return;
    s->exited = true;
    s->exitCode = code;
    subs.swap(s->exitSubs);
  }
  for (auto& f : subs) f(code);
}

void wsPTYHub::onSessionExit(const wsPTYSessionKey& key, std::function<void(int)> fn) {
  int code;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return;
    if (!it->second->exited) {
      it->second->exitSubs.push_back(std::move(fn));
      return;
    }
    code = it->second->exitCode;
  }
  fn(code);
}

void wsPTYHub::reapIdleSession(const std::shared_ptr<wsPTYSession>& s) {
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s->key);
    if (it == sessions.end() || it->second != s || s->closed || !s->attachments.empty()) return;
    sessions.erase(it);
    s->idleTimer = 0;
  }
  killAndClose(s);
}

bool wsPTYHub::closeSessionByID(const std::string& sessionID) {
  std::string id = trimSpace(sessionID);
  if (id.empty()) return false;
  std::shared_ptr<wsPTYSession> s;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(wsPTYSessionKey{wsPTYSessionPersistent, id, 0});
    if (it == sessions.end() || it->second->closed) return false;
    s = it->second;
    sessions.erase(it);
    cancelIdleReapLocked(*s);
    s->closed = true;
  }
  if (s->remote) {
    if (backend) {
      (void)backend->closeSession(wsPTYSessionKey{wsPTYSessionPersistent, id, 0});
      (void)backend->detach(s->streamID);
    }
    return true;
  }
  killAndClose(s);
  return true;
}

bool wsPTYHub::detachByID(const std::string& sessionID, const std::string& attachmentID,
                          const std::string& clientToken) {
  auto a = attachmentByID(sessionID, attachmentID, clientToken);
  return a && detach(a);
}

void wsPTYHub::closeAll() {
  std::vector<std::shared_ptr<wsPTYSession>> taken;
  {
    std::lock_guard lk(mu);
    for (auto& [k, s] : sessions) {
      cancelIdleReapLocked(*s);
      taken.push_back(s);
    }
    sessions.clear();
  }
  for (auto& s : taken) killAndClose(s);
  if (backend) (void)backend->close();
}

void wsPTYHub::closeRouterSide() {
  if (!backend) {
    closeAll();
    return;
  }
  std::vector<std::shared_ptr<wsPTYSession>> taken;
  {
    std::lock_guard lk(mu);
    for (auto& [k, s] : sessions) {
      cancelIdleReapLocked(*s);
      taken.push_back(s);
    }
    sessions.clear();
  }
  for (auto& s : taken) {
    std::vector<std::shared_ptr<wsPTYAttachment>> atts;
    {
      std::lock_guard lk(mu);
      for (auto& [id, a] : s->attachments) atts.push_back(a);
      s->attachments.clear();
      s->closed = true;
    }
    for (auto& a : atts)
      if (a->conn) a->conn->closeNow();
    (void)backend->detach(s->streamID);
  }
  (void)backend->close();
}

std::vector<ptySessionSnapshot> wsPTYHub::sessionSnapshots() {
  std::vector<ptySessionSnapshot> out;
  std::lock_guard lk(mu);
  int64_t now = nowUnixMs();
  for (auto& [k, s] : sessions) {
    if (k.kind != wsPTYSessionPersistent || s->closed) continue;
    ptySessionSnapshot snap;
    snap.sessionID = s->id;
    snap.attachmentCount = static_cast<int>(s->attachments.size());
    for (auto& [id, a] : s->attachments) snap.attachments.push_back({id, a->cols, a->rows, a->persistent});
    snap.effectiveCols = s->effectiveCols;
    snap.effectiveRows = s->effectiveRows;
    snap.lastKnownCols = s->lastKnownCols;
    snap.lastKnownRows = s->lastKnownRows;
    snap.scrollbackBytes = s->scrollbackLen.load(std::memory_order_relaxed);
    if (s->attachments.empty() && s->lastDetachedAtUnixMs != 0)
      snap.unattachedForMs = std::max<int64_t>(0, now - s->lastDetachedAtUnixMs);
    out.push_back(std::move(snap));
  }
  // The map orders by kind first, so the persistent sessions already come sorted by
  // id (and attachments by id); sort anyway to keep the listing's order explicit.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.sessionID < b.sessionID; });
  return out;
}

std::vector<holderSessionInfo> wsPTYHub::holderSessionInfos() {
  std::vector<holderSessionInfo> out;
  std::lock_guard lk(mu);
  for (auto& [k, s] : sessions)
    out.push_back({s->id, k.kind, k.anonymousID, s->pid(), s->effectiveCols, s->effectiveRows});
  return out;
}

wsPTYHub::attachInfo wsPTYHub::sessionAttachInfo(const wsPTYSessionKey& key) {
  std::lock_guard lk(mu);
  auto it = sessions.find(key);
  if (it == sessions.end()) return {};
  return {it->second->pid(), it->second->effectiveCols, it->second->effectiveRows, true};
}

std::vector<std::string> wsPTYHub::liveSessionIDs() {
  std::vector<std::string> out;
  std::lock_guard lk(mu);
  for (auto& [k, s] : sessions) out.push_back(s->id);
  return out;
}

int wsPTYHub::activeSessionCount() {
  std::lock_guard lk(mu);
  return static_cast<int>(sessions.size());
}

int wsPTYHub::sessionPid(const wsPTYSessionKey& key) {
  std::lock_guard lk(mu);
  auto it = sessions.find(key);
  return it == sessions.end() ? 0 : it->second->pid();
}

std::string wsPTYHub::sessionCwd(const wsPTYSessionKey& key) {
  int pid = sessionPid(key);
  return pid > 0 ? readShellCwd(pid) : std::string();
}

std::string wsPTYHub::sessionForeground(const wsPTYSessionKey& key) {
  int pid = sessionPid(key);
  return pid > 0 ? foregroundName(pid) : std::string();
}

}  // namespace yorbe
