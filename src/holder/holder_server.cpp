#include "holder/holder_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/build_identity.h"
#include "common/fault.h"
#include "common/socket.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "common/thread_stacks.h"
#include "holder/multi_keeper_backend.h"
#include "persistent/slot_daemon.h"
#include "rpc/rpc_protocol.h"

namespace yorbe {

using namespace std::chrono;

namespace {

constexpr milliseconds slowAttach(300);
// How long a session made by "create" waits for its first "attach" (the router
// sends it right after the reply; its request time-out is 10 s).
constexpr milliseconds createdKeep(15000);

}  // namespace

bool holderUsesKeepers() {
  const char* v = std::getenv("YORBE_HOLDER_NO_KEEPERS");
  return !(v && std::string_view(v) == "1");
}

void holderServer::logLine(const std::string& line) { (void)writeAll(errFd_, line); }

void holderServer::serveAuthedConn(int fd, bufferedReader& reader) {
  auto c = std::make_shared<conn>(queueFrames_);
  c->out.onCut([this](const std::string& why) { logLine("holder: router connection output cut: " + why + "\n"); });
  // A connection closed for output (its queue full of frames that are not one
  // lagging stream's output, or a failed write) is shut down, so that its router sees the holder go instead of waiting
  // for output that will never come.
  oneShot::token tok{};
  (void)c->out.done().listen([fd] { ::shutdown(fd, SHUT_RDWR); }, &tok);
  std::jthread writer([c, fd] { c->out.writeLoop(fd); });
  readFrames(c, reader);
  c->out.close();  // also wakes a writer blocked on a peer that stopped reading
  teardownConn(c);
  writer.join();
}

void holderServer::readFrames(const std::shared_ptr<conn>& c, bufferedReader& reader) {
  for (;;) {
    std::string payload;  // one per frame
    auto typ = readHolderFrameInto(reader, payload);
    if (!typ) return;
    if (*typ == holderFrameControl) {
      auto req = decodeHolderControl(payload);
      if (req) handleControl(c, *req);
    } else if (*typ == holderFrameData) {
      auto d = decodeHolderData(payload);
      if (d) handleInput(c, d->streamID, d->bytes);
    }
  }
}

void holderServer::teardownConn(const std::shared_ptr<conn>& c) {
  std::map<uint32_t, stream> taken;
  {
    checkedLock lk(c->mu);
    taken.swap(c->streams);
  }
  for (auto& [id, s] : taken) {
    s.in->stop();
    s.lag->hold->stop();
    hub_->unsubscribeRaw(s.session, s.sub);
  }
  // A writer waiting for room gives up within a step of its wait.
  c->writers.stopAndJoin();
}

void holderServer::keepCreated(const wsPTYSessionKey& key, const std::shared_ptr<wsPTYSession>& s) {
  const auto now = steady_clock::now();
  std::vector<std::shared_ptr<wsPTYSession>> expired;  // let go outside the lock
  checkedLock lk(createdMu_);
  std::erase_if(created_, [&](auto& e) {
    if (now - e.second.at < createdKeep) return false;
    expired.push_back(std::move(e.second.session));
    return true;
  });
  created_[key] = createdSession{s, now};
}

std::shared_ptr<wsPTYSession> holderServer::takeCreated(const wsPTYSessionKey& key) {
  checkedLock lk(createdMu_);
  auto it = created_.find(key);
  if (it == created_.end()) return nullptr;
  auto s = std::move(it->second.session);
  bool fresh = steady_clock::now() - it->second.at < createdKeep;
  created_.erase(it);
  return fresh ? s : nullptr;
}

void holderServer::handleControl(const std::shared_ptr<conn>& c, const holderControl& req) {
  holderControl reply;
  reply.ID = req.ID;
  switch (holderOpNamed(req.Op)) {
    case holderOp::list:
      reply.OK = true;
      reply.Sessions = hub_->holderSessionInfos();
      break;
    case holderOp::close:
      (void)hub_->closeSessionByID(req.SessionID);
      reply.OK = true;
      break;
    case holderOp::resize:
      (void)hub_->resizeSessionByKey(holderKeyFor(req), req.Cols, req.Rows);
      reply.OK = true;
      break;
    case holderOp::detach:
      return handleDetach(c, req);
    case holderOp::hold:
    case holderOp::release:
      // Nothing waits for an answer.
      return handleHold(c, req, holderOpNamed(req.Op) == holderOp::hold);
    case holderOp::attach:
      return handleAttach(c, req);
    case holderOp::create:
      return handleCreate(c, req);
    case holderOp::unknown:
      reply.Error = "unknown op " + quoteString(req.Op);
      break;
  }
  c->out.writeControl(std::move(reply));
}

void holderServer::handleCreate(const std::shared_ptr<conn>& c, const holderControl& req) {
  holderControl reply;
  reply.ID = req.ID;
  const auto key = holderKeyFor(req);
  auto s = hub_->openSession(key, sessionSpec{req.SessionID, req.Cols, req.Rows, req.Command, req.Cwd, false});
  if (!s) {
    reply.Error = s.error().msg;
  } else {
    keepCreated(key, *s);
    reply.OK = true;
    reply.Pid = hub_->sessionAttachInfo(*s).pid;
  }
  c->out.writeControl(std::move(reply));
}

void holderServer::handleAttach(const std::shared_ptr<conn>& c, const holderControl& req) {
  const auto start = steady_clock::now();
  const auto key = holderKeyFor(req);
  const uint32_t streamID = req.StreamID;
  // The session is looked up once and used in hand from here on, so that one that
  // ends meanwhile still gives this attach its replay and its exit.
  auto kept = takeCreated(key);
  auto session = hub_->findSession(key);
  if (!session) session = kept;  // made by "create" and already over
  if (!session) {
    // A session that outlived this holder (its keeper) is taken up again; none is
    // started.
    if (auto r = hub_->openSession(key, sessionSpec{req.SessionID, req.Cols, req.Rows, "", "", true})) session = *r;
  }
  std::shared_ptr<rawSubscriber> sub;
  auto lag = std::make_shared<streamLag>();
  wsPTYHub::attachInfo info;
  if (session) {
    info = hub_->sessionAttachInfo(session);
    // The replay comes through the callback at once, so it is queued first.
    sub = subscribeStream(c, session, streamID, req.SessionID, lag);
  }
  holderControl reply;
  reply.ID = req.ID;
  if (!sub) {
    auto live = hub_->liveSessionIDs();
    std::string ids = "[";
    for (size_t i = 0; i < live.size(); ++i) ids += (i ? " " : "") + live[i];
    ids += "]";
    logLine("holder: reattach NOT_FOUND session=" + quoteString(req.SessionID) + " kind=" +
            std::to_string(req.Kind) + " anon=" + std::to_string(req.AnonymousID) + " \u2014 " +
            std::to_string(live.size()) + " live session(s): " + ids + "\n");
    reply.Error = "pty_session_not_found";
    c->out.writeControl(std::move(reply));
  } else {
    auto in = std::make_shared<streamInput>();
    std::weak_ptr<conn> weakConn = c;
    bool writing = c->writers.spawn("holderStreamInput", [this, weakConn, in, key, streamID](std::stop_token stop) {
      std::stop_callback onStop(stop, [in] { in->stop(); });
      inputWriter(weakConn, in, key, streamID);
    });
    if (!writing) in->stop();  // the connection is being torn down
    std::optional<stream> replaced;
    {
      checkedLock lk(c->mu);
      auto it = c->streams.find(streamID);
      if (it != c->streams.end()) replaced = std::move(it->second);
      c->streams[streamID] = stream{streamID, key, req.SessionID, sub, session, in, lag};
    }
    if (replaced) {
      replaced->in->stop();
      replaced->lag->hold->stop();
      hub_->unsubscribeRaw(replaced->session, replaced->sub);
    }
    reply.OK = true;
    reply.Pid = info.pid;
    reply.Cols = info.cols;
    reply.Rows = info.rows;
    reply.InputWindow = holderInputWindow;
    c->out.writeControl(std::move(reply));
    c->out.writeControl(holderEventRecord(holderEvent::attached, streamID));
    std::weak_ptr<conn> weak = c;
    std::string sessionID = req.SessionID;
    hub_->onSessionExit(session, [weak, streamID, sessionID](int code) {
      auto cc = weak.lock();
      if (!cc) return;
      holderControl ev = holderEventRecord(holderEvent::exit, streamID);
      ev.SessionID = sessionID;
      ev.Code = code;
      cc->out.writeControl(std::move(ev));
    });
  }
  auto took = steady_clock::now() - start;
  if (took > slowAttach)
    logLine("holder: slow handleAttach session=" + quoteString(req.SessionID) + " took " +
            formatDuration(duration_cast<nanoseconds>(took)) + " (replay render on the conn read loop?)\n");
}

std::shared_ptr<rawSubscriber> holderServer::subscribeStream(const std::shared_ptr<conn>& c,
                                                             const std::shared_ptr<wsPTYSession>& session,
                                                             uint32_t streamID,
                                                             const std::string& sessionID,
                                                             const std::shared_ptr<streamLag>& lag) {
  std::weak_ptr<conn> weak = c;
  // The replay comes first, under the session's record lock (and, for a stream sent
  // again, on this connection's own write loop): it never waits for room.
  auto live = std::make_shared<std::atomic<bool>>(false);
  auto sub = hub_->subscribeRaw(session, [this, weak, streamID, sessionID, lag, live](std::string_view bytes) {
    auto cc = weak.lock();
    if (!cc) return;
    if (lag->behind.load(std::memory_order_acquire)) {
      lag->skipped.fetch_add(bytes.size(), std::memory_order_relaxed);
      return;
    }
    // The router's client drains what the router has queued: the keeper's program
    // waits (this holds the keeper's connection, which holds its PTY reader).
    if (live->load(std::memory_order_relaxed) && lag->hold->waitWhileHeld() == outputHold::waited::ranOut)
      logLine("holder: router held stream=" + std::to_string(streamID) + " session=" + quoteString(sessionID) +
              " for " + std::to_string(outputHoldLimit.count()) + " ms; its output flows on\n");
    // The keeper's program writes no faster than this router takes the output in
    // (a router that takes nothing for a while no longer holds it back).
    if (live->load(std::memory_order_relaxed)) (void)cc->out.waitForRoom();
    if (!cc->out.offerData(streamID, bytes)) streamFellBehind(cc, streamID, sessionID, lag, bytes.size());
  });
  live->store(true, std::memory_order_relaxed);
  return sub;
}

void holderServer::streamFellBehind(const std::shared_ptr<conn>& c, uint32_t streamID, const std::string& sessionID,
                                    const std::shared_ptr<streamLag>& lag, size_t refused) {
  // Called on the session's output path, one chunk at a time: nothing else queues
  // output of this stream meanwhile.
  lag->behind.store(true, std::memory_order_release);
  size_t dropped = c->out.dropData(streamID);
  lag->skipped.fetch_add(dropped + refused, std::memory_order_relaxed);
  std::weak_ptr<conn> weak = c;
  bool queued = c->out.enqueueHook([this, weak, streamID] {
    if (auto cc = weak.lock()) resendStream(cc, streamID);
  });
  if (!queued) {
    // The queue is full of other frames: this router cannot be served any more.
    logLine("holder: router stream fell behind session=" + quoteString(sessionID) +
            " stream=" + std::to_string(streamID) + " and the connection's queue is full of other frames\n");
    c->out.close();
    return;
  }
  logLine("holder: router stream fell behind session=" + quoteString(sessionID) + " stream=" +
          std::to_string(streamID) + ": skipped " + std::to_string(dropped + refused) +
          " bytes; the session's replay follows once the connection drains\n");
}

void holderServer::resendStream(const std::shared_ptr<conn>& c, uint32_t streamID) {
  std::shared_ptr<wsPTYSession> session;
  std::string sessionID;
  std::shared_ptr<rawSubscriber> old;
  std::shared_ptr<streamLag> oldLag;
  {
    checkedLock lk(c->mu);
    auto it = c->streams.find(streamID);
    if (it == c->streams.end()) return;  // detached meanwhile
    session = it->second.session;
    sessionID = it->second.sessionID;
    old = it->second.sub;
    oldLag = it->second.lag;
  }
  // The old subscription stays behind (and so silent) for good; a new one starts
  // with the replay, so the router's record of the session starts afresh from it.
  hub_->unsubscribeRaw(session, old);
  auto lag = std::make_shared<streamLag>();
  lag->hold = oldLag->hold;
  auto sub = subscribeStream(c, session, streamID, sessionID, lag);
  bool current = false;
  {
    checkedLock lk(c->mu);
    auto it = c->streams.find(streamID);
    if (it != c->streams.end() && it->second.lag == oldLag) {
      it->second.sub = sub;
      it->second.lag = lag;
      current = true;
    }
  }
  if (!current) {
    hub_->unsubscribeRaw(session, sub);
    return;
  }
  logLine("holder: router stream caught up session=" + quoteString(sessionID) + " stream=" + std::to_string(streamID) +
          ": " + std::to_string(oldLag->skipped.load()) + " bytes skipped, the session's replay sent again\n");
}

void holderServer::handleHold(const std::shared_ptr<conn>& c, const holderControl& req, bool on) {
  std::shared_ptr<outputHold> hold;
  {
    checkedLock lk(c->mu);
    auto it = c->streams.find(req.StreamID);
    if (it == c->streams.end()) return;  // detached meanwhile
    hold = it->second.lag->hold;
  }
  hold->set(on);
}

void holderServer::handleDetach(const std::shared_ptr<conn>& c, const holderControl& req) {
  std::optional<stream> s;
  {
    checkedLock lk(c->mu);
    auto it = c->streams.find(req.StreamID);
    if (it != c->streams.end()) {
      s = std::move(it->second);
      c->streams.erase(it);
    }
  }
  if (s) {
    s->in->stop();
    s->lag->hold->stop();
    hub_->unsubscribeRaw(s->session, s->sub);
  }
  holderControl reply;
  reply.ID = req.ID;
  reply.OK = true;
  c->out.writeControl(std::move(reply));
}

void holderServer::handleInput(const std::shared_ptr<conn>& c, uint32_t streamID, std::string_view bytes) {
  std::shared_ptr<streamInput> in;
  std::string sessionID;
  {
    checkedLock lk(c->mu);
    auto it = c->streams.find(streamID);
    if (it == c->streams.end()) return;  // not a stream of this connection
    in = it->second.in;
    sessionID = it->second.sessionID;
  }
  // Never waited on here: this thread reads every request of the connection.
  if (bytes.empty()) {
    c->out.writeControl(holderInputAnswer(streamID));
    return;
  }
  if (!in->queue.tryOffer(std::string(bytes))) {
    // Only a router that ignores the input window gets here: the frame is dropped
    // and it is told so. One line per episode, however often it retries.
    if (in->refused++ == 0)
      logLine("holder: input queue full session=" + quoteString(sessionID) + " stream=" + std::to_string(streamID) +
              " (the program does not read); refusing input\n");
    c->out.writeControl(holderInputAnswer(streamID, holderInputQueueFull));
    return;
  }
  // The episode ends once the queue has drained to half (not with every frame a
  // slowly reading program makes room for).
  if (in->refused > 0 && in->queue.size() <= in->queue.capacity() / 2) {
    logLine("holder: input queue accepts again session=" + quoteString(sessionID) + " stream=" +
            std::to_string(streamID) + " after " + std::to_string(in->refused) + " refused frame(s)\n");
    in->refused = 0;
  }
}

void holderServer::inputWriter(const std::weak_ptr<conn>& c, const std::shared_ptr<streamInput>& in,
                               const wsPTYSessionKey& key, uint32_t streamID) {
  for (;;) {
    std::string bytes;
    if (in->queue.pop(bytes) != popStatus::item) return;
    // The session takes the bytes when its program has room; meanwhile only this
    // stream waits, looking at its stop between the bounded waits.
    for (;;) {
      if (in->stopped) return;
      auto st = hub_->writeInputRaw(key, bytes);
      if (st || st.error().code != backendInputBusy) break;
    }
    if (auto cc = c.lock()) cc->out.writeControl(holderInputAnswer(streamID));
  }
}

namespace {

slotServeConfig holderServeConfig(milliseconds idleTimeout, milliseconds pollStep, milliseconds authTimeout) {
  slotServeConfig cfg;
  cfg.role = "holder";
  cfg.idleTimeout = idleTimeout;
  cfg.pollStep = pollStep;
  cfg.authTimeout = authTimeout;
  return cfg;
}

slotConnHandler framesOn(holderServer& server) {
  return [&server](int fd, bufferedReader& reader, stdioFrameWriter&) { server.serveAuthedConn(fd, reader); };
}

}  // namespace

void handleHolderConn(uniqueFd connFd, const persistentDaemonTokenVerifier& verify, holderServer& server,
                      milliseconds authTimeout) {
  serveSlotDaemonConn(connFd.get(), verify, holderServeConfig(milliseconds(0), milliseconds(0), authTimeout),
                      server.errFd(), framesOn(server));
  connFd.reset();
}

status acceptHolderConns(int listenFd, const persistentDaemonTokenVerifier& verify, holderServer& server,
                         milliseconds idleTimeout, milliseconds pollStep) {
  slotServeConfig cfg = holderServeConfig(idleTimeout, pollStep, seconds(5));
  // Active exactly while the hub has sessions; connections do not count.
  cfg.active = [&server](long long) { return server.hub()->activeSessionCount() > 0; };
  return acceptSlotDaemonConns(listenFd, verify, server.errFd(), cfg, framesOn(server));
}

void holderStallWatchdog(const std::function<bool()>& lockFree, int errFd, std::stop_token stop,
                         milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  int failures = 0;
  bool dumped = false;
  for (;;) {
    {
      std::unique_lock lk(m);
      if (cv.wait_for(lk, stop, period, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    if (lockFree()) {
      failures = 0;
      dumped = false;
      continue;
    }
    if (++failures >= 3 && !dumped) {
      std::string text = "holder: hub.mu stalled >=15s \u2014 all thread stacks:\n";
      text += allThreadStacks(1 << 20);
      text += "\n";
      (void)writeAll(errFd, text);
      dumped = true;
    }
  }
}

status runHolderServer(const std::string& slot, int errFd) {
  installAllThreadCrashReports();
  auto derived = holderPathsForSlot(slot);
  if (!derived) return std::unexpected(derived.error());
  auto daemon = slotDaemon::open(*derived, "holder slot " + quoteString(derived->slot) + " is already running");
  if (!daemon) return std::unexpected(daemon.error());
  const persistentDaemonPaths& paths = (*daemon)->paths();

  wsPTYServerConfig cfg;
  if (holderUsesKeepers()) {
    std::string self = selfExecutablePath();
    if (self.empty()) return fail("cannot locate the running executable");
    cfg.Backend = std::make_shared<multiKeeperBackend>(self, paths.slot, errFd);
    cfg.RawReplay = true;
  }
  auto hub = newWebSocketPTYHub([errFd](std::string_view line) { (void)writeAll(errFd, line); }, cfg);
  holderServer server(hub, errFd);

  std::jthread watchdog([hub, errFd](std::stop_token stop) {
    holderStallWatchdog([hub] { return hub->hubLockFree(); }, errFd, stop);
  });
  // Ready once the hub can serve what the socket admits.
  (*daemon)->signalReady();
  auto st = acceptHolderConns((*daemon)->listenFd(), (*daemon)->verifier(), server, hours(24));

  watchdog.request_stop();
  watchdog.join();
  hub->closeAll();
  (*daemon)->close();
  return st;
}

}  // namespace yorbe
