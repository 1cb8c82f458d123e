// The two session sources: programs on local PTYs and sessions behind a backend.
#include "pty/session_source.h"

#include <algorithm>
#include <atomic>

#include "common/strings.h"
#include "pty/open_shim.h"

namespace yorbe {

namespace {

// Starts a new program on each open and hands its endpoint back unstarted. The key, the task group
// and the binder go unused, because no output is delivered before the hub starts the endpoint.
class localPTYSource : public sessionSource {
 public:
  localPTYSource(std::string shell, ptyOpener openPTY, logFn log)
      : shell_(std::move(shell)), openPTY_(std::move(openPTY)), log_(std::move(log)) {}

  result<openedTerminal> open(const wsPTYSessionKey&, const sessionSpec& spec, taskGroup&,
                              const eventsBinder&) override {
    // Nothing runs here that a client could take up.
    if (spec.requireExisting) return fail("persistent PTY session " + quoteString(spec.id) + " is not running");
    ptyProgram prog;
    prog.shell = resolvePTYShell(shell_);
    prog.command = spec.command;
    prog.cwd = spec.cwd;
    prog.env = defaultWebSocketPTYEnv(prog.shell);
    // The base environment may already carry this variable, for instance when the server itself
    // runs inside a session. Removing it first leaves a single entry with the new id.
    std::erase_if(prog.env, [](const std::string& e) { return e.starts_with("YORBE_SESSION_ID="); });
    prog.env.push_back("YORBE_SESSION_ID=" + spec.id);
    prog.cols = spec.cols;
    prog.rows = spec.rows;
    prog.openPTY = openPTY_;
    auto proc = ptyProcess::start(prog);
    if (!proc) {
      if (log_) log_("pty session start failed session=" + spec.id + ": " + proc.error().msg + "\n");
      return std::unexpected(proc.error());
    }
    // Not started: the hub starts its tasks once the first client is attached.
    return openedTerminal{newLocalPTYEndpoint(std::move(*proc), spec.id, log_), 0, 0, false};
  }

  bool sessionsOutliveHub() const override { return false; }
  status close() override { return {}; }

 private:
  const std::string shell_;
  const ptyOpener openPTY_;
  const logFn log_;
};

// Opens a session by starting a stream endpoint first and attaching it to the backend second, so
// the sinks given to the backend already have running tasks behind them.
class backendSessionSource : public sessionSource {
 public:
  backendSessionSource(std::shared_ptr<ptyBackend> backend, logFn log)
      : backend_(std::move(backend)), log_(std::move(log)) {}

  result<openedTerminal> open(const wsPTYSessionKey& key, const sessionSpec& spec, taskGroup& tasks,
                              const eventsBinder& bind) override {
    // fetch_add returns the old value, so the first stream is 1. A failed attach still uses up its
    // number. Relaxed order is enough because only uniqueness matters.
    const uint32_t stream = nextStreamID_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto ep = std::make_unique<backendStreamEndpoint>(backend_, key, stream, log_);
    // Output may arrive before attachOrCreate returns (typically the backend's own
    // replay); it becomes the start of the session's record.
    ep->start(tasks, bind(*ep));
    auto r = backend_->attachOrCreate(key, stream, spec.requireExisting, spec.cols, spec.rows, spec.command,
                                      spec.cwd, ep->dataSink(), ep->exitSink());
    if (!r) {
      // The endpoint's tasks are already running here, so it is told to give up before the
      // unique_ptr destroys it.
      ep->abandon();
      return std::unexpected(r.error());
    }
    ep->setPid(r->pid);
    // The size is the backend's answer, which the hub prefers to the requested one where it is
    // above 0. The final true keeps the hub from starting the endpoint a second time.
    return openedTerminal{std::move(ep), r->cols, r->rows, true};
  }

  bool sessionsOutliveHub() const override { return true; }
  status close() override { return backend_->close(); }

 private:
  const std::shared_ptr<ptyBackend> backend_;
  const logFn log_;
  std::atomic<uint32_t> nextStreamID_{0};
};

}  // namespace

std::unique_ptr<sessionSource> newLocalPTYSource(std::string shell, ptyOpener openPTY, logFn log) {
  return std::make_unique<localPTYSource>(std::move(shell), std::move(openPTY), std::move(log));
}

std::unique_ptr<sessionSource> newBackendSessionSource(std::shared_ptr<ptyBackend> backend, logFn log) {
  return std::make_unique<backendSessionSource>(std::move(backend), std::move(log));
}

}  // namespace yorbe
