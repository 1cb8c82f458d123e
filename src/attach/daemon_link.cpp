/*
 * Runs the daemon command as a child process and exchanges JSON lines with it over pipes. Callers
 * write requests from their own threads; one reader thread splits the child's output into lines,
 * matches answers to pending calls by id and hands terminal data and other events to the handlers,
 * while a second keeps the tail of standard error. mu_ guards the pending calls and the state both
 * sides read, and writeMu_ guards writing. When the output ends, waiting calls are released and
 * asynchronous ones get an empty object. close() ends the child before it joins the readers.
 */
#include "attach/daemon_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/base64.h"
#include "common/spawn.h"

namespace yorbe {

namespace {

constexpr size_t kStderrKeep = 16384;
// The longest line taken from the daemon. Its lines are small (output comes in events
// of at most a few tens of KiB, listings are a few hundred bytes a session); a peer
// that sends more is broken or hostile, and the line would otherwise grow without end.
constexpr size_t kMaxLine = size_t{16} << 20;
// Also bounds how long a stop request can go unnoticed by a waiting reader.
constexpr int kPollMs = 100;  // how often idle readers look at their stop token

// Directory of the running executable, or empty.
std::string selfDir() {
  // readlink adds no terminator, so the string is built from the returned length.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Waits until fd is readable or the stop token fires; false on stop.
bool waitReadable(int fd, const std::stop_token& st) {
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    // A hangup also makes poll return above 0, so the end of input is found by the read that
    // follows.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports the error
  }
  return false;
}

// Waits for pid until the deadline; the outcome once it ended.
std::optional<int> reapUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Empty means still running at the deadline; -1 means ended by a signal, or that waitpid failed.
  // The child is checked before the clock, so one that has already ended is reaped even when the
  // deadline has passed.
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

}  // namespace

result<daemonCommand> daemonCommandFor(const std::string& sshDest, const std::string& slot, bool noSpawn) {
  daemonCommand c;
  std::vector<std::string> serve = {"serve", "--stdio", "--persistent", "--slot", slot};
  if (noSpawn) serve.push_back("--no-spawn");
  if (!sshDest.empty()) {
    // The slot is made of safe characters only (validated), so the remote shell sees
    // the words as they are.
    std::string remote = "yorbed";
    // For the slot "main" this gives "yorbed serve --stdio --persistent --slot main", passed to
    // ssh as one argument. -T asks for no remote terminal, which could alter the bytes of the
    // stream.
    for (auto& w : serve) remote += " " + w;
    c.argv = {"ssh", "-T", sshDest, remote};
    c.sshDest = sshDest;
    return c;
  }
  std::string program;
  // A copy beside this executable wins over one on PATH.
  if (std::string dir = selfDir(); !dir.empty() && ::access((dir + "/yorbed").c_str(), X_OK) == 0)
    program = dir + "/yorbed";
  else if (auto found = lookPath("yorbed"))
    program = *found;
  else
    return fail("cannot find yorbed next to yorbed-attach or on PATH");
  c.argv = {program};
  c.argv.insert(c.argv.end(), serve.begin(), serve.end());
  return c;
}

result<std::unique_ptr<daemonLink>> daemonLink::start(const daemonCommand& cmd, handlers h) {
  auto in = makePipe();
  auto out = makePipe();
  auto err = makePipe();
  if (!in) return std::unexpected(in.error());
  if (!out) return std::unexpected(out.error());
  if (!err) return std::unexpected(err.error());
  // Room for bursts of output while this side writes to a slow terminal.
  ::fcntl(out->read.get(), F_SETPIPE_SZ, 1 << 20);
  (void)setNonblocking(out->read.get(), true);
  spawnOptions so;
  so.path = cmd.argv[0];
  so.argv = cmd.argv;
  so.stdinFd = in->read.get();
  so.stdoutFd = out->write.get();
  so.stderrFd = err->write.get();
  auto pid = spawnProcess(so);
  if (!pid) return failWrap("start " + cmd.argv[0], pid.error());
  std::unique_ptr<daemonLink> link(new daemonLink());
  link->pid_ = *pid;
  link->h_ = std::move(h);
  link->toDaemon_ = std::move(in->write);
  link->fromDaemon_ = std::move(out->read);
  link->errFromDaemon_ = std::move(err->read);
  // The threads start last because they use the handlers and descriptors without a lock.
  auto* self = link.get();
  self->tasks_.spawn("attach-reader", [self](std::stop_token st) { self->readLoop(st); });
  self->tasks_.spawn("attach-stderr", [self](std::stop_token st) { self->stderrLoop(st); });
  return link;
}

daemonLink::~daemonLink() { close(std::chrono::milliseconds(2000)); }

// Builds the exact start of a data line for this attachment, so that handleLine can recognise one
// by comparing bytes instead of parsing JSON. Both fields change under one lock, so the reader
// never pairs a prefix with another attachment's id.
void daemonLink::watchAttachment(const std::string& sessionID, const std::string& attachmentID,
                                 const std::string& token) {
  // The daemon writes event fields in a fixed order, compactly.
  std::string prefix = "{\"event\":\"pty.data\",\"session_id\":";
  appendJSONString(prefix, sessionID);
  prefix += ",\"attachment_id\":";
  appendJSONString(prefix, attachmentID);
  prefix += ",\"attachment_token\":";
  appendJSONString(prefix, token);
  prefix += ",\"data_base64\":\"";
  checkedLock lk(mu_);
  dataPrefix_ = std::move(prefix);
  watchedAttachment_ = attachmentID;
}

// Set when readLoop gives up on a line over the limit.
std::string daemonLink::failure() {
  checkedLock lk(mu_);
  return failure_;
}

bool daemonLink::ended() {
  checkedLock lk(mu_);
  return ended_;
}

status daemonLink::sendRequest(long long id, std::string_view method, json::object params) {
  json::object req{{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  std::string line = encodeJSON(req);
  line += '\n';
  // Held for the whole write, so lines from two threads cannot mix. It is not mu_, because a write
  // can block on a full pipe while the reader needs mu_ to go on emptying the other one.
  checkedLock wl(writeMu_);
  return writeAll(toDaemon_.get(), line);
}

// Blocks until the answer, the end of the connection or the timeout. Not for use in a handler:
// those run on the reader thread, which would then wait for an answer that only it can read.
result<json::object> daemonLink::call(std::string_view method, json::object params,
                                      std::optional<std::chrono::milliseconds> timeout) {
  auto p = std::make_shared<pendingCall>();
  p->sync = true;
  long long id;
  {
    checkedLock lk(mu_);
    if (ended_) return fail("connection to the daemon is closed");
    id = nextID_++;
    // Registered before the request is written, as the answer can arrive before sendRequest
    // returns.
    pending_[id] = p;
  }
  status st = sendRequest(id, method, std::move(params));
  checkedUniqueLock lk(mu_);
  if (!st) {
    pending_.erase(id);
    return failWrap("write to the daemon", st.error());
  }
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(24 * 365));
  // changed_ is shared by all waiting calls, so a wake-up may be for another one and the
  // conditions are tested again.
  while (!p->done && !ended_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      pending_.erase(id);
      return fail(std::string(method) + ": no answer from the daemon");
    }
    changed_.waitUntil(lk, deadline);
  }
  pending_.erase(id);
  // Tests done and not ended_, so an answer that came just before the end still counts.
  if (!p->done) return fail("connection to the daemon was lost");
  return std::move(p->response);
}

// Whoever removes the entry from pending_ under mu_ runs the callback after unlocking, so it
// cannot run twice. An answer is delivered on the reader thread; an empty object stands for
// failure and may arrive on the caller's thread.
void daemonLink::callAsync(std::string_view method, json::object params,
                           std::function<void(const json::object&)> done) {
  auto p = std::make_shared<pendingCall>();
  p->callback = std::move(done);
  long long id;
  bool endedAlready;
  {
    checkedLock lk(mu_);
    endedAlready = ended_;
    id = nextID_++;
    if (!endedAlready) pending_[id] = p;
  }
  if (endedAlready) {
    p->callback(json::object());
    return;
  }
  status st = sendRequest(id, method, std::move(params));
  if (!st) {
    std::shared_ptr<pendingCall> taken;
    {
      checkedLock lk(mu_);
      // The reader may have taken the entry meanwhile, and then the callback is its business.
      if (auto it = pending_.find(id); it != pending_.end()) {
        taken = it->second;
        pending_.erase(it);
      }
    }
    if (taken) taken->callback(json::object());
  }
}

// Runs on the reader thread and calls handlers and callbacks without holding mu_, so they can send
// requests themselves.
void daemonLink::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  std::string prefix, watched;
  {
    checkedLock lk(mu_);
    prefix = dataPrefix_;
    watched = watchedAttachment_;
  }
  // The 2 is the closing quote and brace. If the line goes on after the prefix with aGk="}, the
  // Base64 part is aGk= and onData gets "hi".
  if (!prefix.empty() && line.size() >= prefix.size() + 2 && line.compare(0, prefix.size(), prefix) == 0 &&
      line.substr(line.size() - 2) == "\"}") {
    std::string_view b64 = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    // A quote here means more fields follow the data. Such a line, like one that fails to decode,
    // goes to the full parser below.
    if (b64.find('"') == std::string_view::npos) {
      if (auto data = base64Decode(b64)) {
        if (h_.onData) h_.onData(*data);
        return;
      }
    }
  }
  auto v = parseJSON(line);
  if (!v || !v->is_object()) return;
  json::object& f = v->get_object();
  if (f.contains("ok")) {
    auto idIt = f.find("id");
    if (idIt == f.end()) return;
    auto id = jsonIntegral(idIt->value());
    if (!id) return;
    std::shared_ptr<pendingCall> p;
    {
      checkedLock lk(mu_);
      auto it = pending_.find(*id);
      // The answer to a call that has timed out finds no entry and is dropped.
      if (it == pending_.end()) return;
      p = it->second;
      // A synchronous entry stays in the map; the thread waiting in call() removes it.
      if (p->sync) {
        p->response = std::move(f);
        p->done = true;
        changed_.notifyAll();
        return;
      }
      pending_.erase(it);
    }
    if (p->callback) p->callback(f);
    return;
  }
  auto ev = f.find("event");
  if (ev == f.end() || !ev->value().is_string()) return;
  if (ev->value().get_string() == "pty.data") {
    auto a = f.find("attachment_id");
    // Data of the watched attachment in another layout still reaches onData; that of other
    // attachments goes on to onEvent.
    if (a != f.end() && a->value().is_string() && !watched.empty() && a->value().get_string() == watched) {
      auto d = f.find("data_base64");
      if (d != f.end() && d->value().is_string()) {
        if (auto data = base64Decode(std::string_view(d->value().get_string())); data && h_.onData) h_.onData(*data);
      }
      return;
    }
  }
  if (h_.onEvent) h_.onEvent(f);
}

void daemonLink::endPending() {
  std::vector<std::shared_ptr<pendingCall>> async;
  {
    checkedLock lk(mu_);
    // Set under the same lock as the sweep, so callAsync cannot add an entry afterwards that
    // nobody would complete.
    ended_ = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->sync) {
        ++it;
        continue;
      }
      async.push_back(it->second);
      it = pending_.erase(it);
    }
    changed_.notifyAll();
  }
  for (auto& p : async)
    if (p->callback) p->callback(json::object());
  if (h_.onEnd) h_.onEnd();
}

void daemonLink::readLoop(const std::stop_token& st) {
  // Bytes from start to end are read but not yet handled; start is where the current line begins.
  std::string buf(1 << 20, '\0');
  size_t start = 0, end = 0;
  int fd = fromDaemon_.get();
  for (;;) {
    // A full buffer first moves the unfinished line to the front. If the line already fills it,
    // the size doubles from 1 MiB to 2, 4, 8 and 16, and a line that fills even that ends the
    // loop.
    if (end == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else if (buf.size() >= kMaxLine) {
        checkedLock lk(mu_);
        failure_ = "the daemon sent a line longer than " + std::to_string(kMaxLine >> 20) + " MiB";
        start = end = 0;  // the part read is dropped, not handled
        break;
      } else {
        buf.resize(std::min(buf.size() * 2, kMaxLine));  // a line longer than the buffer
      }
    }
    // Non-blocking reads while output streams; the wait (which also watches the stop
    // token) only when there is nothing to read.
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Called each time the pipe runs dry, before waiting, and once more after the loop.
      if (h_.onBatchEnd) h_.onBatchEnd();
      if (!waitReadable(fd, st)) break;
      continue;
    }
    if (n <= 0) break;
    // Earlier bytes are known to hold no newline, so a long line is not searched again with each
    // read.
    size_t scanFrom = end;
    end += static_cast<size_t>(n);
    for (;;) {
      const void* nl = std::memchr(buf.data() + scanFrom, '\n', end - scanFrom);
      if (!nl) break;
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      handleLine(std::string_view(buf.data() + start, pos - start));
      start = pos + 1;
      scanFrom = start;
    }
    if (start == end) start = end = 0;
  }
  // A last line without a newline is still handled, before the pending calls are ended.
  if (end > start) handleLine(std::string_view(buf.data() + start, end - start));
  if (h_.onBatchEnd) h_.onBatchEnd();
  endPending();
}

// Reading all the time also keeps the child from blocking on a full standard error pipe.
void daemonLink::stderrLoop(const std::stop_token& st) {
  char buf[4096];
  for (;;) {
    if (!waitReadable(errFromDaemon_.get(), st)) break;
    ssize_t n = ::read(errFromDaemon_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    checkedLock lk(mu_);
    stderrText_.append(buf, static_cast<size_t>(n));
    // Cuts from the front, so the latest 16384 bytes remain.
    if (stderrText_.size() > kStderrKeep) stderrText_.erase(0, stderrText_.size() - kStderrKeep);
  }
}

// Not for use in a handler, since it joins the thread that handlers run on.
daemonLink::exitInfo daemonLink::close(std::chrono::milliseconds grace) {
  // The child can be reaped only once, and its pid may be reused afterwards, so later calls return
  // the stored result.
  if (exit_) return *exit_;
  // End of input lets the child finish by itself; signals follow only when the grace time runs
  // out.
  toDaemon_.reset();
  auto code = reapUntil(pid_, std::chrono::steady_clock::now() + grace);
  if (!code) {
    ::kill(pid_, SIGTERM);
    code = reapUntil(pid_, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  }
  if (!code) {
    ::kill(pid_, SIGKILL);
    code = reapUntil(pid_, std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  // The readers end at end of input; a descendant that kept our pipes open is cut off.
  (void)tasks_.waitIdle(std::chrono::milliseconds(1000));
  // The stop token ends readers still waiting in poll. Joining before the copy below means no more
  // standard error text can be added.
  tasks_.stopAndJoin();
  exitInfo info;
  info.code = code.value_or(-1);
  {
    checkedLock lk(mu_);
    info.stderrText = stderrText_;
  }
  exit_ = info;
  return info;
}

}  // namespace yorbe
