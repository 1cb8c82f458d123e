#include "attach/attach_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "attach/attach_options.h"
#include "attach/clipboard_filter.h"
#include "attach/daemon_link.h"
#include "attach/detach_keys.h"
#include "attach/exit_marker.h"
#include "attach/raw_terminal.h"
#include "attach/session_table.h"
#include "attach/slot_status.h"
#include "attach/terminal_modes.h"
#include "common/base64.h"
#include "common/fault.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "persistent/slot_paths.h"

namespace yorbe {

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr size_t kMaxWrite = 256 * 1024;      // bytes of input per pty.write
constexpr size_t kMaxPending = 1024 * 1024;   // input held before the terminal is read again
constexpr auto kCallTimeout = 30s;
constexpr int kReconnectAttempts = 3;

// Signals arrive through a pipe that the main loop polls. Every signal whose default
// would end (or stop) the process with the terminal still raw is caught: the ones that
// end it detach and hand the terminal back first; SIGTSTP hands it back before the
// process stops, and SIGCONT takes it again (and redraws) once it runs on.
std::atomic<int> gSignalWrite{-1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = gSignalWrite.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

std::vector<int> caughtSignals() {
  // SIGWINCH resizes; SIGPIPE is ignored process-wide. Faults (SEGV, BUS, ABRT, XCPU,
  // ...) restore the terminal in their own handler (rawTerminal).
  std::vector<int> s = {SIGWINCH, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPROF,
                        SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT, SIGTSTP, SIGCONT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) s.push_back(sig);
  return s;
}

class signalPipe {
 public:
  signalPipe() : signals_(caughtSignals()), old_(signals_.size()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    gSignalWrite.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < signals_.size(); ++i) installed_.push_back(::sigaction(signals_[i], &sa, &old_[i]) == 0);
  }
  ~signalPipe() {
    for (size_t i = 0; i < signals_.size(); ++i)
      if (installed_[i]) ::sigaction(signals_[i], &old_[i], nullptr);
    gSignalWrite.store(-1);
  }
  int fd() const { return read_.get(); }

 private:
  uniqueFd read_, write_;
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
  std::vector<bool> installed_;
};

struct termSize {
  int cols = 80, rows = 24;
  bool operator==(const termSize&) const = default;
};

std::optional<termSize> terminalSize(int fd) {
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return termSize{ws.ws_col, ws.ws_row};
}

void say(int errFd, const std::string& line) { (void)writeAll(errFd, "yorbed-attach: " + line + "\n"); }

std::string oneLine(std::string text) {
  text = trimSpace(text);
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "; ");
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ';';
  return text;
}

std::string responseError(const json::object& r, std::string* code = nullptr) {
  auto e = r.find("error");
  if (e == r.end() || !e->value().is_object()) return "no answer";
  const auto& o = e->value().get_object();
  auto c = o.find("code");
  auto m = o.find("message");
  if (code && c != o.end() && c->value().is_string()) *code = std::string(c->value().get_string());
  return m != o.end() && m->value().is_string() ? std::string(m->value().get_string()) : "failed";
}

bool responseOK(const json::object& r) {
  auto ok = r.find("ok");
  return ok != r.end() && ok->value().is_bool() && ok->value().get_bool();
}

// Why a link ended before its first answer, in words for the person at the terminal.
std::string linkFailure(const daemonCommand& cmd, const daemonLink::exitInfo& info) {
  std::string err = oneLine(info.stderrText);
  if (!cmd.sshDest.empty()) {
    if (info.code == 127)
      return "yorbed is not on the PATH of " + cmd.sshDest + (err.empty() ? "" : " (" + err + ")") +
             "; install it there, for example: scp build/yorbed " + cmd.sshDest +
             ":/tmp/yorbed && ssh " + cmd.sshDest +
             " sudo install -m 755 /tmp/yorbed /usr/local/bin/yorbed (any directory on the PATH that "
             "non-interactive ssh commands get will do)";
    if (info.code == 255) return "ssh " + cmd.sshDest + " failed: " + (err.empty() ? "exit status 255" : err);
    return "yorbed on " + cmd.sshDest + " failed (exit status " + std::to_string(info.code) + ")" +
           (err.empty() ? "" : ": " + err);
  }
  return cmd.argv[0] + " serve --stdio --persistent failed (exit status " + std::to_string(info.code) + ")" +
         (err.empty() ? "" : ": " + err);
}

// State the link's reader shares with the main loop.
struct shared {
  checkedMutex mu;
  std::string attachment GUARDED_BY(mu);  // the current attachment id
  bool attachmentEnded GUARDED_BY(mu) = false;
  bool linkEnded GUARDED_BY(mu) = false;
  long long writeSeq GUARDED_BY(mu) = 0;  // the write in flight
  std::optional<json::object> writeResult GUARDED_BY(mu);

  uniqueFd wakeRead, wakeWrite;
  void wake() {
    char c = 1;
    (void)!::write(wakeWrite.get(), &c, 1);
  }
  void drainWake() {
    char buf[256];
    while (::read(wakeRead.get(), buf, sizeof buf) > 0) {
    }
  }
};

class attachClient {
 public:
  attachClient(const attachOptions& o, int inFd, int outFd, int errFd)
      : opt_(o), inFd_(inFd), outFd_(outFd), errFd_(errFd) {}
  // The link's reader uses the members below, so it ends first.
  ~attachClient() {
    if (link_) link_->close(1s);
  }

  int run();
  int list();

 private:
  struct linkResult {
    std::unique_ptr<daemonLink> link;
    std::string failure;
  };
  linkResult connect(bool noSpawn);
  // Attaches on the current link; the error code of a failed attach goes to code.
  bool attach(bool mayCreate, std::string& code, std::string& message);
  void sendWrite();
  void sendResize();
  // After the attachment or the link ended: true when attached again, else exitCode_ is set.
  bool recover();
  bool reconnect();
  void sessionEnded();
  // SIGTSTP: hands the terminal back, then stops the process.
  void suspend();
  // SIGCONT: takes the terminal again and redraws the session's screen.
  void resume();
  // Lets go of the terminal and the daemon; returns the exit code.
  int finish(int code, const std::string& message);
  void writeOutput(std::string_view data);

  attachOptions opt_;
  int inFd_, outFd_, errFd_;
  int ttyFd_ = -1;
  daemonCommand cmd_;
  std::unique_ptr<daemonLink> link_;
  std::unique_ptr<rawTerminal> raw_;
  shared sh_;
  termSize size_;
  std::string token_;
  std::string markerSecret_;  // in the command of a session this client makes
  int attachCount_ = 0;
  std::string attachmentID_;
  bool created_ = false;

  detachKeyFilter keys_;
  std::string pending_;        // input not yet accepted by the session
  size_t inFlight_ = 0;        // bytes of pending_ in the write in flight
  long long writeSeq_ = 0;
  clk::time_point retryAt_{};
  std::chrono::milliseconds retryDelay_{0};  // grows while the session refuses input
  bool inputOpen_ = true;

  // Used by the link's reader (one link at a time).
  exitMarkerFilter marker_;
  clipboardFilter clipboard_{false};
  std::string clipped_;
  std::string batch_;
  // The terminal's output side: session output (the reader) and suspending (the main
  // loop) take turns.
  checkedMutex outMu_;
  terminalModeTracker modes_ GUARDED_BY(outMu_);
  std::atomic<int> exitStatus_{-1};
  std::atomic<bool> outputBroken_{false};
  std::atomic<bool> wroteOutput_{false};
  std::atomic<bool> lineStart_{true};  // the last output ended a line

  std::vector<clk::time_point> reattaches_;
  int exitCode_ = 1;
  std::string exitMessage_;
};

void attachClient::writeOutput(std::string_view data) {
  if (data.empty() || outputBroken_.load(std::memory_order_relaxed)) return;
  checkedLock lk(outMu_);
  modes_.observe(data);
  wroteOutput_.store(true, std::memory_order_relaxed);
  lineStart_.store(data.back() == '\n', std::memory_order_relaxed);
  if (!writeAll(outFd_, data)) outputBroken_.store(true);
}

attachClient::linkResult attachClient::connect(bool noSpawn) {
  linkResult r;
  {
    checkedLock lk(sh_.mu);
    sh_.linkEnded = false;
    sh_.attachmentEnded = false;
  }
  daemonLink::handlers h;
  // Output of one read of the link goes to the terminal in one write.
  h.onData = [this](std::string_view data) {
    if (!clipboard_.passesUnchanged(data)) {
      clipped_.clear();
      clipboard_.feed(data, clipped_);
      data = clipped_;
    }
    if (marker_.passesUnchanged(data)) {
      batch_.append(data);
      return;
    }
    marker_.feed(data, batch_);
    if (auto st = marker_.status()) exitStatus_.store(*st);
  };
  h.onBatchEnd = [this] {
    writeOutput(batch_);
    batch_.clear();
  };
  h.onEvent = [this](const json::object& e) {
    auto ev = e.find("event");
    auto a = e.find("attachment_id");
    if (ev == e.end() || ev->value() != "pty.exit" || a == e.end() || !a->value().is_string()) return;
    {
      checkedLock lk(sh_.mu);
      if (a->value().get_string() != sh_.attachment) return;
      sh_.attachmentEnded = true;
    }
    sh_.wake();
  };
  h.onEnd = [this] {
    {
      checkedLock lk(sh_.mu);
      sh_.linkEnded = true;
    }
    sh_.wake();
  };
  auto link = daemonLink::start(cmd_, std::move(h));
  if (!link) {
    r.failure = link.error().msg;
    return r;
  }
  // The first answer proves the whole chain (and lets ssh ask for passwords while the
  // terminal is still in its usual mode).
  auto hello = (*link)->call("hello", {}, cmd_.sshDest.empty() ? std::optional(kCallTimeout) : std::nullopt);
  if (!hello || !responseOK(*hello)) {
    std::string broken = (*link)->failure();
    auto info = (*link)->close(2s);
    if (!broken.empty()) {
      r.failure = broken;
      return r;
    }
    if (noSpawn && info.code == 0 && !hello) return r;  // no daemon runs: nothing to show
    r.failure = hello ? "hello: " + responseError(*hello) : linkFailure(cmd_, info);
    return r;
  }
  r.link = std::move(*link);
  return r;
}

int attachClient::list() {
  auto c = daemonCommandFor(opt_.sshDest, opt_.slot, true);
  if (!c) {
    say(errFd_, c.error().msg);
    return 1;
  }
  cmd_ = *c;
  auto r = connect(true);
  if (!r.failure.empty()) {
    say(errFd_, r.failure);
    return 1;
  }
  json::array sessions;
  if (r.link) {
    auto res = r.link->call("pty.list", {}, kCallTimeout);
    if (!res || !responseOK(*res)) {
      say(errFd_, "pty.list: " + (res ? responseError(*res) : res.error().msg));
      return 1;
    }
    auto result = res->find("result");
    if (result != res->end() && result->value().is_object()) {
      auto s = result->value().get_object().find("sessions");
      if (s != result->value().get_object().end() && s->value().is_array()) sessions = s->value().get_array();
    }
    r.link->close(2s);
  }
  std::string out;
  if (opt_.json) out = encodeJSON(json::object{{"sessions", sessions}}) + "\n";
  else out = formatSessionTable(sessions);
  return writeAll(outFd_, out) ? 0 : 1;
}

bool attachClient::attach(bool mayCreate, std::string& code, std::string& message) {
  attachmentID_ = "yorbed-attach-" + std::to_string(::getpid()) + "-" + std::to_string(attachCount_++);
  link_->watchAttachment(opt_.session, attachmentID_, token_);
  {
    checkedLock lk(sh_.mu);
    sh_.attachment = attachmentID_;
    sh_.attachmentEnded = false;
  }
  if (auto s = terminalSize(ttyFd_)) size_ = *s;
  json::object p{{"session_id", opt_.session},
                 {"attachment_id", attachmentID_},
                 {"client_attachment_token", token_},
                 {"cols", size_.cols},
                 {"rows", size_.rows},
                 {"require_existing", true}};
  auto r = link_->call("pty.attach", p, kCallTimeout);
  if (r && !responseOK(*r) && mayCreate) {
    std::string c;
    responseError(*r, &c);
    if (c == "pty_session_not_found") {
      p["require_existing"] = false;
      p["command"] = sessionCommandWithExitMarker(markerSecret_);
      r = link_->call("pty.attach", p, kCallTimeout);
      if (r && responseOK(*r)) created_ = true;
    }
  }
  if (!r) {
    code = "link";
    message = r.error().msg;
    return false;
  }
  if (!responseOK(*r)) {
    message = responseError(*r, &code);
    return false;
  }
  return true;
}

void attachClient::sendWrite() {
  inFlight_ = std::min(pending_.size(), kMaxWrite);
  long long seq = ++writeSeq_;
  {
    checkedLock lk(sh_.mu);
    sh_.writeSeq = seq;
    sh_.writeResult.reset();
  }
  json::object p{{"session_id", opt_.session},
                 {"attachment_id", attachmentID_},
                 {"client_attachment_token", token_},
                 {"data_base64", base64Encode(std::string_view(pending_).substr(0, inFlight_))}};
  link_->callAsync("pty.write", std::move(p), [this, seq](const json::object& r) {
    {
      checkedLock lk(sh_.mu);
      if (sh_.writeSeq != seq) return;
      sh_.writeResult = r;
    }
    sh_.wake();
  });
}

void attachClient::sendResize() {
  auto s = terminalSize(ttyFd_);
  if (!s || *s == size_) return;
  size_ = *s;
  json::object p{{"session_id", opt_.session},
                 {"attachment_id", attachmentID_},
                 {"client_attachment_token", token_},
                 {"cols", size_.cols},
                 {"rows", size_.rows}};
  link_->callAsync("pty.resize", std::move(p), [](const json::object&) {});
}

void attachClient::sessionEnded() {
  int st = exitStatus_.load();
  std::string name = quoteString(opt_.session);
  if (st >= 0) {
    exitCode_ = st;
    exitMessage_ = "session " + name + " exited with status " + std::to_string(st);
  } else {
    exitCode_ = 1;
    exitMessage_ = "session " + name + " ended (its exit status is unknown)";
  }
}

bool attachClient::reconnect() {
  if (link_) link_->close(1s);
  link_.reset();
  writeOutput("\r\n[yorbed-attach: connection lost, reconnecting]\r\n");
  std::string lastFailure;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    auto r = connect(false);
    if (!r.link) {
      lastFailure = r.failure;
      continue;
    }
    link_ = std::move(r.link);
    std::string code, message;
    if (attach(false, code, message)) return true;
    if (code == "pty_session_not_found") {
      sessionEnded();
      return false;
    }
    lastFailure = message;
    link_->close(1s);
    link_.reset();
  }
  exitCode_ = 1;
  exitMessage_ = "lost the connection to the daemon" + (lastFailure.empty() ? "" : ": " + lastFailure);
  return false;
}

bool attachClient::recover() {
  bool linkEnded;
  {
    checkedLock lk(sh_.mu);
    linkEnded = sh_.linkEnded;
  }
  if (link_) {
    if (std::string why = link_->failure(); !why.empty()) {
      // The daemon broke the protocol: connecting again would meet the same.
      exitCode_ = 1;
      exitMessage_ = why + "; session " + quoteString(opt_.session) + " may still be running";
      return false;
    }
  }
  // A write in flight is gone with its attachment: it may or may not have arrived.
  if (inFlight_ > 0) {
    pending_.erase(0, inFlight_);
    inFlight_ = 0;
  }
  {
    checkedLock lk(sh_.mu);
    sh_.writeSeq = 0;
    sh_.writeResult.reset();
  }
  if (!linkEnded) {
    auto r = link_->call("pty.list", {}, kCallTimeout);
    if (r && responseOK(*r)) {
      bool listed = false;
      auto result = r->find("result");
      if (result != r->end() && result->value().is_object()) {
        auto s = result->value().get_object().find("sessions");
        if (s != result->value().get_object().end() && s->value().is_array())
          for (auto& rec : s->value().get_array())
            if (rec.is_object() && rec.get_object().contains("session_id") &&
                rec.get_object().at("session_id") == json::value(opt_.session))
              listed = true;
      }
      if (!listed) {
        sessionEnded();
        return false;
      }
      // Still running: this client was dropped because it fell behind (a terminal
      // slower than the session's output) or was replaced. Attach again: the replay
      // shows the screen as it is now. When that keeps happening, pause a little first.
      auto now = clk::now();
      std::erase_if(reattaches_, [&](auto t) { return now - t > 10s; });
      reattaches_.push_back(now);
      if (reattaches_.size() > 5) std::this_thread::sleep_for(200ms);
      std::string code, message;
      if (attach(false, code, message)) return true;
      if (code == "pty_session_not_found") {
        sessionEnded();
        return false;
      }
      if (code != "link") {
        exitCode_ = 1;
        exitMessage_ = "attach: " + message;
        return false;
      }
    }
  }
  return reconnect();
}

void attachClient::suspend() {
  if (raw_) {
    checkedLock lk(outMu_);
    if (wroteOutput_.load() && !outputBroken_.load()) {
      auto reset = modes_.resetSequence(terminalSize(ttyFd_).value_or(size_).rows);
      (void)writeAll(outFd_, reset.bytes);
      modes_ = terminalModeTracker();
    }
    raw_->pause();
  }
  ::raise(SIGSTOP);
  // Runs on here once continued; SIGCONT (already on its way through the pipe) resumes.
}

void attachClient::resume() {
  if (!raw_) return;
  {
    checkedLock lk(outMu_);
    if (auto r = raw_->resume(); !r) say(errFd_, "cannot put the terminal back in raw mode: " + r.error().msg);
  }
  // Whatever was shown meanwhile (the shell's job message) is painted over by a fresh
  // attachment's replay; the old attachment is let go afterwards.
  if (!link_ || link_->ended()) return;
  std::string old = attachmentID_, code, message;
  if (!attach(false, code, message)) {
    checkedLock lk(sh_.mu);
    sh_.attachmentEnded = true;  // the main loop works out what happened
    return;
  }
  json::object p{{"session_id", opt_.session}, {"attachment_id", old}, {"client_attachment_token", token_}};
  link_->callAsync("pty.detach", std::move(p), [](const json::object&) {});
}

int attachClient::finish(int code, const std::string& message) {
  if (link_) link_->close(2s);
  link_.reset();
  if (raw_) {
    bool atLineStart = lineStart_.load();
    if (wroteOutput_.load() && !outputBroken_.load()) {
      checkedLock lk(outMu_);
      auto reset = modes_.resetSequence(terminalSize(ttyFd_).value_or(size_).rows);
      (void)writeAll(outFd_, reset.bytes);
      atLineStart = atLineStart || reset.lineStart;
    }
    raw_->restore();
    if (!atLineStart) (void)writeAll(outFd_, "\n");
  }
  if (!message.empty()) say(errFd_, message);
  return code;
}

int attachClient::run() {
  auto c = daemonCommandFor(opt_.sshDest, opt_.slot, false);
  if (!c) {
    say(errFd_, c.error().msg);
    return 1;
  }
  cmd_ = *c;
  auto tok = randomHex(16);
  if (!tok) {
    say(errFd_, tok.error().msg);
    return 1;
  }
  token_ = *tok;
  auto secret = randomHex(16);
  if (!secret) {
    say(errFd_, secret.error().msg);
    return 1;
  }
  markerSecret_ = *secret;
  marker_ = exitMarkerFilter(markerSecret_);
  clipboard_ = clipboardFilter(opt_.clipboard);
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      say(errFd_, sysError("pipe", errno).msg);
      return 1;
    }
    sh_.wakeRead.reset(fds[0]);
    sh_.wakeWrite.reset(fds[1]);
  }
  ttyFd_ = ::isatty(inFd_) ? inFd_ : ::isatty(outFd_) ? outFd_ : -1;

  auto r = connect(false);
  if (!r.link) {
    say(errFd_, r.failure);
    return 1;
  }
  link_ = std::move(r.link);
  // From here on, signals end the attachment in order (while connecting, their usual
  // effect is right: the terminal is not raw yet).
  signalPipe signals;
  if (::isatty(inFd_)) {
    auto raw = rawTerminal::enter(inFd_);
    if (!raw) return finish(1, "cannot put the terminal in raw mode: " + raw.error().msg);
    raw_ = std::move(*raw);
  }
  {
    std::string code, message;
    if (!attach(true, code, message)) return finish(1, "attach to session " + quoteString(opt_.session) + ": " + message);
  }

  char buf[65536];
  for (;;) {
    // What the reader reported.
    sh_.drainWake();
    std::optional<json::object> wr;
    bool ended;
    {
      checkedLock lk(sh_.mu);
      wr = std::move(sh_.writeResult);
      sh_.writeResult.reset();
      ended = sh_.attachmentEnded || sh_.linkEnded;
    }
    if (wr && inFlight_ > 0) {
      std::string code;
      if (!responseOK(*wr)) responseError(*wr, &code);
      if (code == "pty_input_queue_full") {
        // The program does not read: offer the same bytes again, less often the
        // longer it refuses (20 ms doubling to 1 s), so a stuck program costs the
        // daemons little; keystrokes typed meanwhile wait in pending_.
        retryDelay_ = retryDelay_.count() == 0 ? 20ms : std::min<std::chrono::milliseconds>(retryDelay_ * 2, 1000ms);
        retryAt_ = clk::now() + retryDelay_;
      } else {
        retryDelay_ = 0ms;
        pending_.erase(0, inFlight_);
      }
      inFlight_ = 0;
    }
    if (ended && !recover()) return finish(exitCode_, exitMessage_);
    if (inFlight_ == 0 && !pending_.empty() && clk::now() >= retryAt_) sendWrite();

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signals.fd(), POLLIN, 0};
    fds[n++] = {sh_.wakeRead.get(), POLLIN, 0};
    bool pollInput = inputOpen_ && pending_.size() < kMaxPending;
    if (pollInput) fds[n++] = {inFd_, POLLIN, 0};
    int timeout = -1;
    if (inFlight_ == 0 && !pending_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - clk::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0) + 1);
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) return finish(1, sysError("poll", errno).msg);
    if (pr <= 0) continue;

    if (fds[0].revents & POLLIN) {
      unsigned char sigs[64];
      ssize_t k = ::read(signals.fd(), sigs, sizeof sigs);
      for (ssize_t i = 0; i < k; ++i) {
        if (sigs[i] == SIGWINCH) {
          sendResize();
          continue;
        }
        if (sigs[i] == SIGTSTP) {
          suspend();
          continue;
        }
        if (sigs[i] == SIGCONT) {
          resume();
          continue;
        }
        if (link_) {
          json::object p{{"session_id", opt_.session}, {"attachment_id", attachmentID_}, {"client_attachment_token", token_}};
          (void)link_->call("pty.detach", p, 2s);
        }
        return finish(128 + sigs[i], "detached from session " + quoteString(opt_.session) + " on signal " +
                                         std::to_string(sigs[i]) + "; it keeps running");
      }
    }
    if (pollInput && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = ::read(inFd_, buf, sizeof buf);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) {
        if (raw_) {
          // The terminal went away.
          return finish(1, "the terminal closed; session " + quoteString(opt_.session) + " keeps running");
        }
        inputOpen_ = false;  // input from a file or pipe ended: show output until the session ends
        continue;
      }
      auto out = keys_.feed(std::string_view(buf, static_cast<size_t>(k)));
      pending_ += out.forward;
      if (out.detach) {
        if (inFlight_ == 0 && !pending_.empty()) sendWrite();
        json::object p{{"session_id", opt_.session}, {"attachment_id", attachmentID_}, {"client_attachment_token", token_}};
        (void)link_->call("pty.detach", p, 5s);
        return finish(0, "detached from session " + quoteString(opt_.session) + "; it keeps running");
      }
    }
  }
}

}  // namespace

int runAttachCommand(const std::vector<std::string>& args, int inFd, int outFd, int errFd) {
  auto o = parseAttachArgs(args);
  if (!o) {
    say(errFd, o.error().msg);
    (void)writeAll(errFd, attachUsage());
    return 2;
  }
  if (o->help) {
    (void)writeAll(outFd, attachUsage());
    return 0;
  }
  attachClient client(*o, inFd, outFd, errFd);
  int code = 1;
  if (o->status) {
    bool ok = runGuarded("yorbed-attach", [&] {
      auto s = collectSlotStatus(o->slot);
      std::string out = o->json ? encodeJSON(slotStatusJSON(s)) + "\n" : formatSlotStatus(s);
      code = writeAll(outFd, out) && s.problems.empty() ? 0 : 1;
    });
    return ok ? code : 1;
  }
  bool ok = runGuarded("yorbed-attach", [&] { code = o->list ? client.list() : client.run(); });
  return ok ? code : 1;
}

}  // namespace yorbe
