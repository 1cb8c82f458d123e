// Session exit, closing, shutdown, listings and process introspection.
#include <algorithm>

#include "pty/proc_info.h"
#include "pty/ws_pty.h"
#include "pty/ws_pty_session.h"
#include "common/strings.h"

namespace yorbe {

// Catch-up is queued before the attachments are cleared, since afterwards there would be no client
// left to find. Removal from the map, the closed flag and the clearing share one hold of mu_, so
// other holders of the lock never see a half-finished session. Logging, done and the recorder wait
// until the lock is released.
void wsPTYHub::finishSession(const sessionPtr& s) {
  std::vector<std::pair<std::string, size_t>> caughtUp;
  {
    checkedLock lk(mu_);
    // A client behind the output gets the session's last state now, while the
    // record still exists; its writer delivers it before it reports the end.
    for (auto& [id, a] : locked(*s).attachments)
      if (a->lagging) caughtUp.emplace_back(id, queueCatchUpLocked(s, a));
    auto it = sessions_.find(s->key);
    // The key may be gone already, or belong to a newer session, because closing and reaping erase
    // the entry early. Comparing the pointer keeps that newer session registered.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    cancelIdleReapLocked(*s);
    auto& st = locked(*s);
    st.closed = true;
    st.attachments.clear();
  }
  for (auto& [id, n] : caughtUp)
    logf("pty: client caught up at session end session=%s attachment=%s: %zu bytes\n", s->id.c_str(), id.c_str(),
         n);
  // Ends the input task: writeInputLoop returns once it sees done fired, and writeInput stops
  // offering chunks.
  s->done->fire();
  s->recorder.close();
}

// The exited flag lets only the first call through, so the first code stands. Subscribers are
// swapped out under mu_ and run after it is released, which lets a callback call hub methods that
// take the lock.
void wsPTYHub::fireSessionExit(const sessionPtr& s, int code) {
  std::vector<std::function<void(int)>> subs;
  {
    checkedLock lk(mu_);
    auto& st = locked(*s);
    if (st.exited) return;
    st.exited = true;
    st.exitCode = code;
    subs.swap(st.exitSubs);
  }
  for (auto& f : subs) f(code);
}

// Tests exited under the same lock that fireSessionExit sets it under. A callback is therefore
// either in the list before the swap or run here at once, on the caller's thread, with the stored
// code; it can't fall between the two.
void wsPTYHub::onSessionExit(const sessionPtr& s, std::function<void(int)> fn) {
  if (!s) return;
  int code;
  {
    checkedLock lk(mu_);
    auto& st = locked(*s);
    if (!st.exited) {
      st.exitSubs.push_back(std::move(fn));
      return;
    }
    code = st.exitCode;
  }
  fn(code);
}

void wsPTYHub::reapIdleSession(const sessionPtr& s) {
  {
    checkedLock lk(mu_);
    auto it = sessions_.find(s->key);
    auto& st = locked(*s);
    // The session may have been replaced, closed or attached to again since the reap was
    // scheduled, so everything is tested again under the lock before the entry goes.
    if (it == sessions_.end() || it->second != s || st.closed || !st.attachments.empty()) return;
    sessions_.erase(it);
    st.idleTimer = 0;
  }
  s->endpoint->terminate();
}

// Finds persistent sessions only. The entry is erased and marked closed before terminate(), so a
// second call with the same id returns false unless a new session has taken the key. True means
// terminate() was called on a session found here.
bool wsPTYHub::closeSessionByID(const std::string& sessionID) {
  std::string id = trimSpace(sessionID);
  if (id.empty()) return false;
  sessionPtr s;
  {
    checkedLock lk(mu_);
    auto it = sessions_.find(wsPTYSessionKey{wsPTYSessionPersistent, id, 0});
    if (it == sessions_.end() || locked(*it->second).closed) return false;
    s = it->second;
    sessions_.erase(it);
    cancelIdleReapLocked(*s);
    locked(*s).closed = true;
  }
  s->endpoint->terminate();
  return true;
}

// The caller holds mu_. The returned pointers keep the sessions reachable after the map is
// emptied, so their endpoints can be dealt with outside the lock.
std::vector<wsPTYHub::sessionPtr> wsPTYHub::takeAllSessionsLocked() {
  std::vector<sessionPtr> taken;
  for (auto& [k, s] : sessions_) {
    cancelIdleReapLocked(*s);
    taken.push_back(s);
  }
  sessions_.clear();
  return taken;
}

void wsPTYHub::closeAll() {
  std::vector<sessionPtr> taken;
  {
    checkedLock lk(mu_);
    taken = takeAllSessionsLocked();
  }
  for (auto& s : taken) s->endpoint->abandon();
  if (auto st = source_->close(); !st) logf("pty backend close failed: %s\n", st.error().msg.c_str());
}

void wsPTYHub::closeRouterSide() {
  // Sessions that can't outlive the hub are abandoned through closeAll; the others have their
  // clients disconnected and their endpoints released instead.
  if (!source_->sessionsOutliveHub()) {
    closeAll();
    return;
  }
  std::vector<sessionPtr> taken;
  {
    checkedLock lk(mu_);
    taken = takeAllSessionsLocked();
  }
  for (auto& s : taken) {
    std::vector<std::shared_ptr<wsPTYAttachment>> atts;
    {
      checkedLock lk(mu_);
      auto& st = locked(*s);
      // Copied out so that the connections can be closed without mu_ held. By then closed is set,
      // and writeInput answers notFound for these clients.
      for (auto& [id, a] : st.attachments) atts.push_back(a);
      st.attachments.clear();
      st.closed = true;
    }
    for (auto& a : atts)
      if (a->conn) a->conn->closeNow();
    s->endpoint->release();
  }
  if (auto st = source_->close(); !st) logf("pty backend close failed: %s\n", st.error().msg.c_str());
}

bool wsPTYHub::waitTasksIdle(std::chrono::milliseconds timeout) { return tasks_.waitIdle(timeout); }

std::vector<ptySessionSnapshot> wsPTYHub::sessionSnapshots() {
  std::vector<ptySessionSnapshot> out;
  checkedLock lk(mu_);
  int64_t now = nowUnixMs_();
  for (auto& [k, s] : sessions_) {
    auto& st = locked(*s);
    if (k.kind != wsPTYSessionPersistent || st.closed) continue;
    ptySessionSnapshot snap;
    snap.sessionID = s->id;
    snap.attachmentCount = static_cast<int>(st.attachments.size());
    for (auto& [id, a] : st.attachments) snap.attachments.push_back({id, a->cols, a->rows, a->persistent});
    snap.effectiveCols = st.effectiveCols;
    snap.effectiveRows = st.effectiveRows;
    snap.lastKnownCols = st.lastKnownCols;
    snap.lastKnownRows = st.lastKnownRows;
    snap.scrollbackBytes = s->recorder.heldBytes();
    // Reported only while nobody is attached and a detach time is recorded. The clamp covers a
    // clock set back: detached at 5000, now 8000 gives 3000, but now 4000 gives 0.
    if (st.attachments.empty() && st.lastDetachedAtUnixMs != 0)
      snap.unattachedForMs = std::max<int64_t>(0, now - st.lastDetachedAtUnixMs);
    out.push_back(std::move(snap));
  }
  // The map orders by kind first, so the persistent sessions already come sorted by
  // id (and attachments by id); sort anyway to keep the listing's order explicit.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.sessionID < b.sessionID; });
  return out;
}

// Unlike sessionSnapshots, this lists each registered session whatever its kind, without testing
// closed.
std::vector<holderSessionInfo> wsPTYHub::holderSessionInfos() {
  std::vector<holderSessionInfo> out;
  checkedLock lk(mu_);
  for (auto& [k, s] : sessions_) {
    auto& st = locked(*s);
    out.push_back({s->id, k.kind, k.anonymousID, s->endpoint->pid(), st.effectiveCols, st.effectiveRows,
                   s->recorder.recordedBytes()});
  }
  return out;
}

wsPTYHub::attachInfo wsPTYHub::sessionAttachInfo(const sessionPtr& s) {
  if (!s) return {};
  checkedLock lk(mu_);
  auto& st = locked(*s);
  return {s->endpoint->pid(), st.effectiveCols, st.effectiveRows, true};
}

std::vector<std::string> wsPTYHub::liveSessionIDs() {
  std::vector<std::string> out;
  checkedLock lk(mu_);
  for (auto& [k, s] : sessions_) out.push_back(s->id);
  return out;
}

int wsPTYHub::activeSessionCount() {
  checkedLock lk(mu_);
  return static_cast<int>(sessions_.size());
}

// Returns 0 when the key has no session; sessionCwd and sessionForeground turn any pid not above 0
// into an empty string without looking up a process.
int wsPTYHub::sessionPid(const wsPTYSessionKey& key) {
  auto s = findSession(key);
  return s ? s->endpoint->pid() : 0;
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
