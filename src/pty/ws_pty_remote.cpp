// Sessions behind a backend: found or created through a new stream, then attached
// like any other session.
#include "pty/ws_pty.h"
#include "pty/ws_pty_session.h"

namespace yorbe {

result<wsPTYHub::sessionPtr> wsPTYHub::ensureRemoteSession(const wsPTYSessionKey& key, const std::string& id,
                                                           int cols, int rows, const std::string& command,
                                                           const std::string& cwd, bool requireExisting,
                                                           bool* createdHere) {
  if (createdHere) *createdHere = false;
  if (!backend_) return fail("no PTY backend");
  if (auto s = liveSession(key)) return s;
  keyLockScope creating(*this, key);
  uint32_t stream;
  {
    checkedLock lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end() && !locked(*it->second).closed) return it->second;
    stream = ++nextStreamID_;
  }
  if (cols < 1 || cols > 16384) cols = 80;
  if (rows < 1 || rows > 16384) rows = 24;
  auto ep = std::make_unique<backendStreamEndpoint>(backend_, key, stream, stderrSink_);
  auto* epp = ep.get();
  auto s = newSessionRecord(key, id, cols, rows, std::move(ep));
  // Output may arrive before attachOrCreate returns (typically the backend's own
  // replay); it becomes the start of this session's record.
  epp->start(tasks_, eventsFor(s));
  auto r = backend_->attachOrCreate(key, stream, requireExisting, cols, rows, command, cwd, epp->dataSink(),
                                    epp->exitSink());
  if (!r) {
    epp->abandon();
    return std::unexpected(r.error());
  }
  epp->setPid(r->pid);
  int effCols, effRows;
  {
    checkedLock lk(mu_);
    auto& st = locked(*s);
    if (r->cols > 0) st.effectiveCols = st.lastKnownCols = r->cols;
    if (r->rows > 0) st.effectiveRows = st.lastKnownRows = r->rows;
    effCols = st.effectiveCols;
    effRows = st.effectiveRows;
  }
  s->recorder.reseed(effCols, effRows);
  sessionPtr winner;
  bool exitedDuringAttach = false;
  {
    checkedLock lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end() && !locked(*it->second).closed)
      winner = it->second;
    else if (locked(*s).closed)
      exitedDuringAttach = true;
    else
      sessions_[key] = s;
  }
  if (winner || exitedDuringAttach) {
    epp->release();
    if (winner) return winner;
    // Its record (output and exit code) stays readable for the caller's client.
    if (createdHere) {
      *createdHere = true;
      return s;
    }
    return fail("session " + quoteForError(id) + " exited during attach");
  }
  startInputTask(s);
  if (createdHere) *createdHere = true;
  return s;
}

// ---------------------------------------------------------------------------------
// Sessions the holder keeps for its routers. A router's "create" and "attach" are
// two requests, and the session may end between them; the holder keeps the session
// in hand and works on it through these even after it has ended.

result<wsPTYHub::sessionPtr> wsPTYHub::createHeldSession(const wsPTYSessionKey& key, const std::string& id, int cols,
                                                         int rows, const std::string& command,
                                                         const std::string& cwd) {
  if (!backend_) return ensureLocalSession(key, id, cols, rows, command, cwd);
  bool created = false;
  return ensureRemoteSession(key, id, cols, rows, command, cwd, false, &created);
}

wsPTYHub::sessionPtr wsPTYHub::findSession(const wsPTYSessionKey& key) { return registeredSession(key); }

std::shared_ptr<rawSubscriber> wsPTYHub::subscribeRaw(const sessionPtr& s, std::function<void(std::string_view)> fn) {
  return s->recorder.subscribeRaw(std::move(fn));
}

void wsPTYHub::unsubscribeRaw(const sessionPtr& s, const std::shared_ptr<rawSubscriber>& sub) {
  s->recorder.unsubscribeRaw(sub);
}

void wsPTYHub::onSessionExit(const sessionPtr& s, std::function<void(int)> fn) {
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

wsPTYHub::attachInfo wsPTYHub::sessionAttachInfo(const sessionPtr& s) {
  checkedLock lk(mu_);
  auto& st = locked(*s);
  return {s->endpoint->pid(), st.effectiveCols, st.effectiveRows, true};
}

}  // namespace yorbe
