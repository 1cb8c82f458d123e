/*
 * Talks to the holder process over one socket and adapts that connection to the terminal backend
 * interface. Callers write framed requests from their own threads, while a single read thread
 * takes in frames, hands replies to the waiting callers by request ID, and passes output and exits
 * to callbacks. Input is limited per stream by a window of unanswered frames, which the read
 * thread reopens as answers arrive. The backend layer maps stream IDs to handlers and registers
 * them before attaching. The last functions start a holder if none answers, then dial it.
 */
#include "holder/holder_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/socket.h"
#include "common/strings.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"

namespace yorbe {

using namespace std::chrono;

namespace {

// Used when the constructor is given a time-out of zero or less.
constexpr milliseconds defaultRequestTimeout = seconds(10);
constexpr milliseconds defaultInputWriteTimeout = seconds(30);
constexpr size_t clientReadBuffer = 262144;
constexpr size_t outputBatchBytes = 128 * 1024;

}  // namespace

holderClient::holderClient(uniqueFd conn, outputFn onOutput, exitFn onExit, milliseconds requestTimeout,
                           milliseconds inputWriteTimeout)
    : conn_(std::move(conn)),
      onOutput_(std::move(onOutput)),
      onExit_(std::move(onExit)),
      requestTimeout_(requestTimeout.count() > 0 ? requestTimeout : defaultRequestTimeout),
      inputWriteTimeout_(inputWriteTimeout.count() > 0 ? inputWriteTimeout : defaultInputWriteTimeout) {
  // Without a read thread no reply could ever arrive, so the client is marked down at once and
  // requests fail instead of timing out.
  if (!tasks_.spawn("holderClientRead", [this](std::stop_token) { readLoop(); })) {
    failAllPending();
    down_->fire();
  }
}

holderClient::~holderClient() {
  // The shutdown in Close makes a blocked read return; without it the join could wait for as long
  // as the holder stays silent.
  Close();
  tasks_.stopAndJoin();
}

void holderClient::Close() {
  if (closed_.exchange(true)) return;
  {
    checkedLock lk(flowMu_);
    flowCv_.notifyAll();  // input waiting for room gives up
  }
  // The descriptor stays open until the read loop has been joined, so its number
  // cannot be reused under a thread that still uses it.
  ::shutdown(conn_.get(), SHUT_RDWR);
}

void holderClient::readLoop() {
  // Lets request() recognise calls made from inside the output and exit callbacks, which run on
  // this thread.
  readThread_ = std::this_thread::get_id();
  const int fd = conn_.get();
  // Frames are taken where they lie in the read buffer when they are whole there; a
  // frame larger than the buffer is gathered in a string of its own.
  std::string buf(clientReadBuffer, '\0');
  // The unread bytes are those in [begin, end).
  size_t begin = 0, end = 0;
  std::string big, batch;
  auto buffered = [&] { return std::string_view(buf.data() + begin, end - begin); };
  // Reads what the socket has after the buffered bytes; false at its end or on an error.
  auto fill = [&]() -> bool {
    // Moving the unread bytes to the front makes room for the next read. It also invalidates views
    // into the buffer, so fill runs only when no payload is in use.
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    auto n = socketRead(fd, buf.data() + end, buf.size() - end);
    if (!n || *n == 0) return false;
    end += *n;
    return true;
  };
  // Output of one stream that has already arrived in several frames is handed on in
  // one piece (up to outputBatchBytes): when the holder is ahead of us, the hub then
  // records, renders and fans out once per read instead of once per frame.
  auto deliver = [&](uint32_t streamID, std::string_view first) {
    // Looks at the next buffered frame without consuming it. An incomplete frame, another type or
    // another stream ends the batch, so frames are never handed on out of order.
    auto nextData = [&]() -> std::optional<std::pair<holderData, size_t>> {
      auto f = peekHolderFrame(buffered());
      if (!f || !f->whole || f->type != holderFrameData) return std::nullopt;
      auto d = decodeHolderData(f->payload);
      if (!d || d->streamID != streamID) return std::nullopt;
      return std::make_pair(*d, f->frameBytes());
    };
    auto next = nextData();
    if (!next) {
      if (onOutput_) onOutput_(streamID, first);
      return;
    }
    batch.assign(first);
    // The size is tested before appending, so a batch can pass the limit by part of one frame: at
    // 131071 bytes one more frame is still taken.
    while (next && batch.size() < outputBatchBytes) {
      batch.append(next->first.bytes);
      // The frame counts as consumed only now that its bytes have been copied.
      begin += next->second;
      next = nextData();
    }
    if (onOutput_) onOutput_(streamID, batch);
    // One unusually large batch should not pin its memory for the life of the connection.
    if (batch.capacity() > 2 * outputBatchBytes) std::string().swap(batch);
  };
  auto dispatch = [&](uint8_t type, std::string_view payload) {
    if (type == holderFrameControl) {
      auto c = decodeHolderControl(payload);
      if (c) dispatchControl(std::move(*c));
    } else if (type == holderFrameData) {
      auto d = decodeHolderData(payload);
      if (d) deliver(d->streamID, d->bytes);
    }
  };
  for (;;) {
    auto f = peekHolderFrame(buffered());
    if (!f) break;  // a length over the maximum: the stream cannot be followed
    if (f->whole) {
      // Consumed before dispatch because deliver looks for further frames from begin onwards. The
      // payload still points into buf and stays valid, as nothing refills it until dispatch
      // returns.
      begin += f->frameBytes();
      dispatch(f->type, f->payload);
      continue;
    }
    // Such a frame could never become whole in buf. With 1000 bytes of a 300000-byte frame
    // buffered, those are copied to big and exactly 299000 more are read, so the next frame starts
    // in an empty buffer.
    if (f->header && f->frameBytes() > buf.size()) {
      big.assign(buffered());
      begin = end = 0;
      size_t have = big.size();
      big.resize(f->frameBytes());
      bool ok = true;
      while (ok && have < big.size()) {
        auto n = socketRead(fd, big.data() + have, big.size() - have);
        ok = n && *n > 0;
        if (ok) have += *n;
      }
      if (!ok) break;
      // The string holds the whole frame, while dispatch expects the payload alone.
      dispatch(f->type, std::string_view(big).substr(5));
      if (big.capacity() > clientReadBuffer) std::string().swap(big);
      continue;
    }
    if (!fill()) break;
  }
  // Callers still waiting for a reply are woken now, since nothing will read one for them any
  // more.
  failAllPending();
  {
    // Before the down signal: its listeners may let go of this client.
    checkedLock lk(flowMu_);
    readEnded_ = true;
    flowCv_.notifyAll();
  }
  down_->fire();
}

void holderClient::endInputFlow(uint32_t streamID) {
  checkedLock lk(flowMu_);
  // The entry stays, marked as ended, so that Input fails for this stream instead of treating it
  // as one without a window.
  if (auto it = flows_.find(streamID); it != flows_.end()) it->second.ended = true;
  flowCv_.notifyAll();
}

void holderClient::dispatchControl(holderControl c) {
  switch (holderEventNamed(c.Event)) {
    case holderEvent::none: {
      std::shared_ptr<pendingReply> slot;
      {
        // The slot is taken out under mu_ and filled under its own mutex afterwards. The two are
        // never held together, here or in request(), so they need no lock order.
        checkedLock lk(mu_);
        auto it = pending_.find(c.ID);
        if (it != pending_.end()) {
          slot = it->second;
          pending_.erase(it);
        }
      }
      if (!slot) return;  // nobody waits for it (any more)
      {
        checkedLock lk(slot->mu);
        slot->reply = std::move(c);
        slot->done = true;
      }
      slot->cv.notifyAll();
      return;
    }
    case holderEvent::input: {
      // One input frame of the stream has left the server's queue (or was refused).
      checkedLock lk(flowMu_);
      auto it = flows_.find(c.StreamID);
      // An answer may arrive after the flow was dropped or started afresh by a new attach; the
      // test keeps the count from wrapping below zero.
      if (it != flows_.end() && it->second.unanswered > 0) {
        --it->second.unanswered;
        flowCv_.notifyAll();
      }
      return;
    }
    case holderEvent::exit:
      // The session is told first, so input still waiting sees it ended rather than
      // a stream gone for no reason.
      if (onExit_) onExit_(c.StreamID, c.SessionID, c.Code);
      endInputFlow(c.StreamID);
      return;
    case holderEvent::attached:
    case holderEvent::unknown:
      return;
  }
}

void holderClient::failAllPending() {
  std::map<uint64_t, std::shared_ptr<pendingReply>> taken;
  {
    checkedLock lk(mu_);
    // Swapping the map out lets the slots be failed without holding mu_.
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) {
    {
      checkedLock lk(slot->mu);
      slot->failed = true;
    }
    slot->cv.notifyAll();
  }
}

status holderClient::writeWhole(std::string_view frame, milliseconds deadline) {
  // Held for the whole frame, so frames from different threads cannot mix on the socket.
  checkedLock lk(writeMu_);
  // Only the write is limited: the read loop waits on the same socket without one.
  if (deadline.count() > 0) (void)setWriteDeadline(conn_.get(), deadline);
  auto st = socketWriteAll(conn_.get(), frame);
  // The limit belongs to the socket, so it is lifted again for control frames, which are written
  // without one.
  if (deadline.count() > 0) (void)setWriteDeadline(conn_.get(), milliseconds(0));
  return st;
}

status holderClient::writeControl(const holderControl& c) {
  holderFrameBuffer frame;
  if (auto st = writeHolderControl(frame, c); !st) return st;
  return writeWhole(frame.buf, milliseconds(0));
}

result<holderControl> holderClient::request(holderControl c) {
  c.ID = nextID_.fetch_add(1) + 1;
  // The read thread cannot wait for a reply that only it could read. Its requests are sent without
  // a slot, the reply is dropped on arrival, and the caller gets an empty control that shows only
  // that the write succeeded.
  const bool onReadThread = std::this_thread::get_id() == readThread_;
  // Shared, because the read thread may still be filling the slot when the requester gives up and
  // returns.
  auto slot = std::make_shared<pendingReply>();
  if (!onReadThread) {
    checkedLock lk(mu_);
    pending_[c.ID] = slot;
  }
  // A connection that has already ended fails at once instead of waiting out the
  // time-out: failAllPending has run (or runs after our registration).
  if (down_->fired()) {
    checkedLock lk(mu_);
    pending_.erase(c.ID);
    return fail("holder connection closed");
  }
  status st = writeControl(c);
  if (!st) {
    checkedLock lk(mu_);
    pending_.erase(c.ID);
    return std::unexpected(st.error());
  }
  if (onReadThread) return holderControl{};
  checkedUniqueLock lk(slot->mu);
  // Fixed once, so early wake-ups do not extend the wait.
  auto deadline = steady_clock::now() + requestTimeout_;
  while (!slot->done && !slot->failed) {
    if (steady_clock::now() >= deadline) break;
    slot->cv.waitUntil(lk, deadline);
  }
  // Tested before the other outcomes, so a reply that arrives just as the deadline passes is still
  // used.
  if (slot->done) {
    holderControl reply = std::move(slot->reply);
    if (!reply.Error.empty()) return fail(reply.Error);
    return reply;
  }
  if (slot->failed) return fail("holder connection closed");
  // Released first so that mu_ is not taken while the slot's mutex is held.
  lk.unlock();
  {
    checkedLock plk(mu_);
    pending_.erase(c.ID);
  }
  return fail("holder request timed out");
}

result<holderClient::attachReply> holderClient::Attach(const std::string& sessionID, uint8_t kind, uint64_t anon,
                                                       uint32_t streamID) {
  holderControl c = holderRequest(holderOp::attach);
  c.SessionID = sessionID;
  c.Kind = kind;
  c.AnonymousID = anon;
  c.StreamID = streamID;
  auto r = request(std::move(c));
  if (!r) return std::unexpected(r.error());
  {
    checkedLock lk(flowMu_);
    // Every attach starts with a full window. With a window of 2, two frames may be on their way
    // and the third waits for an answer.
    if (r->InputWindow > 0) flows_[streamID] = inputFlow{r->InputWindow, 0, false};
    else flows_.erase(streamID);  // a server that answers no input
  }
  return attachReply{r->Pid, r->Cols, r->Rows};
}

result<holderControl> holderClient::Create(const std::string& sessionID, uint8_t kind, uint64_t anon, int cols,
                                           int rows, const std::string& command, const std::string& cwd) {
  holderControl c = holderRequest(holderOp::create);
  c.SessionID = sessionID;
  c.Kind = kind;
  c.AnonymousID = anon;
  c.Cols = cols;
  c.Rows = rows;
  c.Command = command;
  c.Cwd = cwd;
  return request(std::move(c));
}

status holderClient::Resize(const std::string& sessionID, uint8_t kind, uint64_t anon, int cols, int rows) {
  holderControl c = holderRequest(holderOp::resize);
  c.SessionID = sessionID;
  c.Kind = kind;
  c.AnonymousID = anon;
  c.Cols = cols;
  c.Rows = rows;
  auto r = request(std::move(c));
  if (!r) return std::unexpected(r.error());
  return {};
}

status holderClient::Detach(uint32_t streamID) {
  {
    checkedLock lk(flowMu_);
    // Dropped before the request is sent, so input waiting for room on this stream wakes and fails
    // at once.
    flows_.erase(streamID);
    flowCv_.notifyAll();
  }
  holderControl c = holderRequest(holderOp::detach);
  c.StreamID = streamID;
  auto r = request(std::move(c));
  if (!r) return std::unexpected(r.error());
  return {};
}

status holderClient::Hold(uint32_t streamID, bool on) {
  holderControl c = holderRequest(on ? holderOp::hold : holderOp::release);
  // The ID is never registered, so a reply to it is ignored; the status tells only whether the
  // request was written.
  c.ID = nextID_.fetch_add(1) + 1;
  c.StreamID = streamID;
  if (down_->fired()) return fail("holder connection closed");
  return writeControl(c);
}

status holderClient::CloseSession(const std::string& sessionID) {
  holderControl c = holderRequest(holderOp::close);
  c.SessionID = sessionID;
  auto r = request(std::move(c));
  if (!r) return std::unexpected(r.error());
  return {};
}

result<std::vector<holderSessionInfo>> holderClient::List() {
  holderControl c = holderRequest(holderOp::list);
  auto r = request(std::move(c));
  if (!r) return std::unexpected(r.error());
  return std::move(r->Sessions);
}

status holderClient::Input(uint32_t streamID, std::string_view bytes) {
  std::string frame;
  if (auto st = appendHolderDataFrame(frame, streamID, bytes); !st) return st;
  bool counted = false;
  {
    checkedUniqueLock lk(flowMu_);
    // A stream without an entry has no window, and its input is sent uncounted.
    if (flows_.contains(streamID)) {
      const auto deadline = steady_clock::now() + inputWaitStep;
      for (;;) {
        if (closed_.load() || readEnded_) return fail("holder connection closed");
        // Looked up again on each pass, because the wait releases the lock and a detach may erase
        // the entry meanwhile.
        auto it = flows_.find(streamID);
        if (it == flows_.end() || it->second.ended) return fail("input stream " + std::to_string(streamID) + " has ended");
        if (it->second.unanswered < it->second.window) {
          ++it->second.unanswered;
          break;
        }
        // The separate code lets a caller tell a full window from a stream or connection that has
        // ended.
        if (steady_clock::now() >= deadline) return fail("input of stream " + std::to_string(streamID) + " is backed up", backendInputBusy);
        flowCv_.waitUntil(lk, deadline);
      }
      counted = true;
    }
  }
  // Written without flowMu_, so the read thread can go on handling answers and exits while the
  // socket is full.
  auto st = writeWhole(frame, inputWriteTimeout_);
  if (!st && counted) {
    checkedLock lk(flowMu_);
    // The failed frame gives its place in the window back, unless the flow has gone in the
    // meantime.
    if (auto it = flows_.find(streamID); it != flows_.end() && it->second.unanswered > 0) --it->second.unanswered;
  }
  return st;
}

// --- holderBackend -------------------------------------------------------------------

holderBackend::holderBackend(uniqueFd conn) {
  // The read thread starts inside this constructor and may call back before client_ is assigned;
  // the dispatch methods use only mu_ and handlers_.
  client_ = std::make_unique<holderClient>(
      std::move(conn), [this](uint32_t stream, std::string_view bytes) { dispatchOutput(stream, bytes); },
      [this](uint32_t stream, const std::string&, int code) { dispatchExit(stream, code); });
}

// Joins the read thread while the handler map and its mutex still exist, whatever the order of the
// members.
holderBackend::~holderBackend() { client_.reset(); }

void holderBackend::unregister(uint32_t streamID) {
  checkedLock lk(mu_);
  handlers_.erase(streamID);
}

result<ptyBackend::attachResult> holderBackend::attachOrCreate(const wsPTYSessionKey& key, uint32_t streamID,
                                                               bool requireExisting, int cols, int rows,
                                                               const std::string& command, const std::string& cwd,
                                                               std::function<void(std::string_view)> onData,
                                                               std::function<void(int)> onExit) {
  {
    // Registered first: the replay arrives before the attach reply.
    checkedLock lk(mu_);
    handlers_[streamID] = std::make_shared<handler>(handler{std::move(onData), std::move(onExit)});
  }
  if (!requireExisting) {
    auto created = client_->Create(key.sessionID, key.kind, key.anonymousID, cols, rows, command, cwd);
    if (!created) {
      unregister(streamID);
      return std::unexpected(created.error());
    }
  }
  auto att = client_->Attach(key.sessionID, key.kind, key.anonymousID, streamID);
  if (!att) {
    unregister(streamID);
    return std::unexpected(att.error());
  }
  return attachResult{att->pid, att->cols, att->rows};
}

status holderBackend::input(uint32_t streamID, std::string_view data) { return client_->Input(streamID, data); }

status holderBackend::resize(const wsPTYSessionKey& key, int cols, int rows) {
  return client_->Resize(key.sessionID, key.kind, key.anonymousID, cols, rows);
}

status holderBackend::detach(uint32_t streamID) {
  // Unregistered first, so output arriving during the detach finds no handler and is dropped.
  unregister(streamID);
  return client_->Detach(streamID);
}

void holderBackend::holdOutput(uint32_t streamID, bool on) { (void)client_->Hold(streamID, on); }

status holderBackend::closeSession(const wsPTYSessionKey& key) { return client_->CloseSession(key.sessionID); }

status holderBackend::close() {
  client_->Close();
  return {};
}

result<std::vector<holderSessionInfo>> holderBackend::list() { return client_->List(); }

void holderBackend::dispatchOutput(uint32_t streamID, std::string_view bytes) {
  std::shared_ptr<handler> h;
  {
    checkedLock lk(mu_);
    auto it = handlers_.find(streamID);
    if (it == handlers_.end()) return;
    // The copied pointer keeps the handler alive while it runs without mu_. A handler can
    // therefore still be running just after unregister returns.
    h = it->second;
  }
  if (h->onData) h->onData(bytes);
}

void holderBackend::dispatchExit(uint32_t streamID, int code) {
  std::shared_ptr<handler> h;
  {
    checkedLock lk(mu_);
    auto it = handlers_.find(streamID);
    if (it == handlers_.end()) return;
    // Removing the handler before the call means an exit is reported at most once per
    // registration, and later output of the stream is dropped.
    h = std::move(it->second);
    handlers_.erase(it);
  }
  if (h->onExit) h->onExit(code);
}

// --- Router side: starting and reaching the holder --------------------------------------

bool holderResponsive(uniqueFd conn) {
  holderClient probe(std::move(conn), nullptr, nullptr, seconds(3));
  // Accepting a connection is not enough: the holder must answer a list request within three
  // seconds.
  return probe.List().has_value();
}

status ensureHolderRunning(const std::string& token, int errFd, const persistentDaemonPaths& paths) {
  auto dialed = dialPersistentDaemon(paths.socketPath, token);
  if (dialed) {
    // A holder that accepts but does not answer falls through and is replaced, just like a stale
    // socket.
    if (holderResponsive(std::move(*dialed))) return {};
  } else if (!shouldRemovePersistentSocketAfterDialError(dialed.error())) {
    return std::unexpected(dialed.error());
  }
  ::unlink(paths.socketPath.c_str());
  auto ready = startPersistentDaemonChild({"serve", "--holder", "--slot", paths.slot}, paths.logPath);
  // Kept rather than returned, because the dial below decides: if a holder can be reached, a
  // failed start does not matter. Otherwise the start error is preferred to the dial error.
  status readiness;
  if (!ready) {
    readiness = std::unexpected(ready.error());
  } else {
    readiness = waitPersistentDaemonReady(std::move(*ready), paths.logPath);
  }
  auto again = dialPersistentDaemon(paths.socketPath, token);
  if (!again) {
    (void)writeAll(errFd, "holder log: " + paths.logPath + "\n");
    if (!readiness) return readiness;
    return std::unexpected(again.error());
  }
  return {};
}

result<std::shared_ptr<holderBackend>> dialHolderBackendForSlot(const std::string& slot, int errFd) {
  auto derived = holderPathsForSlot(slot);
  if (!derived) return std::unexpected(derived.error());
  auto paths = ensurePersistentDaemonDirectory(*derived);
  if (!paths) return std::unexpected(paths.error());
  auto token = persistentDaemonToken(*paths);
  if (!token) return std::unexpected(token.error());
  if (auto st = ensureHolderRunning(*token, errFd, *paths); !st) return std::unexpected(st.error());
  // A new connection is needed, as those dialed while checking the holder were closed there.
  auto conn = dialPersistentDaemon(paths->socketPath, *token);
  if (!conn) return std::unexpected(conn.error());
  return std::make_shared<holderBackend>(std::move(*conn));
}

}  // namespace yorbe
