// The hub: construction, finding and creating sessions, key locks, idle timers.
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
  // Timers that have not fired are dropped. Called from another thread, this waits for a running
  // callback to return.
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

  // Ids start at 1, which leaves 0 free to mean "no timer". The thread is started by the first
  // call, so a queue that is never used costs none.
  uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()> fn) {
    std::lock_guard lk(st_->mu);
    uint64_t id = ++st_->nextID;
    auto now = std::chrono::steady_clock::now();
    // Adding a huge delay to now could overflow, so more than about a hundred years becomes the
    // maximum time point. run only picks entries earlier than that, so such a timer does not fire.
    auto when = delay > std::chrono::hours(24 * 365 * 100)
                    ? std::chrono::steady_clock::time_point::max()
                    : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    st_->pending.emplace(id, entry{when, std::move(fn)});
    if (!thread_.joinable()) thread_ = std::jthread([st = st_] { run(*st); });
    st_->cv.notify_all();
    return id;
  }

  // A callback that run has already taken out still executes. No wake-up is needed: the thread
  // wakes at the old deadline at the latest and looks again.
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

  // After each wait the earliest entry is searched afresh, which covers spurious wake-ups,
  // cancelled entries and newly added earlier ones. Of two equal deadlines the lower id goes
  // first.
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
      // Taken out of the map before the lock is released, so it fires once and a callback may
      // schedule or cancel timers itself.
      auto fn = std::move(st.pending[nextID].fn);
      st.pending.erase(nextID);
      lk.unlock();
      fn();
      // Destroying the captures may end in this queue's destructor, which locks the same mutex, so
      // it happens before lk is taken again.
      fn = nullptr;
      lk.lock();
    }
  }

  std::shared_ptr<state> st_ = std::make_shared<state>();
  std::jthread thread_;
};

// ---------------------------------------------------------------------------------
// Construction.

namespace {
bool rawReplayFromEnv() {
  const char* raw = ::getenv("YORBED_RAW_REPLAY");
  return raw && std::string_view(raw) == "1";
}
}  // namespace

// A scrollback limit below 1 becomes 1048576 and an idle time below one nanosecond becomes 24
// hours. Either the config flag or the environment variable is enough to turn rendered replay off.
wsPTYHub::wsPTYHub(logFn sink, const wsPTYServerConfig& config)
    : shell_(trimSpace(config.Shell)),
      stderrSink_(std::move(sink)),
      scrollbackLimit_(config.ScrollbackLimit >= 1 ? config.ScrollbackLimit : 1048576),
      sessionIdleTTL_(config.SessionIdleTTL >= std::chrono::nanoseconds(1)
                          ? config.SessionIdleTTL
                          : std::chrono::nanoseconds(std::chrono::hours(24))),
      renderedReplay_(!(config.RawReplay || rawReplayFromEnv())),
      nowUnixMs_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }),
      source_(config.Backend ? newBackendSessionSource(config.Backend, stderrSink_)
                             : newLocalPTYSource(shell_, openPlatformPTY, stderrSink_)),
      timers_(std::make_unique<ptyTimerQueue>()) {
  tasks_.setFaultLog(stderrSink_ ? stderrSink_ : logFn(logToStderr));
}

wsPTYHub::~wsPTYHub() {
  closeAll();
  timers_.reset();
  // The tasks hold this as a raw pointer, so they have to be finished before the members are
  // destroyed.
  tasks_.stopAndJoin();
}

std::shared_ptr<wsPTYHub> newWebSocketPTYHub(logFn stderrSink, const wsPTYServerConfig& config) {
  return std::make_shared<wsPTYHub>(std::move(stderrSink), config);
}

// The default limit of 1048576 bytes gives 16384 lines. A limit of 6400 would give 100 and is
// raised to 500.
size_t wsPTYHub::modelScrollbackCap() const {
  return static_cast<size_t>(std::max<int64_t>(scrollbackLimit_ / 64, 500));
}

// Takes no lock itself; findOrCreate and liveSession call it with mu_ held.
wsPTYSessionState& wsPTYHub::locked(wsPTYSession& s) { return s.state_; }

void wsPTYHub::logf(const char* fmt, ...) {
  if (!stderrSink_) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // n leaves out the terminating zero: 511 characters still fit, while 512 need the larger buffer.
  // The argument list is used up by the first pass and has to be started again for the second.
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
    // Counted before blocking on the key's own mutex, so the entry survives while someone waits.
    // The map's mutex is released first, so callers with other keys are not held up.
    ++slot->refs;
    l = slot;
  }
  l->mu.lock();
  return l;
}

void wsPTYHub::releaseKeyLock(const wsPTYSessionKey& key, const std::shared_ptr<keyLock>& l) {
  l->mu.unlock();
  checkedLock lk(createLocksMu_);
  // If A holds the lock and B waits, refs is 2. A's release leaves 1 and the entry stays, so a
  // newcomer C queues on the same mutex as B. Only the last release erases it.
  if (--l->refs == 0) {
    auto it = createLocks_.find(key);
    if (it != createLocks_.end() && it->second == l) createLocks_.erase(it);
  }
}

// ---------------------------------------------------------------------------------
// Session start.

wsPTYHub::sessionPtr wsPTYHub::newSessionRecord(const wsPTYSessionKey& key, const std::string& id, int cols,
                                                int rows) {
  sessionRecorder::options ro;
  ro.sessionID = id;
  ro.ringBytes = static_cast<size_t>(std::max<int64_t>(scrollbackLimit_, 1));
  ro.rendered = renderedReplay_;
  ro.modelScrollbackLines = modelScrollbackCap();
  ro.log = stderrSink_;
  auto s = std::make_shared<wsPTYSession>(key, id, std::move(ro), cols, rows);
  // The session owns holds, so a strong reference in its callback would form a cycle and neither
  // would be freed.
  std::weak_ptr<wsPTYSession> weak = s;
  s->holds = std::make_shared<wsPTYOutputHolds>([weak](bool on) {
    if (auto live = weak.lock(); live && live->endpoint) live->endpoint->holdOutput(on);
  });
  return s;
}

// Takes the endpoint as an argument because a backend source asks for the events before
// s->endpoint is set. The callbacks own the session, which therefore lives as long as they do.
sessionEvents wsPTYHub::eventsFor(const sessionPtr& s, const sessionEndpoint& ep) {
  sessionEvents ev;
  bool reassert = ep.reassertsSizeAfterOutput();
  ev.output = [this, s, reassert](std::string_view chunk) {
    recordAndBroadcast(s, chunk);
    if (reassert) confirmPTYSizeAfterOutput(s);
  };
  ev.exited = [this, s](int code) { fireSessionExit(s, code); };
  ev.finished = [this, s] { finishSession(s); };
  return ev;
}

void wsPTYHub::startSessionTasks(const sessionPtr& s) {
  s->endpoint->start(tasks_, eventsFor(s, *s->endpoint));
  startInputTask(s);
}

void wsPTYHub::startInputTask(const sessionPtr& s) {
  bool ok = tasks_.spawn("writeInputLoop", [this, s](std::stop_token) {
    runSessionTask(stderrSink_, "writeInputLoop", s->id, [&] { writeInputLoop(s); });
  });
  if (!ok) logf("pty session input task not started session=%s: the hub is closing\n", s->id.c_str());
}

// done fires last, so whoever waits on it finds the recorder closed and the endpoint gone.
void wsPTYHub::teardownUnstartedSession(const sessionPtr& s) {
  // Never started: its endpoint's destruction kills and reaps the child and
  // removes the startup script.
  s->recorder.close();
  s->endpoint.reset();
  s->done->fire();
}

result<wsPTYHub::sessionPtr> wsPTYHub::findOrCreate(const wsPTYSessionKey& key, sessionSpec spec, bool* created,
                                                    bool* pendingStart) {
  *created = *pendingStart = false;
  if (auto s = liveSession(key)) return s;
  // Opening (a fork and exec, or a backend call) runs without the hub lock, under
  // the key's creation lock.
  keyLockScope creating(*this, key);
  // Two callers can both miss above. The first creates the session under the key lock, and the
  // second, once it gets the lock, finds that session here instead of opening another.
  if (auto s = liveSession(key)) return s;
  // Clamped before the record is made, so the model and the program start at the same size.
  clampSessionSize(spec.cols, spec.rows);
  sessionPtr s = newSessionRecord(key, spec.id, spec.cols, spec.rows);
  auto opened = source_->open(key, spec, tasks_, [this, s](const sessionEndpoint& ep) { return eventsFor(s, ep); });
  if (!opened) return std::unexpected(opened.error());
  s->endpoint = std::move(opened->endpoint);
  const bool started = opened->started;
  if (started) {
    int cols, rows;
    {
      checkedLock lk(mu_);
      auto& st = locked(*s);
      if (opened->cols > 0) st.effectiveCols = st.lastKnownCols = opened->cols;
      if (opened->rows > 0) st.effectiveRows = st.lastKnownRows = opened->rows;
      cols = st.effectiveCols;
      rows = st.effectiveRows;
    }
    // What arrived while it opened (a backend's replay of the session) is in the
    // ring; the model is built from it at the session's size.
    s->recorder.reseed(cols, rows);
  }
  // The session becomes visible to others only in the step below. A closed entry under the key is
  // replaced, a live one wins over the new session, and a session that ended while opening is not
  // entered.
  sessionPtr winner;
  bool endedAlready = false;
  {
    checkedLock lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end() && !locked(*it->second).closed)
      winner = it->second;
    else if (locked(*s).closed)
      endedAlready = true;
    else
      sessions_[key] = s;
  }
  if (winner || endedAlready) {
    // A started endpoint already has tasks running and is released; an unstarted one can simply be
    // destroyed.
    if (started)
      s->endpoint->release();
    else
      teardownUnstartedSession(s);
    if (winner) return winner;
    // Its record (output and exit code) stays readable for the caller's client.
    *created = true;
    return s;
  }
  *created = true;
  // An unstarted session produces nothing until the caller, told by pendingStart, runs
  // startSessionTasks.
  if (started)
    startInputTask(s);
  else
    *pendingStart = true;
  return s;
}

result<wsPTYHub::sessionPtr> wsPTYHub::openSession(const wsPTYSessionKey& key, const sessionSpec& spec) {
  bool created = false, pendingStart = false;
  auto s = findOrCreate(key, spec, &created, &pendingStart);
  if (s && pendingStart) startSessionTasks(*s);
  return s;
}

wsPTYHub::sessionPtr wsPTYHub::liveSession(const wsPTYSessionKey& key) {
  checkedLock lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || locked(*it->second).closed) return nullptr;
  return it->second;
}

// Unlike liveSession, this also returns a closed session that is still in the map.
wsPTYHub::sessionPtr wsPTYHub::findSession(const wsPTYSessionKey& key) {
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
  // Any earlier timer is replaced, so the idle time counts from this call and one timer at most is
  // pending for the session.
  cancelIdleReapLocked(*s);
  // Weak references, so a timer that may wait for a day keeps neither the hub nor the session
  // alive.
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

// The answer holds only for the moment of the call; another thread may take the lock right after.
bool wsPTYHub::hubLockFree() {
  if (!mu_.try_lock()) return false;
  mu_.unlock();
  return true;
}

}  // namespace yorbe
