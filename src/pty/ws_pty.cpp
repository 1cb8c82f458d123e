// The hub: construction, session start, key locks, fault containment, the terminal
// model glue and the idle timers.
#include "pty/ws_pty.h"
#include "common/strings.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <thread>

#include "pty/nice_unix.h"
#include "pty/open_shim.h"
#include "terminal/pty_model.h"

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
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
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
    if (!thread_.joinable()) thread_ = std::thread([st = st_] { run(*st); });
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
  std::thread thread_;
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

wsPTYSession::wsPTYSession(size_t ringBytes) : scrollbackRing(ringBytes) {}
wsPTYSession::~wsPTYSession() = default;

void wsPTYSession::closePTYFiles() {
  if (!ttyClosed.exchange(true)) ttyFile.reset();
  if (!ptyClosed.exchange(true)) {
    // The master stays open until the session is destroyed, so no thread can be left
    // reading a reused descriptor; hanging up wakes the tasks blocked on it.
    if (wakeFd) {
      uint64_t one = 1;
      (void)!::write(wakeFd.get(), &one, sizeof one);
    }
  }
}

// ---------------------------------------------------------------------------------
// Construction.

wsPTYHub::wsPTYHub(logFn sink, const wsPTYServerConfig& config)
    : stderrSink(std::move(sink)), timers(std::make_unique<ptyTimerQueue>()) {
  shell = trimSpace(config.Shell);
  scrollbackLimit = config.ScrollbackLimit >= 1 ? config.ScrollbackLimit : 1048576;
  sessionIdleTTL = config.SessionIdleTTL >= std::chrono::nanoseconds(1) ? config.SessionIdleTTL
                                                                         : std::chrono::nanoseconds(std::chrono::hours(24));
  const char* raw = ::getenv("YORBED_RAW_REPLAY");
  renderedReplay = !(config.RawReplay || (raw && std::string_view(raw) == "1"));
  openPTY = openPlatformPTY;
  backend = config.Backend;
  nowUnixMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

wsPTYHub::~wsPTYHub() = default;

std::shared_ptr<wsPTYHub> newWebSocketPTYHub(logFn stderrSink, const wsPTYServerConfig& config) {
  return std::make_shared<wsPTYHub>(std::move(stderrSink), config);
}

void wsPTYHub::logf(const char* fmt, ...) {
  if (!stderrSink) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    stderrSink(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  stderrSink(big);
}

namespace {
std::string faultText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}
}  // namespace

void wsPTYHub::runGuarded(const char* name, const std::shared_ptr<wsPTYSession>& s, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string what = faultText(std::current_exception());
    std::string trace = stackTrace();
    logf("holder: recovered panic in %s session=%s: %s\n%s\n", name, s ? s->id.c_str() : "", what.c_str(),
         trace.c_str());
  }
}

std::shared_ptr<wsPTYHub::keyLock> wsPTYHub::acquireKeyLock(const wsPTYSessionKey& key) {
  std::shared_ptr<keyLock> l;
  {
    std::lock_guard lk(createLocksMu);
    auto& slot = createLocks[key];
    if (!slot) slot = std::make_shared<keyLock>();
    ++slot->refs;
    l = slot;
  }
  l->mu.lock();
  return l;
}

void wsPTYHub::releaseKeyLock(const wsPTYSessionKey& key, const std::shared_ptr<keyLock>& l) {
  l->mu.unlock();
  std::lock_guard lk(createLocksMu);
  if (--l->refs == 0) {
    auto it = createLocks.find(key);
    if (it != createLocks.end() && it->second == l) createLocks.erase(it);
  }
}

// ---------------------------------------------------------------------------------
// Session start.

std::string resolvePTYShell(const std::string& configured) {
  std::string c = trimSpace(configured);
  if (!c.empty()) return c;
  struct stat st;
  if (const char* env = ::getenv("SHELL")) {
    std::string e = trimSpace(env);
    if (!e.empty() && ::stat(e.c_str(), &st) == 0) return e;
  }
  for (const char* cand : {"/bin/bash", "/usr/bin/bash", "/bin/sh"})
    if (::stat(cand, &st) == 0) return cand;
  return "/bin/sh";
}

result<std::pair<uniqueFd, uniqueFd>> openPlatformPTY() {
  uniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(sysError("open /dev/ptmx", errno));
  if (::grantpt(master.get()) != 0) return std::unexpected(sysError("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return std::unexpected(sysError("unlockpt", errno));
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return std::unexpected(sysError("ptsname", e));
  uniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(sysError(std::string("open ") + name, errno));
  return std::pair<uniqueFd, uniqueFd>(std::move(master), std::move(slave));
}

bool isPermissionDeniedErr(const error& e) { return e.code == EACCES || e.code == EPERM; }

std::string devptsMountOptions(const std::string& mountinfoPath) {
  auto content = readFile(mountinfoPath);
  if (!content) return {};
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    if (f.size() < 5 || f[4] != "/dev/pts") continue;
    auto sep = std::find(f.begin(), f.end(), "-");
    if (sep == f.end()) continue;
    size_t i = static_cast<size_t>(sep - f.begin());
    if (i + 3 >= f.size()) continue;
    if (f[i + 1] != "devpts") continue;
    return f[i + 3];
  }
  return {};
}

std::string describeDevPTS() {
  std::vector<std::string> items;
  struct stat st;
  char buf[64];
  if (::stat("/dev/ptmx", &st) == 0) {
    std::snprintf(buf, sizeof buf, "/dev/ptmx mode=%04o", static_cast<unsigned>(st.st_mode & 07777));
    items.push_back(buf);
  } else {
    items.push_back("/dev/ptmx stat error: " + sysError("stat /dev/ptmx", errno).msg);
  }
  std::string opts = devptsMountOptions();
  if (!opts.empty()) items.push_back("devpts (" + opts + ")");
  std::string out;
  for (auto& i : items) {
    if (!out.empty()) out += "; ";
    out += i;
  }
  return out;
}

error newPTYAllocationError(const error& cause) {
  std::string msg = "could not allocate a remote PTY: " + cause.msg;
  std::string desc = describeDevPTS();
  if (!desc.empty()) msg += "; " + desc;
  if (isPermissionDeniedErr(cause))
    msg +=
        "; the remote devpts denies /dev/ptmx (e.g. mounted ptmxmode=000): remount it writable with `sudo mount -o "
        "remount,ptmxmode=0666 /dev/pts` or expose a writable /dev/ptmx so the yorbe daemon can open a terminal";
  return error(std::move(msg), cause.code);
}

result<std::pair<pid_t, uniqueFd>> startPTYCommand(const ptyStartSpec& spec, int cols, int rows,
                                                   const ptyOpener& openPTY) {
  auto pair = openPTY ? openPTY() : openPlatformPTY();
  if (!pair) return std::unexpected(newPTYAllocationError(pair.error()));
  uniqueFd master = std::move(pair->first);
  uniqueFd slave = std::move(pair->second);
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(sysError("set window size", errno));
  spawnOptions o;
  o.path = spec.path;
  o.argv = spec.argv;
  o.env = spec.env;
  o.dir = spec.dir;
  o.newSession = true;
  o.controllingTTY = 0;
  o.stdinFd = o.stdoutFd = o.stderrFd = slave.get();
  auto pid = spawnProcess(o);
  if (!pid) return std::unexpected(pid.error());
  applyWorkloadNice(*pid);
  slave.reset();
  // Reader and writer wait in poll() together with the session's hang-up event.
  (void)setNonblocking(master.get(), true);
  return std::pair<pid_t, uniqueFd>(*pid, std::move(master));
}

namespace {

// Writes the command into a private startup script; returns its path.
result<std::string> writeStartupScript(const std::string& command) {
  const char* tmp = ::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string path = dir + "/yorbed-startup-XXXXXX.sh";
  int fd = ::mkostemps(path.data(), 3, O_CLOEXEC);
  if (fd < 0) return std::unexpected(wrapError("could not create startup script temp file", sysError("open", errno)));
  uniqueFd f(fd);
  auto st = writeAll(f.get(), command);
  if (!st) {
    f.reset();
    ::unlink(path.c_str());
    return std::unexpected(wrapError("could not write startup script", st.error()));
  }
  if (::fchmod(f.get(), 0400) != 0) {
    int e = errno;
    f.reset();
    ::unlink(path.c_str());
    return std::unexpected(wrapError("could not write startup script", sysError("chmod", e)));
  }
  return path;
}

}  // namespace

result<std::shared_ptr<wsPTYSession>> wsPTYHub::buildSession(const wsPTYSessionKey& key, const std::string& id,
                                                             int cols, int rows, const std::string& command,
                                                             const std::string& cwd) {
  std::string sh = resolvePTYShell(shell);
  std::string cmdText = trimSpace(command);
  ptyStartSpec spec;
  std::string tmpScript;
  if (cmdText.empty()) {
    spec.path = sh;
    spec.argv = {sh};
  } else if (cmdText.size() <= maxInlineCommandBytes) {
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", cmdText};
  } else {
    auto script = writeStartupScript(cmdText);
    if (!script) {
      logf("pty session start failed session=%s: %s\n", id.c_str(), script.error().msg.c_str());
      return std::unexpected(script.error());
    }
    tmpScript = *script;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", tmpScript};
  }
  spec.dir = cwd;
  spec.env = defaultWebSocketPTYEnv(sh);
  std::erase_if(spec.env, [](const std::string& e) { return e.starts_with("YORBE_SESSION_ID="); });
  spec.env.push_back("YORBE_SESSION_ID=" + id);

  uniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    error e = sysError("eventfd", errno);
    if (!tmpScript.empty()) ::unlink(tmpScript.c_str());
    logf("pty session start failed session=%s: %s\n", id.c_str(), e.msg.c_str());
    return std::unexpected(e);
  }
  auto started = startPTYCommand(spec, cols, rows, openPTY);
  if (!started) {
    if (!tmpScript.empty()) ::unlink(tmpScript.c_str());
    logf("pty session start failed session=%s: %s\n", id.c_str(), started.error().msg.c_str());
    return std::unexpected(started.error());
  }
  auto s = std::make_shared<wsPTYSession>(static_cast<size_t>(std::max<int64_t>(scrollbackLimit, 1)));
  s->id = id;
  s->key = key;
  s->cmd = started->first;
  s->tmpScript = tmpScript;
  s->ptyFile = std::move(started->second);
  s->ttyClosed = true;  // the parent's slave is already closed
  s->wakeFd = std::move(wake);
  s->effectiveCols = s->lastKnownCols = cols;
  s->effectiveRows = s->lastKnownRows = rows;
  {
    std::lock_guard rl(s->recordMu);
    std::lock_guard ml(s->modelMu);
    initSessionModel(*s, cols, rows);
  }
  return s;
}

void wsPTYHub::killAndClose(const std::shared_ptr<wsPTYSession>& s) {
  if (s->cmd > 0) ::kill(s->cmd, SIGKILL);
  s->closePTYFiles();
}

void wsPTYHub::teardownUnstartedSession(const std::shared_ptr<wsPTYSession>& s) {
  if (s->cmd > 0) {
    ::kill(s->cmd, SIGKILL);
    (void)waitProcess(s->cmd);
  }
  s->closePTYFiles();
  {
    std::lock_guard rl(s->recordMu);
    std::lock_guard ml(s->modelMu);
    s->modelPending.clear();
    closeSessionModel(*s);
  }
  if (!s->tmpScript.empty()) ::unlink(s->tmpScript.c_str());
  s->done->fire();
}

void wsPTYHub::spawnTask(const char* name, const std::shared_ptr<wsPTYSession>& s,
                         void (wsPTYHub::*task)(const std::shared_ptr<wsPTYSession>&)) {
  {
    std::lock_guard lk(tasksMu);
    ++tasksRunning;
  }
  auto self = shared_from_this();
  std::thread([self, s = std::shared_ptr<wsPTYSession>(s), name, task]() mutable {
    self->runGuarded(name, s, [&] { ((*self).*task)(s); });
    // Whoever waits for idle tasks may count descriptors next: the session (and
    // with it the PTY) must not outlive the count.
    s.reset();
    {
      std::lock_guard lk(self->tasksMu);
      --self->tasksRunning;
    }
    self->tasksCv.notify_all();
  }).detach();
}

bool wsPTYHub::waitTasksIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(tasksMu);
  return tasksCv.wait_for(lk, timeout, [&] { return tasksRunning == 0; });
}

void wsPTYHub::startSessionTasks(const std::shared_ptr<wsPTYSession>& s) {
  if (!s->remote) {
    spawnTask("waitSessionProcess", s, &wsPTYHub::waitSessionProcess);
    spawnTask("pumpSession", s, &wsPTYHub::pumpSession);
  }
  spawnTask("writeInputLoop", s, &wsPTYHub::writeInputLoop);
  if (renderedReplay) spawnTask("feedSessionModel", s, &wsPTYHub::feedSessionModel);
}

result<std::shared_ptr<wsPTYSession>> wsPTYHub::startSessionLocked(const wsPTYSessionKey& key, const std::string& id,
                                                                   int cols, int rows, const std::string& command,
                                                                   const std::string& cwd) {
  auto s = buildSession(key, id, cols, rows, command, cwd);
  if (!s) return s;
  startSessionTasks(*s);
  return s;
}

result<int> wsPTYHub::ensureSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                                    const std::string& command, const std::string& cwd) {
  {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(key); it != sessions.end()) return it->second->pid();
  }
  if (cols < 1 || cols > 16384) cols = 80;
  if (rows < 1 || rows > 16384) rows = 24;
  auto built = buildSession(key, id, cols, rows, command, cwd);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<wsPTYSession> s = *built;
  std::shared_ptr<wsPTYSession> winner;
  {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(key); it != sessions.end()) {
      winner = it->second;
    } else {
      sessions[key] = s;
    }
  }
  if (winner) {
    teardownUnstartedSession(s);
    return winner->pid();
  }
  startSessionTasks(s);
  return s->pid();
}

// ---------------------------------------------------------------------------------
// The terminal model.

size_t wsPTYHub::modelScrollbackCap() const {
  return static_cast<size_t>(std::max<int64_t>(scrollbackLimit / 64, 500));
}

void wsPTYHub::guardSessionModel(wsPTYSession& s, const char* op, const std::function<void(ptyModel&)>& fn) {
  if (!s.model) return;
  try {
    fn(*s.model);
  } catch (...) {
    std::string what = faultText(std::current_exception());
    std::string trace = stackTrace();
    s.model.reset();
    logf("holder: recovered panic in model %s session=%s (rendered replay disabled for this session): %s\n%s\n", op,
         s.id.c_str(), what.c_str(), trace.c_str());
  }
}

void wsPTYHub::initSessionModel(wsPTYSession& s, int cols, int rows) {
  if (!renderedReplay || s.model) return;
  if (cols < 1) cols = 80;
  if (rows < 1) rows = 24;
  cols = std::min(cols, 65535);
  rows = std::min(rows, 65535);
  try {
    auto m = std::make_unique<ptyModel>(cols, rows);
    if (scrollbackLimit > 0) m->setScrollbackCap(modelScrollbackCap());
    s.model = std::move(m);
  } catch (...) {
    std::string what = faultText(std::current_exception());
    std::string trace = stackTrace();
    logf("holder: recovered panic in model %s session=%s (rendered replay disabled for this session): %s\n%s\n",
         "init", s.id.c_str(), what.c_str(), trace.c_str());
  }
}

namespace {
// Drops the partial first line of a truncated ring snapshot.
std::string_view fromLineBoundary(std::string_view snap, bool truncated) {
  if (!truncated) return snap;
  size_t nl = snap.find('\n');
  if (nl == std::string_view::npos) return snap;
  return snap.substr(nl + 1);
}
}  // namespace

void wsPTYHub::seedSessionModelLocked(wsPTYSession& s) {
  s.modelPending.clear();  // the ring holds these bytes too
  initSessionModel(s, s.effectiveCols, s.effectiveRows);
  if (!s.model || s.scrollbackRing.held() == 0) return;
  std::string snap = s.scrollbackRing.snapshot();
  std::string_view rest = fromLineBoundary(snap, s.scrollbackTruncated);
  guardSessionModel(s, "seed", [&](ptyModel& m) { m.write(rest); });
}

namespace {
// Output this small (an echo, a prompt, a line of a chatty program) is fed at once
// when the model is idle; waking the model task would cost more.
constexpr size_t modelInlineBytes = 1024;
// Beyond this much unfed output the output path feeds the model itself.
constexpr size_t modelPendingMax = 1 << 20;
// A batch buffer larger than this is given back once fed.
constexpr size_t modelBatchKeep = 64 << 10;
}  // namespace

void wsPTYHub::catchUpSessionModelLocked(wsPTYSession& s) {
  if (s.modelPending.empty()) return;
  std::string batch = std::move(s.modelPending);
  s.modelPending.clear();
  guardSessionModel(s, "write", [&](ptyModel& m) { m.write(batch); });
}

void wsPTYHub::recordForModelLocked(wsPTYSession& s, std::string_view chunk) {
  if (s.modelTaskStop) return;
  bool wasEmpty = s.modelPending.empty();
  if (wasEmpty && chunk.size() <= modelInlineBytes) {
    std::unique_lock ml(s.modelMu, std::try_to_lock);
    if (ml.owns_lock()) {
      guardSessionModel(s, "write", [&](ptyModel& m) { m.write(chunk); });
      return;
    }
  }
  s.modelPending.append(chunk);
  if (s.modelPending.size() >= modelPendingMax) {
    std::lock_guard ml(s.modelMu);
    catchUpSessionModelLocked(s);
    return;
  }
  if (wasEmpty) s.modelCv.notify_one();
}

void wsPTYHub::withSessionModelLocked(wsPTYSession& s, const char* op, const std::function<void(ptyModel&)>& fn) {
  std::lock_guard ml(s.modelMu);
  catchUpSessionModelLocked(s);
  guardSessionModel(s, op, fn);
}

void wsPTYHub::feedSessionModel(const std::shared_ptr<wsPTYSession>& s) {
  std::string batch;
  std::unique_lock rl(s->recordMu);
  for (;;) {
    s->modelCv.wait(rl, [&] { return s->modelTaskStop || !s->modelPending.empty(); });
    if (s->modelTaskStop) return;
    batch.clear();
    batch.swap(s->modelPending);
    // Free at once: only holders of recordMu take modelMu otherwise.
    std::unique_lock ml(s->modelMu);
    rl.unlock();
    guardSessionModel(*s, "write", [&](ptyModel& m) { m.write(batch); });
    ml.unlock();
    if (batch.capacity() > modelBatchKeep) std::string().swap(batch);
    rl.lock();
  }
}

void wsPTYHub::appendScrollbackLocked(wsPTYSession& s, std::string_view chunk) {
  if (chunk.empty()) return;
  s.scrollbackWritten += static_cast<int64_t>(chunk.size());
  int64_t limit = std::max<int64_t>(scrollbackLimit, 1);
  if (s.scrollbackWritten > limit) s.scrollbackTruncated = true;
  s.scrollbackRing.append(chunk);
  s.scrollbackLen.store(std::min(limit, s.scrollbackWritten), std::memory_order_relaxed);
}

std::string wsPTYHub::buildPTYReplay(wsPTYSession& s) {
  catchUpSessionModelLocked(s);
  if (s.model) {
    std::optional<std::string> r;
    guardSessionModel(s, "replay", [&](ptyModel& m) { r = renderSessionReplay(m); });
    if (r) return std::move(*r);
  }
  std::string snap = s.scrollbackRing.snapshot();
  return renderRawReplay(snap, s.scrollbackTruncated);
}

void wsPTYHub::closeSessionModel(wsPTYSession& s) {
  if (s.model) guardSessionModel(s, "close", [](ptyModel& m) { m.close(); });
}

std::shared_ptr<wsPTYSession> wsPTYHub::lookupSession(const wsPTYSessionKey& key) {
  std::lock_guard lk(mu);
  auto it = sessions.find(key);
  return it == sessions.end() ? nullptr : it->second;
}

void wsPTYHub::scheduleIdleReapLocked(const std::shared_ptr<wsPTYSession>& s) {
  if (s->remote || sessionIdleTTL < std::chrono::nanoseconds(1) || s->closed || !s->attachments.empty()) return;
  cancelIdleReapLocked(*s);
  std::weak_ptr<wsPTYHub> wh = weak_from_this();
  std::weak_ptr<wsPTYSession> ws = s;
  s->idleTimer = timers->schedule(sessionIdleTTL, [wh, ws] {
    auto h = wh.lock();
    auto sess = ws.lock();
    if (h && sess) h->reapIdleSession(sess);
  });
}

void wsPTYHub::cancelIdleReapLocked(wsPTYSession& s) {
  if (s.idleTimer != 0) {
    timers->cancel(s.idleTimer);
    s.idleTimer = 0;
  }
}

}  // namespace yorbe
