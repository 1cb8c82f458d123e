/*
 * Connects a session to its terminal in one of two ways behind the same interface. The local
 * endpoint runs one task that waits for the program and one that pumps its output into the
 * session's events. The backend endpoint starts no tasks: the backend calls its sinks, which reach
 * the events through a state shared with the endpoint. That state lets a stream finish once,
 * whether the end comes from an exit code or from our side.
 */
#include "pty/session_endpoint.h"

#include "pty/output_hold.h"

#include <exception>

namespace yorbe {

// A fault ends fn but not the caller, so what follows the call still runs: in localPTYEndpoint a
// failed wait is reported as -1, and the pump still hangs up and finishes.
void runSessionTask(const logFn& log, const char* name, const std::string& sessionID,
                    const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string what = currentFaultText();
    std::string trace = stackTrace();
    if (log)
      log("holder: recovered panic in " + std::string(name) + " session=" + sessionID + ": " + what + "\n" + trace +
          "\n");
  }
}

// ---------------------------------------------------------------------------------
// A program on a local PTY.

namespace {

class localPTYEndpoint : public sessionEndpoint {
 public:
  localPTYEndpoint(std::unique_ptr<ptyProcess> p, std::string id, logFn log)
      : proc_(std::move(p)), id_(std::move(id)), log_(std::move(log)) {}

  void start(taskGroup& tasks, sessionEvents ev) override {
    // The tasks share the process, so it outlives whichever of them ends last, and
    // the events (which keep the session alive) live only in the tasks.
    auto proc = proc_;
    // Copied now, because ev is moved into the pump task below.
    auto exited = ev.exited;
    bool ok = tasks.spawn("waitSessionProcess", [proc, exited, id = id_, log = log_](std::stop_token stop) {
      int code = -1;
      runSessionTask(log, "waitSessionProcess", id, [&] { code = proc->waitExit(stop); });
      if (exited) exited(code);
    });
    ok = ok && tasks.spawn("pumpSession", [proc, hold = hold_, ev = std::move(ev), id = id_,
                                           log = log_](std::stop_token stop) {
      // The pump may be waiting in the hold or in poll(), so a stop request has to reach both.
      std::stop_callback onStop(stop, [&] {
        hold->stop();
        proc->hangUp();
      });
      // While a client drains what it has queued, the next read waits (bounded).
      auto output = [&](std::string_view chunk) {
        ev.output(chunk);
        if (hold->waitWhileHeld() == outputHold::waited::ranOut && log)
          log("pty: output held for " + std::to_string(outputHoldLimit.count()) + " ms session=" + id +
              ": a client still lags; output flows on\n");
      };
      runSessionTask(log, "pumpSession", id, [&] { proc->pumpOutput(output); });
      // The end of output also closes the input side: later writes fail and usable() turns false
      // before the session hears finished.
      proc->hangUp();
      if (ev.finished) ev.finished();
    });
    if (!ok) {
      // The owner is shutting down: nothing will read this session.
      proc_->kill();
      proc_->hangUp();
    }
  }

  status write(std::string_view data) override { return proc_->write(data); }
  status resize(int cols, int rows) override { return proc_->resize(cols, rows); }
  void holdOutput(bool on) override { hold_->set(on); }
  void terminate() override {
    hold_->stop();
    proc_->kill();
    proc_->hangUp();
  }
  void release() override { terminate(); }
  void abandon() override { terminate(); }
  int pid() const override { return proc_->pid() > 0 ? proc_->pid() : 0; }
  bool usable() const override { return !proc_->hungUp(); }
  bool reapedWhenIdle() const override { return true; }
  bool reassertsSizeAfterOutput() const override { return true; }

 private:
  std::shared_ptr<ptyProcess> proc_;
  std::shared_ptr<outputHold> hold_ = std::make_shared<outputHold>();
  std::string id_;
  logFn log_;
};

}  // namespace

std::unique_ptr<sessionEndpoint> newLocalPTYEndpoint(std::unique_ptr<ptyProcess> process, std::string sessionID,
                                                     logFn log) {
  return std::make_unique<localPTYEndpoint>(std::move(process), std::move(sessionID), std::move(log));
}

// ---------------------------------------------------------------------------------
// A stream to a session behind a backend.

struct backendStreamEndpoint::state {
  // The sinks hold the state by shared_ptr, so a backend can call them even after the endpoint is
  // gone. mu guards the two fields and is not held while a callback runs.
  checkedMutex mu;
  // Set by start(); shared so that each delivery copies a pointer, not the callbacks.
  std::shared_ptr<const sessionEvents> events GUARDED_BY(mu);
  bool finished GUARDED_BY(mu) = false;

  // Output that races with an end from our side is dropped by the session, which
  // is closed by then.
  void finishOnce() EXCLUDES(mu) {
    std::function<void()> fin;
    {
      checkedLock lk(mu);
      if (finished) return;
      finished = true;
      // Copied out and called after the unlock, since the callback may come back into usable(),
      // which takes mu.
      if (events) fin = events->finished;
      events.reset();  // the events hold the session; let it go
    }
    if (fin) fin();
  }
};

backendStreamEndpoint::backendStreamEndpoint(std::shared_ptr<ptyBackend> backend, wsPTYSessionKey key,
                                             uint32_t streamID, logFn log)
    : backend_(std::move(backend)), key_(std::move(key)), stream_(streamID), log_(std::move(log)),
      st_(std::make_shared<state>()) {}

backendStreamEndpoint::~backendStreamEndpoint() = default;

void backendStreamEndpoint::start(taskGroup&, sessionEvents events) {
  checkedLock lk(st_->mu);
  st_->events = std::make_shared<const sessionEvents>(std::move(events));
}

// Takes a reference to the events under the lock and calls output without it, so a finish in
// between cannot free the callbacks in use. A chunk that comes before start() finds no events and
// goes nowhere.
std::function<void(std::string_view)> backendStreamEndpoint::dataSink() {
  return [st = st_](std::string_view chunk) {
    std::shared_ptr<const sessionEvents> ev;
    {
      checkedLock lk(st->mu);
      if (st->finished) return;
      ev = st->events;
    }
    if (ev && ev->output) ev->output(chunk);
  };
}

// exited goes out before finished, and a later exit code finds the state finished and is ignored.
std::function<void(int)> backendStreamEndpoint::exitSink() {
  return [st = st_](int code) {
    std::shared_ptr<const sessionEvents> ev;
    {
      checkedLock lk(st->mu);
      if (st->finished) return;
      ev = st->events;
    }
    if (ev && ev->exited) ev->exited(code);
    st->finishOnce();
  };
}

void backendStreamEndpoint::logFailure(const char* op, const status& st) {
  if (!st && log_) log_("backend " + std::string(op) + " failed session=" + key_.sessionID + ": " + st.error().msg + "\n");
}

status backendStreamEndpoint::write(std::string_view data) {
  if (!backend_) return fail("no backend");
  // The status passes through unchanged, so the caller can still tell backendInputBusy from other
  // failures.
  return backend_->input(stream_, data);
}

void backendStreamEndpoint::holdOutput(bool on) {
  if (backend_) backend_->holdOutput(stream_, on);
}

status backendStreamEndpoint::resize(int cols, int rows) {
  if (!backend_) return fail("no backend");
  return backend_->resize(key_, cols, rows);
}

// Closing goes by key and detaching by stream id. A failure of either is only logged, so the
// detach is still tried and the session finishes even when the backend refuses.
void backendStreamEndpoint::terminate() {
  if (backend_) {
    logFailure("close session", backend_->closeSession(key_));
    logFailure("detach", backend_->detach(stream_));
  }
  st_->finishOnce();
}

void backendStreamEndpoint::release() {
  if (backend_) logFailure("detach", backend_->detach(stream_));
  st_->finishOnce();
}

void backendStreamEndpoint::abandon() { st_->finishOnce(); }

bool backendStreamEndpoint::usable() const {
  checkedLock lk(st_->mu);
  return !st_->finished;
}

}  // namespace yorbe
