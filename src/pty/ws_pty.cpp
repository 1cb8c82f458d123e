// The hub: construction, session start, key locks, idle timers, wire helpers.
#include "pty/ws_pty.h"

#include "common/strings.h"
#include "pty/ws_pty_session.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "pty/open_shim.h"

namespace yorbe {

// One thread serving every idle timer of a hub. Callbacks run on it, without locks.
// The thread keeps the queue's state alive, so a callback may drop the last reference
// to the hub (and with it this queue).
class ptyTimerQueue {
 public:
  ~ptyTimerQueue() {
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
      st_->pending.clear();
    }
    st_->cv.notify_all();
    if (thread_.joinable()) {
      // Destroyed by one of its own callbacks (which let go of the last hub): the
      // thread cannot join itself and goes to the process-wide reaper.
      if (thread_.get_id() == std::this_thread::get_id())
        adoptOrphanThread(std::move(thread_));
      else
        thread_.join();
    }
  }

  uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()> fn) {
    std::lock_guard lk(st_->mu);
    uint64_t id = ++st_->nextID;
    auto now = std::chrono::steady_clock::now();
    auto when = delay > std::chrono::hours(24 * 365 * 100)
                    ? std::chrono::steady_clock::time_point::max()
                    : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    st_->pending.emplace(id, entry{when, std::move(fn)});
    if (!thread_.joinable()) thread_ = std::jthread([st = st_] { run(*st); });
    st_->cv.notify_all();
    return id;
  }

  void cancel(uint64_t id) {
    std::lock_guard lk(st_->mu);
    st_->pending.erase(id);
  }

 private:
  struct entry {
    std::chrono::steady_clock::time_point when;
    std::function<void()> fn;
  };
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, entry> pending;
    uint64_t nextID = 0;
    bool stopping = false;
  };

  static void run(state& st) {
    std::unique_lock lk(st.mu);
    while (!st.stopping) {
      auto next = std::chrono::steady_clock::time_point::max();
      uint64_t nextID = 0;
      for (auto& [id, e] : st.pending)
        if (e.when < next) next = e.when, nextID = id;
      if (nextID == 0) {
        st.cv.wait(lk);
        continue;
      }
      if (std::chrono::steady_clock::now() < next) {
        st.cv.wait_until(lk, next);
        continue;
      }
      auto fn = std::move(st.pending[nextID].fn);
      st.pending.erase(nextID);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::shared_ptr<state> st_ = std::make_shared<state>();
  std::jthread thread_;
};

std::string quoteForError(std::string_view s) {
  std::string out = "\"";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string encodeEventFrame(const wsPTYEventFrame& f) {
  std::string out = "{\"type\":";
  appendJSONString(out, f.Type);
  if (!f.SessionID.empty()) {
    out += ",\"session_id\":";
    appendJSONString(out, f.SessionID);
  }
  if (!f.AttachmentID.empty()) {
    out += ",\"attachment_id\":";
    appendJSONString(out, f.AttachmentID);
  }
  if (!f.Message.empty()) {
    out += ",\"message\":";
    appendJSONString(out, f.Message);
  }
  out += '}';
  return out;
}

std::optional<wsPTYEventFrame> decodeEventFrame(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  wsPTYEventFrame f;
  auto& o = v->get_object();
  auto str = [&](const char* k, std::string& dst) -> bool {
    auto it = o.find(k);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    dst = std::string(it->value().get_string());
    return true;
  };
  if (!str("type", f.Type) || !str("session_id", f.SessionID) || !str("attachment_id", f.AttachmentID) ||
      !str("message", f.Message))
    return std::nullopt;
  return f;
}

json::object holderSessionInfoJSON(const holderSessionInfo& i) {
  json::object o;
  o["session_id"] = i.SessionID;
  o["kind"] = static_cast<uint64_t>(i.Kind);
  o["anonymous_id"] = i.Anonymous;
  o["pid"] = i.Pid;
  o["cols"] = i.Cols;
  o["rows"] = i.Rows;
  return o;
}

json::object sessionSnapshotJSON(const ptySessionSnapshot& s) {
  json::object o;
  o["attachment_count"] = s.attachmentCount;
  json::array atts;
  for (auto& a : s.attachments)
    atts.push_back(json::object{
        {"attachment_id", a.attachmentID}, {"cols", a.cols}, {"persistent", a.persistent}, {"rows", a.rows}});
  o["attachments"] = std::move(atts);
  o["effective_cols"] = s.effectiveCols;
  o["effective_rows"] = s.effectiveRows;
  o["last_known_cols"] = s.lastKnownCols;
  o["last_known_rows"] = s.lastKnownRows;
  o["scrollback_bytes"] = s.scrollbackBytes;
  o["session_id"] = s.sessionID;
  o["unattached_for_ms"] = s.unattachedForMs;
  return o;
}

// ---------------------------------------------------------------------------------
// Construction.

namespace {
bool rawReplayFromEnv() {
  const char* raw = ::getenv("YORBED_RAW_REPLAY");
  return raw && std::string_view(raw) == "1";
}
}  // namespace

wsPTYHub::wsPTYHub(logFn sink, const wsPTYServerConfig& config)
    : shell_(trimSpace(config.Shell)),
      stderrSink_(std::move(sink)),
      scrollbackLimit_(config.ScrollbackLimit >= 1 ? config.ScrollbackLimit : 1048576),
      sessionIdleTTL_(config.SessionIdleTTL >= std::chrono::nanoseconds(1)
                          ? config.SessionIdleTTL
                          : std::chrono::nanoseconds(std::chrono::hours(24))),
      renderedReplay_(!(config.RawReplay || rawReplayFromEnv())),
      backend_(config.Backend),
      nowUnixMs_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }),
      openPTY_(openPlatformPTY),
      timers_(std::make_unique<ptyTimerQueue>()) {
  tasks_.setFaultLog(stderrSink_ ? stderrSink_ : logFn(logToStderr));
}

wsPTYHub::~wsPTYHub() {
  closeAll();
  timers_.reset();
  tasks_.stopAndJoin();
}

std::shared_ptr<wsPTYHub> newWebSocketPTYHub(logFn stderrSink, const wsPTYServerConfig& config) {
  return std::make_shared<wsPTYHub>(std::move(stderrSink), config);
}

void wsPTYHub::setPTYOpener(ptyOpener open) { openPTY_ = std::move(open); }

size_t wsPTYHub::modelScrollbackCap() const {
  return static_cast<size_t>(std::max<int64_t>(scrollbackLimit_ / 64, 500));
}

wsPTYSessionState& wsPTYHub::locked(wsPTYSession& s) { return s.state_; }

void wsPTYHub::logf(const char* fmt, ...) {
  if (!stderrSink_) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    stderrSink_(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  stderrSink_(big);
}

std::shared_ptr<wsPTYHub::keyLock> wsPTYHub::acquireKeyLock(const wsPTYSessionKey& key) {
  std::shared_ptr<keyLock> l;
  {
    checkedLock lk(createLocksMu_);
    auto& slot = createLocks_[key];
    if (!slot) slot = std::make_shared<keyLock>();
    ++slot->refs;
    l = slot;
  }
  l->mu.lock();
  return l;
}

void wsPTYHub::releaseKeyLock(const wsPTYSessionKey& key, const std::shared_ptr<keyLock>& l) {
  l->mu.unlock();
  checkedLock lk(createLocksMu_);
  if (--l->refs == 0) {
    auto it = createLocks_.find(key);
    if (it != createLocks_.end() && it->second == l) createLocks_.erase(it);
  }
}

// ---------------------------------------------------------------------------------
// Session start.

wsPTYHub::sessionPtr wsPTYHub::newSessionRecord(const wsPTYSessionKey& key, const std::string& id, int cols,
                                                int rows, std::unique_ptr<sessionEndpoint> endpoint) {
  sessionRecorder::options ro;
  ro.sessionID = id;
  ro.ringBytes = static_cast<size_t>(std::max<int64_t>(scrollbackLimit_, 1));
  ro.rendered = renderedReplay_;
  ro.modelScrollbackLines = modelScrollbackCap();
  ro.log = stderrSink_;
  auto s = std::make_shared<wsPTYSession>(key, id, std::move(ro), cols, rows);
  s->endpoint = std::move(endpoint);
  return s;
}

sessionEvents wsPTYHub::eventsFor(const sessionPtr& s) {
  sessionEvents ev;
  bool reassert = s->endpoint->reassertsSizeAfterOutput();
  ev.output = [this, s, reassert](std::string_view chunk) {
    recordAndBroadcast(s, chunk);
    if (reassert) confirmPTYSizeAfterOutput(s);
  };
  ev.exited = [this, s](int code) { fireSessionExit(s, code); };
  ev.finished = [this, s] { finishSession(s); };
  return ev;
}

result<wsPTYHub::sessionPtr> wsPTYHub::buildSession(const wsPTYSessionKey& key, const std::string& id, int cols,
                                                    int rows, const std::string& command, const std::string& cwd) {
  ptyProgram prog;
  prog.shell = resolvePTYShell(shell_);
  prog.command = command;
  prog.cwd = cwd;
  prog.env = defaultWebSocketPTYEnv(prog.shell);
  std::erase_if(prog.env, [](const std::string& e) { return e.starts_with("YORBE_SESSION_ID="); });
  prog.env.push_back("YORBE_SESSION_ID=" + id);
  prog.cols = cols;
  prog.rows = rows;
  prog.openPTY = openPTY_;
  auto proc = ptyProcess::start(prog);
  if (!proc) {
    logf("pty session start failed session=%s: %s\n", id.c_str(), proc.error().msg.c_str());
    return std::unexpected(proc.error());
  }
  return newSessionRecord(key, id, cols, rows, newLocalPTYEndpoint(std::move(*proc), id, stderrSink_));
}

void wsPTYHub::startSessionTasks(const sessionPtr& s) {
  s->endpoint->start(tasks_, eventsFor(s));
  startInputTask(s);
}

void wsPTYHub::startInputTask(const sessionPtr& s) {
  bool ok = tasks_.spawn("writeInputLoop", [this, s](std::stop_token) {
    runSessionTask(stderrSink_, "writeInputLoop", s->id, [&] { writeInputLoop(s); });
  });
  if (!ok) logf("pty session input task not started session=%s: the hub is closing\n", s->id.c_str());
}

void wsPTYHub::teardownUnstartedSession(const sessionPtr& s) {
  // Never started: its endpoint's destruction kills and reaps the child and
  // removes the startup script.
  s->recorder.close();
  s->endpoint.reset();
  s->done->fire();
}

result<int> wsPTYHub::ensureSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                                    const std::string& command, const std::string& cwd) {
  auto s = ensureLocalSession(key, id, cols, rows, command, cwd);
  if (!s) return std::unexpected(s.error());
  return (*s)->endpoint->pid();
}

result<wsPTYHub::sessionPtr> wsPTYHub::ensureLocalSession(const wsPTYSessionKey& key, const std::string& id,
                                                          int cols, int rows, const std::string& command,
                                                          const std::string& cwd) {
  {
    checkedLock lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  }
  if (cols < 1 || cols > 16384) cols = 80;
  if (rows < 1 || rows > 16384) rows = 24;
  auto built = buildSession(key, id, cols, rows, command, cwd);
  if (!built) return std::unexpected(built.error());
  sessionPtr s = *built;
  sessionPtr winner;
  {
    checkedLock lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end())
      winner = it->second;
    else
      sessions_[key] = s;
  }
  if (winner) {
    teardownUnstartedSession(s);
    return winner;
  }
  startSessionTasks(s);
  return s;
}

result<wsPTYHub::sessionPtr> wsPTYHub::findOrStartSession(const wsPTYSessionKey& key, const std::string& id,
                                                          int cols, int rows, const std::string& command,
                                                          const std::string& cwd, bool requireExisting,
                                                          bool* fresh, bool* created) {
  *fresh = false;
  *created = false;
  if (backend_) return ensureRemoteSession(key, id, cols, rows, command, cwd, requireExisting, created);
  if (auto s = liveSession(key)) return s;
  if (requireExisting) return fail("persistent PTY session " + quoteForError(id) + " is not running");
  // Start-up forks and execs without the hub lock, under the key's creation lock,
  // so one key starts one session and other keys and clients are not held up.
  keyLockScope creating(*this, key);
  if (auto s = liveSession(key)) return s;
  auto built = buildSession(key, id, cols, rows, command, cwd);
  if (!built) return std::unexpected(built.error());
  sessionPtr s = *built;
  {
    checkedLock lk(mu_);
    sessions_[key] = s;
  }
  *fresh = *created = true;
  return s;
}

wsPTYHub::sessionPtr wsPTYHub::liveSession(const wsPTYSessionKey& key) {
  checkedLock lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || locked(*it->second).closed) return nullptr;
  return it->second;
}

wsPTYHub::sessionPtr wsPTYHub::registeredSession(const wsPTYSessionKey& key) {
  checkedLock lk(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------
// Idle reaping.

void wsPTYHub::scheduleIdleReapLocked(const sessionPtr& s) {
  auto& st = locked(*s);
  if (!s->endpoint->reapedWhenIdle() || sessionIdleTTL_ < std::chrono::nanoseconds(1) || st.closed ||
      !st.attachments.empty())
    return;
  cancelIdleReapLocked(*s);
  std::weak_ptr<wsPTYHub> wh = weak_from_this();
  std::weak_ptr<wsPTYSession> ws = s;
  st.idleTimer = timers_->schedule(sessionIdleTTL_, [wh, ws] {
    auto h = wh.lock();
    auto sess = ws.lock();
    if (h && sess) h->reapIdleSession(sess);
  });
}

void wsPTYHub::cancelIdleReapLocked(wsPTYSession& s) {
  auto& st = locked(s);
  if (st.idleTimer != 0) {
    timers_->cancel(st.idleTimer);
    st.idleTimer = 0;
  }
}

// ---------------------------------------------------------------------------------
// Views for tests and tools.

wsPTYHub::sessionProbe wsPTYHub::probeSession(const wsPTYSessionKey& key) {
  auto s = registeredSession(key);
  if (!s) return {};
  sessionProbe p;
  p.found = true;
  p.pid = s->endpoint->pid();
  p.inputQueued = s->input.size();
  checkedLock lk(mu_);
  auto& st = locked(*s);
  p.closed = st.closed;
  p.exited = st.exited;
  p.exitCode = st.exitCode;
  p.resizeConfirms = st.resizeConfirms;
  return p;
}

bool wsPTYHub::inspectSessionModel(const wsPTYSessionKey& key, const std::function<void(const ptyModel&)>& fn) {
  auto s = registeredSession(key);
  return s && s->recorder.inspectModel(fn);
}

std::vector<wsPTYInputChunk> wsPTYHub::takeQueuedInput(const wsPTYSessionKey& key) {
  auto s = registeredSession(key);
  if (!s) return {};
  std::deque<wsPTYInputChunk> q;
  s->input.drain(q);
  return {std::make_move_iterator(q.begin()), std::make_move_iterator(q.end())};
}

bool wsPTYHub::hubLockFree() {
  if (!mu_.try_lock()) return false;
  mu_.unlock();
  return true;
}

}  // namespace yorbe
