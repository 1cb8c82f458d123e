#include "holder/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/build_identity.h"
#include "common/fault.h"
#include "common/home_dir.h"
#include "common/socket.h"
#include "common/stream.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "holder/holder_protocol.h"
#include "holder/keeper_query.h"
#include "persistent/daemon_start.h"
#include "persistent/slot_paths.h"
#include "pty/keeper_ring.h"
#include "pty/open_shim.h"
#include "pty/pty_process.h"
#include "terminal/pty_model.h"

namespace yorbe {

using namespace std::chrono;

namespace {

// How long the exit watcher lets the output reader empty the terminal after the
// program ended (a background child may keep the terminal open for longer).
constexpr milliseconds drainGrace(2000);
// How long a keeper whose program ended before any client attached stays reachable:
// the holder that started it dials right after it signalled readiness, and must
// still get the output and the exit of a program that ends at once.
constexpr milliseconds firstAttachGrace(5000);
// How long a program gets to end after the hang-up when the keeper stops without it.
constexpr milliseconds hangUpGrace(2000);

// True when path (not followed) names the file open on fd.
bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class keeper {
 public:
  keeper(keeperPaths paths, const keeperOptions& o, int errFd)
      : paths_(std::move(paths)), sessionID_(o.sessionID), kind_(o.kind), anon_(o.anon), errFd_(errFd) {}

  status run(const keeperOptions& o);

 private:
  void log(const std::string& line) { (void)writeAll(errFd_, line); }
  status takeLock();
  void releaseLock();
  void unlockAndPrune();
  void removeEmptyLog();
  void writeKeeperMeta();
  void drain();
  void reap(std::stop_token stop);
  void idleTimerLoop(std::stop_token stop);
  void serve(int fd);
  // Input of a connection goes through a bounded queue to its own writer, so a
  // program that does not read holds up nothing but its own input.
  void queueInput(const std::shared_ptr<holderConn>& c, uint32_t streamID, std::string_view bytes);
  void inputWriter(std::stop_token stop);
  void handleControl(const std::shared_ptr<holderConn>& c, const holderControl& req);
  void handleAttach(const std::shared_ptr<holderConn>& c, const holderControl& req);
  void detachIf(const std::shared_ptr<holderConn>& c);
  // The client's queue is full: drops its queued output and has its write loop send
  // it the ring's tail once the rest is out, so the session goes on (redrawn from
  // the ring) instead of falling silent or ending for it.
  void clientFellBehindLocked(size_t alsoSkipped) REQUIRES(recordMu_);
  void resendRing(const std::weak_ptr<holderConn>& conn, uint32_t streamID) EXCLUDES(recordMu_);
  void armIdleTimer() REQUIRES(recordMu_);
  void disarmIdleTimer() REQUIRES(recordMu_);
  // Stops accepting: the socket file goes at once, the accept loop ends when the
  // current connection (if any) has ended.
  void closeListener();
  status acceptLoop(int listenFd);

  keeperPaths paths_;
  std::string sessionID_;
  uint8_t kind_;
  uint64_t anon_;
  int errFd_;
  milliseconds idleTime_ = keeperIdleTimeout();

  uniqueFd lock_;
  std::atomic<bool> lockReleased_{false};
  std::unique_ptr<ptyProcess> proc_;
  std::unique_ptr<keeperRing> ring_;
  queryScanner queryScan_;  // output reader only

  checkedMutex recordMu_;
  std::shared_ptr<holderConn> clientConn_ GUARDED_BY(recordMu_);
  uint32_t clientStream_ GUARDED_BY(recordMu_) = 0;
  // The client fell so far behind that its queue was full: its queued output was
  // dropped, and until its write loop has taken what is queued and sent it the
  // ring's tail (resendRing), output is only ringed.
  bool clientLags_ GUARDED_BY(recordMu_) = false;
  std::optional<steady_clock::time_point> idleDeadline_ GUARDED_BY(recordMu_);
  bool exited_ GUARDED_BY(recordMu_) = false;
  bool everAttached_ GUARDED_BY(recordMu_) = false;
  int exitCode_ GUARDED_BY(recordMu_) = 0;
  checkedCondition idleCv_;

  checkedMutex sizeMu_;
  int cols_ GUARDED_BY(sizeMu_) = 80;
  int rows_ GUARDED_BY(sizeMu_) = 24;

  struct inputChunk {
    std::weak_ptr<holderConn> conn;  // answered there once written
    uint32_t streamID = 0;
    std::string bytes;
  };
  boundedQueue<inputChunk> input_{static_cast<size_t>(holderInputWindow)};
  // A refusing episode: from the first refused frame until the queue has drained
  // to half (serving thread only).
  uint64_t inputRefused_ = 0;

  oneShot exitedSignal_;
  // The meta file is written (resize) and removed (the program's end) under this
  // lock, so a resize that races with the end cannot write it again after it went.
  checkedMutex metaMu_;
  bool metaGone_ GUARDED_BY(metaMu_) = false;
  oneShot drained_;
  std::atomic<bool> listenerClosed_{false};
  uniqueFd lnWake_;  // eventfd, readable once the listener is closed
};

status keeper::takeLock() {
  // A keeper that ends removes its lock file while it still holds the lock, so the
  // lock counts only when the name still leads to the file that was locked;
  // otherwise the file was removed meanwhile and the next one is taken.
  for (int attempt = 0;; ++attempt) {
    auto lock = takeDaemonLock(paths_.lockFile, "keeper for session " + quoteString(sessionID_) + " already running");
    if (!lock) return std::unexpected(lock.error());
    if (sameFile(lock->get(), paths_.lockFile)) {
      lock_ = std::move(*lock);
      return {};
    }
    if (attempt == 8) return fail("keeper lock " + paths_.lockFile + " keeps being replaced");
  }
}

void keeper::releaseLock() {
  if (lockReleased_.exchange(true)) return;
  unlockAndPrune();
}

void keeper::unlockAndPrune() {
  // Removed while still locked: whoever opened it meanwhile finds it gone once it
  // has the lock, and takes a new one.
  if (sameFile(lock_.get(), paths_.lockFile)) ::unlink(paths_.lockFile.c_str());
  ::flock(lock_.get(), LOCK_UN);
}

void keeper::removeEmptyLog() {
  // Only our own log, and only while nothing was written to it.
  struct stat st;
  if (::fstat(errFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  if (sameFile(errFd_, paths_.logFile)) ::unlink(paths_.logFile.c_str());
}

void keeper::writeKeeperMeta() {
  holderSessionInfo info;
  info.SessionID = sessionID_;
  info.Kind = kind_;
  info.Anonymous = anon_;
  info.Pid = proc_ ? proc_->pid() : 0;
  {
    checkedLock lk(sizeMu_);
    info.Cols = cols_;
    info.Rows = rows_;
  }
  checkedLock lk(metaMu_);
  if (metaGone_) return;  // the meta file is gone with the program
  uniqueFd f(::open(paths_.metaFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f) {
    log("keeper: write meta " + paths_.metaFile + ": " + errnoText(errno) + "\n");
    return;
  }
  ::fchmod(f.get(), 0600);
  if (auto st = writeAll(f.get(), encodeHolderSessionInfo(info)); !st)
    log("keeper: write meta " + paths_.metaFile + ": " + st.error().msg + "\n");
}

void keeper::drain() {
  proc_->pumpOutput([this](std::string_view chunk) {
    std::shared_ptr<holderConn> conn;
    {
      // The ring and the choice of receiver move together with attach and detach, so
      // a client gets every byte once: in its snapshot or live, never both.
      checkedLock lk(recordMu_);
      ring_->append(chunk);
      conn = clientConn_;
      if (conn && !clientLags_ && !conn->offerData(clientStream_, chunk)) clientFellBehindLocked(chunk.size());
    }
    if (conn) {
      // The client's terminal answers; a half query seen before is its business now.
      if (!queryScan_.carry().empty()) queryScan_ = queryScanner{};
      // The program writes no faster than the holder takes its output in (as a
      // program of plain serve --stdio writes no faster than its session is
      // recorded); a holder that takes nothing for a while no longer holds it back.
      (void)conn->waitForRoom();
      return;
    }
    std::string replies = queryScan_.scan(chunk);
    if (!replies.empty()) (void)proc_->writeNoWait(replies);
  });
  drained_.fire();
}

void keeper::clientFellBehindLocked(size_t alsoSkipped) {
  auto conn = clientConn_;
  const uint32_t stream = clientStream_;
  const size_t skipped = alsoSkipped + conn->dropData(stream);
  std::weak_ptr<holderConn> weak = conn;
  if (!conn->enqueueHook([this, weak, stream] { resendRing(weak, stream); })) {
    // Full of other frames (only input answers and events are left): nothing to
    // do but cut, as a failed write would.
    log("keeper: output to the holder cut session=" + quoteString(sessionID_) + ": its queue of frames is full\n");
    conn->close();
    return;
  }
  clientLags_ = true;
  log("keeper: holder fell behind session=" + quoteString(sessionID_) + ": skipped " + std::to_string(skipped) +
      " bytes; it gets the ring's tail once it has taken what is queued\n");
}

void keeper::resendRing(const std::weak_ptr<holderConn>& weak, uint32_t streamID) {
  auto conn = weak.lock();
  if (!conn) return;
  checkedLock lk(recordMu_);
  if (clientConn_ != conn || clientStream_ != streamID || !clientLags_) return;
  clientLags_ = false;
  // CAN ends a sequence that the dropped output left open; then the terminal is
  // cleared and drawn again from the ring (from a line boundary once it wrapped).
  std::string snap = ring_->snapshot();
  std::string out = "\x18" + renderRawReplay(snap, ring_->held() >= ring_->capacity());
  conn->writeData(streamID, out);
  log("keeper: holder caught up session=" + quoteString(sessionID_) + " with " + std::to_string(out.size()) +
      " bytes of the ring\n");
}

void keeper::reap(std::stop_token stop) {
  int code = proc_->waitExit(stop);
  // The last output is read before the terminal is closed and the exit is told.
  drained_.waitFor(drainGrace);
  proc_->hangUp();
  {
    checkedLock lk(metaMu_);
    metaGone_ = true;
    if (!lockReleased_.load()) ::unlink(paths_.metaFile.c_str());
  }
  {
    checkedLock lk(recordMu_);
    exited_ = true;
    exitCode_ = code;
    disarmIdleTimer();
    if (clientConn_) {
      holderControl ev = holderEventRecord(holderEvent::exit, clientStream_);
      ev.Code = code;
      clientConn_->writeControl(std::move(ev));
    }
  }
  exitedSignal_.fire();
  {
    std::stop_callback wake(stop, [this] {
      checkedLock lk(recordMu_);
      idleCv_.notifyAll();
    });
    checkedUniqueLock lk(recordMu_);
    const auto deadline = steady_clock::now() + firstAttachGrace;
    while (!everAttached_ && !stop.stop_requested() && steady_clock::now() < deadline) idleCv_.waitUntil(lk, deadline);
  }
  closeListener();
  // Nothing of the session is left in the shared namespace now (socket and meta file
  // are gone), so a new keeper for the key may start while this one finishes
  // serving its last connection.
  releaseLock();
}

void keeper::armIdleTimer() {
  if (clientConn_ || exited_) return;
  idleDeadline_ = steady_clock::now() + idleTime_;
  idleCv_.notifyAll();
}

void keeper::disarmIdleTimer() {
  idleDeadline_.reset();
  idleCv_.notifyAll();
}

void keeper::idleTimerLoop(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    checkedLock lk(recordMu_);
    idleCv_.notifyAll();
  });
  checkedUniqueLock lk(recordMu_);
  while (!stop.stop_requested()) {
    if (!idleDeadline_) {
      idleCv_.wait(lk);
      continue;
    }
    auto deadline = *idleDeadline_;
    if (steady_clock::now() < deadline) {
      idleCv_.waitUntil(lk, deadline);
      continue;
    }
    idleDeadline_.reset();
    if (clientConn_) continue;
    lk.unlock();
    closeListener();
    return;
  }
}

void keeper::closeListener() {
  if (listenerClosed_.exchange(true)) return;
  if (!lockReleased_.load()) {
    // Before the socket goes: a keeper started for the key after that opens the
    // log again.
    removeEmptyLog();
    ::unlink(paths_.socket.c_str());
  }
  uint64_t one = 1;
  (void)!::write(lnWake_.get(), &one, sizeof one);
}

void keeper::handleAttach(const std::shared_ptr<holderConn>& c, const holderControl& req) {
  int cols, rows;
  {
    checkedLock lk(sizeMu_);
    cols = cols_;
    rows = rows_;
  }
  holderControl reply;
  reply.ID = req.ID;
  reply.OK = true;
  reply.Pid = proc_->pid();
  reply.Cols = cols;
  reply.Rows = rows;
  reply.InputWindow = holderInputWindow;
  // Snapshot, the switch of receiver and the replies in one step: live output
  // follows the snapshot with nothing lost or repeated, and the exit cannot
  // overtake the reply.
  checkedLock lk(recordMu_);
  std::string snap = ring_->snapshot();
  if (!snap.empty()) {
    holderOutFrame f;
    f.typ = holderFrameData;
    f.streamID = req.StreamID;
    f.data = std::move(snap);
    c->enqueue(std::move(f));
  }
  clientConn_ = c;
  clientStream_ = req.StreamID;
  clientLags_ = false;
  everAttached_ = true;
  disarmIdleTimer();
  c->writeControl(std::move(reply));
  c->writeControl(holderEventRecord(holderEvent::attached, req.StreamID));
  if (exited_) {
    holderControl ev = holderEventRecord(holderEvent::exit, req.StreamID);
    ev.SessionID = req.SessionID;
    ev.Code = exitCode_;
    c->writeControl(std::move(ev));
  }
}

void keeper::detachIf(const std::shared_ptr<holderConn>& c) {
  checkedLock lk(recordMu_);
  if (clientConn_ == c) {
    clientConn_.reset();
    clientStream_ = 0;
    clientLags_ = false;
  }
  armIdleTimer();
}

void keeper::handleControl(const std::shared_ptr<holderConn>& c, const holderControl& req) {
  holderControl reply;
  reply.ID = req.ID;
  switch (holderOpNamed(req.Op)) {
    case holderOp::attach:
      return handleAttach(c, req);
    case holderOp::detach:
      detachIf(c);
      reply.OK = true;
      break;
    case holderOp::resize: {
      {
        checkedLock lk(sizeMu_);
        cols_ = req.Cols;
        rows_ = req.Rows;
      }
      if (req.Cols > 0 && req.Rows > 0) {
        if (auto st = proc_->resize(req.Cols, req.Rows); !st) log("keeper: resize: " + st.error().msg + "\n");
      }
      writeKeeperMeta();
      reply.OK = true;
      break;
    }
    case holderOp::close:
      reply.OK = true;
      c->writeControl(std::move(reply));
      proc_->sendSignal(SIGHUP);
      return;
    case holderOp::create:  // the holder makes sessions; a keeper has its one
    case holderOp::list:
    case holderOp::hold:
    case holderOp::release:
    case holderOp::unknown:
      reply.Error = "keeper: unsupported op " + quoteString(req.Op);
      break;
  }
  c->writeControl(std::move(reply));
}

void keeper::queueInput(const std::shared_ptr<holderConn>& c, uint32_t streamID, std::string_view bytes) {
  if (bytes.empty()) {
    c->writeControl(holderInputAnswer(streamID));
    return;
  }
  if (!input_.tryOffer(inputChunk{c, streamID, std::string(bytes)})) {
    // Only a client that ignores the input window gets here: the frame is dropped
    // and it is told so.
    if (inputRefused_++ == 0)
      log("keeper: input queue full session=" + quoteString(sessionID_) + " (the program does not read); refusing input\n");
    c->writeControl(holderInputAnswer(streamID, holderInputQueueFull));
    return;
  }
  // The episode ends once the queue has drained to half (not with every frame a
  // slowly reading program makes room for).
  if (inputRefused_ > 0 && input_.size() <= input_.capacity() / 2) {
    log("keeper: input queue accepts again session=" + quoteString(sessionID_) + " after " +
        std::to_string(inputRefused_) + " refused frame(s)\n");
    inputRefused_ = 0;
  }
}

void keeper::inputWriter(std::stop_token stop) {
  std::stop_callback closeQueue(stop, [this] { input_.close(); });
  for (;;) {
    inputChunk c;
    if (input_.pop(c) != popStatus::item) return;
    // A failed write (the program is gone) loses the input, as the terminal would.
    (void)proc_->write(c.bytes);
    if (auto conn = c.conn.lock()) conn->writeControl(holderInputAnswer(c.streamID));
  }
}

void keeper::serve(int fd) {
  auto c = std::make_shared<holderConn>();
  // The holder then sees this connection end; the program's output stays in the ring.
  c->onCut([this](const std::string& why) {
    log("keeper: output to the holder cut session=" + quoteString(sessionID_) + ": " + why + "\n");
  });
  std::jthread writer([c, fd] { c->writeLoop(fd); });
  runGuarded(
      "keeper: recovered panic in connection handler",
      [&] {
        socketSource src(fd);
        bufferedReader reader(src, 65536);
        std::string payload;
        for (;;) {
          auto typ = readHolderFrameInto(reader, payload);
          if (!typ) break;
          if (*typ == holderFrameControl) {
            if (auto req = decodeHolderControl(payload)) handleControl(c, *req);
          } else if (*typ == holderFrameData) {
            // Input goes to the terminal whatever stream it names.
            if (auto d = decodeHolderData(payload)) queueInput(c, d->streamID, d->bytes);
          }
        }
      },
      [this](std::string_view line) { log(std::string(line) + "\n"); });
  detachIf(c);
  c->close();
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
}

status keeper::acceptLoop(int listenFd) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {lnWake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("poll", errno));
    }
    if (p[1].revents & POLLIN) return {};
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return {};  // the listener is gone
    }
    uniqueFd conn(fd);
    serve(conn.get());
  }
}

status keeper::run(const keeperOptions& o) {
  auto ensured = ensureKeeperDirectory(paths_);
  if (!ensured) return std::unexpected(ensured.error());
  paths_ = std::move(*ensured);
  if (auto st = takeLock(); !st) return st;

  std::string cwd = o.cwd;
  if (!cwd.empty()) {
    struct stat st;
    if (::stat(cwd.c_str(), &st) != 0) {
      std::string why = sysError("stat " + cwd, errno).msg;
      std::string home = userHomeDir();
      log("keeper: cwd " + quoteString(cwd) + " unavailable (" + why + "); starting in " + quoteString(home) + "\n");
      cwd = home;
    }
  }

  {
    checkedLock lk(sizeMu_);
    cols_ = o.cols;
    rows_ = o.rows;
  }
  ptyProgram prog;
  prog.shell = resolvePTYShell("");
  prog.command = o.command;
  prog.cwd = cwd;
  prog.env = defaultWebSocketPTYEnv(prog.shell);
  std::erase_if(prog.env, [](const std::string& e) { return e.starts_with("YORBE_SESSION_ID="); });
  prog.env.push_back("YORBE_SESSION_ID=" + sessionID_);
  prog.cols = o.cols < 1 ? 80 : o.cols;
  prog.rows = o.rows < 1 ? 24 : o.rows;
  auto proc = ptyProcess::start(prog);
  auto cleanupShared = [this] {
    if (lockReleased_.exchange(true)) return;
    ::unlink(paths_.metaFile.c_str());
    unlockAndPrune();
  };
  if (!proc) {
    cleanupShared();
    return std::unexpected(proc.error());
  }
  proc_ = std::move(*proc);

  lnWake_ = uniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!lnWake_) {
    cleanupShared();
    return std::unexpected(sysError("eventfd", errno));
  }
  ring_ = std::make_unique<keeperRing>(keeperRingBytes);
  taskGroup tasks;
  tasks.setFaultLog([this](std::string_view line) { log(std::string(line) + "\n"); });
  tasks.spawn("keeperDrain", [this](std::stop_token) { drain(); });
  tasks.spawn("keeperReap", [this](std::stop_token stop) { reap(stop); });
  tasks.spawn("keeperInput", [this](std::stop_token stop) { inputWriter(stop); });
  writeKeeperMeta();

  status result;
  uniqueFd listener;
  if (auto st = ensurePrivateDaemonLeafDirectory(std::filesystem::path(paths_.socket).parent_path().string()); !st) {
    result = st;
  } else {
    auto l = listenDaemonSocket(paths_.socket);
    if (!l) result = std::unexpected(l.error());
    else listener = std::move(*l);
  }
  if (listener) {
    {
      checkedLock lk(recordMu_);
      armIdleTimer();
    }
    tasks.spawn("keeperIdle", [this](std::stop_token stop) { idleTimerLoop(stop); });
    signalPersistentDaemonReady();
    result = acceptLoop(listener.get());
    closeListener();
    listener.reset();
  }

  // A program still running is hung up as its terminal would be, then stopped.
  if (!exitedSignal_.fired()) {
    proc_->sendSignal(SIGHUP);
    exitedSignal_.waitFor(hangUpGrace);
  }
  tasks.requestStop();
  proc_->hangUp();
  tasks.stopAndJoin();
  cleanupShared();
  proc_.reset();  // removes a startup script
  lock_.reset();
  return result;
}

}  // namespace

result<std::string> readKeeperCommandFile(const std::string& path) {
  const std::string what = "keeper command file " + quoteString(path);
  // Non-blocking, so that a FIFO put there cannot hold the keeper up.
  uniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) {
    if (errno == ELOOP) return fail(what + " is a symlink");
    return std::unexpected(error("open " + path + ": " + errnoText(errno), errno));
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return std::unexpected(sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(what + " is not a regular file");
  if (st.st_uid != ::getuid()) return fail(what + " is not owned by uid " + std::to_string(::getuid()));
  if ((st.st_mode & 07777) != 0600) return fail(what + " is not private (mode 0600)");
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = readSome(f.get(), buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

status runKeeper(const keeperOptions& opts, int errFd) {
  auto paths = keeperPathsFor(opts.slot, opts.sessionID, opts.kind, opts.anon);
  if (!paths) return std::unexpected(paths.error());
  keeper k(std::move(*paths), opts, errFd);
  return k.run(opts);
}

}  // namespace yorbe
