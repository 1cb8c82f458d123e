// Attachments, output fan-out, raw subscribers and sizing.
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>

#include "terminal/pty_model.h"
#include "pty/ws_pty.h"

namespace yorbe {

bool wsPTYAttachment::enqueueOwned(int messageType, std::string&& payload) {
  if (send.tryOffer(wsPTYOutgoingFrame{messageType, std::move(payload)})) return true;
  cancel();
  return false;
}

bool wsPTYAttachment::enqueue(int messageType, std::string_view payload) {
  return enqueueOwned(messageType, std::string(payload));
}

bool wsPTYAttachment::enqueueLive(std::string_view chunk) {
  auto merge = [&](wsPTYOutgoingFrame& tail) {
    if (!tail.live || tail.payload.size() + chunk.size() > wsPTYReadBytes) return false;
    if (tail.payload.capacity() < wsPTYReadBytes) tail.payload.reserve(wsPTYReadBytes);
    tail.payload.append(chunk);
    return true;
  };
  auto make = [&] { return wsPTYOutgoingFrame{wsPTYMessageBinary, std::string(chunk), true}; };
  if (send.tryMergeOrOffer(merge, make)) return true;
  cancel();
  return false;
}

bool wsPTYAttachment::enqueueJSON(const wsPTYEventFrame& f) { return enqueueOwned(wsPTYMessageText, encodeEventFrame(f)); }

namespace {

int clampAttachSize(int v, int dflt) {
  if (v < 1) return dflt;
  return std::min(v, 65535);
}

}  // namespace

bool wsPTYHub::attachmentCurrentLocked(const wsPTYAttachment& a, std::shared_ptr<wsPTYSession>* out) {
  auto it = sessions.find(a.sessionKey);
  if (it == sessions.end()) return false;
  auto& s = it->second;
  auto at = s->attachments.find(a.id);
  if (at == s->attachments.end() || at->second.get() != &a) return false;
  if (out) *out = s;
  return true;
}

result<attachOutcome> wsPTYHub::attachRPC(ptyContext parent, const std::string& sessionID,
                                          const std::string& attachmentID, int cols, int rows,
                                          const std::string& command, const std::string& cwd,
                                          const std::string& clientToken, bool requireExisting) {
  std::string sid = trimSpace(sessionID);
  if (sid.empty()) return fail("session_id is required");
  return prepareAttachment(std::move(parent), nullptr, sid, trimSpace(attachmentID), clampAttachSize(cols, 80),
                           clampAttachSize(rows, 24), true, command, trimSpace(cwd), clientToken, requireExisting);
}

result<std::shared_ptr<wsPTYAttachment>> wsPTYHub::attach(ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                                          const std::string& sessionID,
                                                          const std::string& attachmentID, int cols, int rows,
                                                          bool sessionIDExplicit) {
  std::string sid = trimSpace(sessionID);
  if (sid.empty()) sid = "default";
  std::string aid = trimSpace(attachmentID);
  bool persistent = sessionIDExplicit && !aid.empty();
  auto out = prepareAttachment(std::move(parent), conn, sid, aid, clampAttachSize(cols, 80), clampAttachSize(rows, 24),
                               persistent, "", "", "", false);
  if (!out) return std::unexpected(out.error());
  auto a = out->attachment;
  auto done = out->done;
  auto self = shared_from_this();
  std::thread([self, a, done] { self->writeLoop(a, done); }).detach();
  return a;
}

result<attachOutcome> wsPTYHub::prepareAttachment(ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                                  const std::string& sessionID, const std::string& attachmentID,
                                                  int cols, int rows, bool persistent, const std::string& command,
                                                  const std::string& cwd, const std::string& clientToken,
                                                  bool requireExisting) {
  if (backend) return fail("PTY sessions behind a backend cannot be attached by this build");
  std::shared_ptr<wsPTYAttachment> replaced;
  std::shared_ptr<wsPTYAttachment> a;
  std::shared_ptr<wsPTYSession> s;
  bool changed = false;
  std::optional<std::string> undoReason;
  {
    std::unique_lock lk(mu);
    wsPTYSessionKey key;
    key.sessionID = sessionID;
    if (persistent) {
      key.kind = wsPTYSessionPersistent;
    } else {
      key.kind = wsPTYSessionAnonymous;
      key.anonymousID = nextAnonymousID++;
    }
    auto it = sessions.find(key);
    if (it == sessions.end() || it->second->closed) {
      if (requireExisting) return fail("persistent PTY session " + quoteForError(sessionID) + " is not running");
      auto started = startSessionLocked(key, sessionID, cols, rows, command, cwd);
      if (!started) return std::unexpected(started.error());
      s = *started;
      sessions[key] = s;
    } else {
      s = it->second;
    }
    std::string aid = attachmentID.empty() ? "att-" + std::to_string(nextAttachmentID++) : attachmentID;
    if (auto old = s->attachments.find(aid); old != s->attachments.end()) {
      replaced = old->second;
      replaced->cancel();
      s->attachments.erase(old);
    }
    a = std::make_shared<wsPTYAttachment>();
    a->sessionKey = key;
    a->id = aid;
    a->clientToken = trimSpace(clientToken);
    a->cols = cols;
    a->rows = rows;
    a->conn = conn;
    a->persistent = persistent;
    if (parent) {
      std::weak_ptr<oneShot> child = a->ctx;
      oneShot::token tok;
      parent->listen(
          [child] {
            if (auto c = child.lock()) c->fire();
          },
          &tok);
    }
    s->attachments[aid] = a;

    if (renderedReplay) {
      std::lock_guard rl(s->recordMu);
      std::lock_guard ml(s->modelMu);
      if (!s->model) {
        seedSessionModelLocked(*s);
        if (s->model) logf("holder: rebuilt session model after panic drop session=%s\n", s->id.c_str());
      }
    }
    changed = recomputeSessionSizeLocked(s);

    std::string replay;
    {
      std::lock_guard rl(s->recordMu);
      std::lock_guard ml(s->modelMu);
      replay = buildPTYReplay(*s);
      a->replayedThrough = s->recordSeq;
    }
    if (!a->enqueueJSON(wsPTYEventFrame{"ready", s->id, aid, ""})) {
      undoReason = "failed to queue ready frame";
    } else {
      for (size_t off = 0; off < replay.size(); off += wsPTYReplayChunkBytes) {
        size_t n = std::min(wsPTYReplayChunkBytes, replay.size() - off);
        if (!a->enqueue(wsPTYMessageBinary, std::string_view(replay).substr(off, n))) {
          undoReason = "failed to queue replay frame";
          break;
        }
      }
    }
    if (undoReason) {
      auto cur = s->attachments.find(aid);
      if (cur != s->attachments.end() && cur->second == a) s->attachments.erase(cur);
      changed = recomputeSessionSizeLocked(s);
      a->cancel();
    }
  }
  if (replaced && replaced->conn) replaced->conn->closeNow();
  if (changed) applyCurrentPTYSize(s);
  if (undoReason) return fail(*undoReason);
  return attachOutcome{a, a->ctx, s->done};
}

void wsPTYHub::recordAndBroadcast(const std::shared_ptr<wsPTYSession>& s, std::string_view chunk) {
  if (chunk.empty()) return;
  {
    std::lock_guard lk(mu);
    if (s->closed) return;
  }
  uint64_t seq;
  // Raw subscribers are called outside the record lock with a snapshot of the set.
  std::vector<std::shared_ptr<rawSubscriber>> subs;
  {
    std::lock_guard rl(s->recordMu);
    appendScrollbackLocked(*s, chunk);
    if (renderedReplay) recordForModelLocked(*s, chunk);
    seq = ++s->recordSeq;
    if (!s->rawSubs.empty()) subs = s->rawSubs;
  }
  // Attachments whose replay already holds this chunk are skipped: the replay was
  // built under the record lock after the chunk was recorded.
  std::shared_ptr<wsPTYAttachment> one;
  std::vector<std::shared_ptr<wsPTYAttachment>> many;
  {
    std::lock_guard lk(mu);
    for (auto& [id, a] : s->attachments) {
      if (a->replayedThrough >= seq) continue;
      if (!one)
        one = a;
      else
        many.push_back(a);
    }
  }
  auto deliver = [&](const std::shared_ptr<wsPTYAttachment>& a) {
    if (!a->enqueueLive(chunk)) dropAttachment(a);
  };
  if (one) deliver(one);
  for (auto& a : many) deliver(a);
  for (auto& sub : subs)
    if (sub->fn) sub->fn(chunk);
}

std::shared_ptr<rawSubscriber> wsPTYHub::subscribeRaw(const wsPTYSessionKey& key,
                                                      std::function<void(std::string_view)> fn) {
  auto sub = std::make_shared<rawSubscriber>();
  sub->fn = std::move(fn);
  auto s = lookupSession(key);
  if (!s) return sub;
  std::lock_guard rl(s->recordMu);
  s->rawSubs.push_back(sub);
  std::string replay = buildPTYReplay(*s);
  if (!replay.empty() && sub->fn) sub->fn(replay);
  return sub;
}

void wsPTYHub::unsubscribeRaw(const wsPTYSessionKey& key, const std::shared_ptr<rawSubscriber>& sub) {
  auto s = lookupSession(key);
  if (!s) return;
  std::lock_guard rl(s->recordMu);
  std::erase(s->rawSubs, sub);
}

bool wsPTYHub::detach(const std::shared_ptr<wsPTYAttachment>& a) {
  std::shared_ptr<wsPTYSession> s;
  bool changed = false;
  {
    std::lock_guard lk(mu);
    if (!attachmentCurrentLocked(*a, &s)) return false;
    s->attachments.erase(a->id);
    a->cancel();
    changed = recomputeSessionSizeLocked(s);
  }
  if (changed) applyCurrentPTYSize(s);
  return true;
}

void wsPTYHub::closeSessionForAttachment(const std::shared_ptr<wsPTYAttachment>& a) {
  std::shared_ptr<wsPTYSession> s;
  {
    std::lock_guard lk(mu);
    if (!attachmentCurrentLocked(*a, &s)) return;
    sessions.erase(s->key);
    s->attachments.erase(a->id);
    cancelIdleReapLocked(*s);
    a->cancel();
  }
  killAndClose(s);
}

void wsPTYHub::dropAttachment(const std::shared_ptr<wsPTYAttachment>& a) {
  if (a->persistent)
    detach(a);
  else
    closeSessionForAttachment(a);
  if (a->conn) a->conn->closeNow();
}

std::shared_ptr<wsPTYAttachment> wsPTYHub::attachmentByID(const std::string& sessionID,
                                                          const std::string& attachmentID,
                                                          const std::string& clientToken) {
  std::string sid = trimSpace(sessionID), aid = trimSpace(attachmentID), tok = trimSpace(clientToken);
  if (sid.empty() || aid.empty()) return nullptr;
  std::lock_guard lk(mu);
  auto it = sessions.find(wsPTYSessionKey{wsPTYSessionPersistent, sid, 0});
  if (it == sessions.end() || it->second->closed) return nullptr;
  auto at = it->second->attachments.find(aid);
  if (at == it->second->attachments.end()) return nullptr;
  if (!constantTimeEquals(tok, at->second->clientToken)) return nullptr;
  return at->second;
}

std::shared_ptr<wsPTYSession> wsPTYHub::sessionForAttachment(const wsPTYSessionKey& key) {
  std::lock_guard lk(mu);
  auto it = sessions.find(key);
  if (it == sessions.end() || it->second->closed) return nullptr;
  return it->second;
}

bool wsPTYHub::writeFrame(const std::shared_ptr<wsPTYAttachment>& a, int messageType, std::string_view payload) {
  if (a->cancelled()) {
    a->cancel();
    if (a->conn) a->conn->closeNow();
    return false;
  }
  if (!a->conn) return false;
  if (!a->conn->writeMessage(messageType, payload, std::chrono::seconds(10))) {
    a->cancel();
    a->conn->closeNow();
    return false;
  }
  return true;
}

void wsPTYHub::writeLoop(const std::shared_ptr<wsPTYAttachment>& a, std::shared_ptr<oneShot> done) {
  // One signal for both ends: the session finishing and the attachment's cancellation.
  auto wake = std::make_shared<oneShot>();
  oneShot::token t1, t2;
  bool l1 = done->listen([wake] { wake->fire(); }, &t1);
  bool l2 = a->ctx->listen([wake] { wake->fire(); }, &t2);
  for (;;) {
    wsPTYOutgoingFrame f;
    auto st = a->send.pop(f, wake.get());
    if (st == popStatus::item) {
      if (a->cancelled()) break;
      if (!writeFrame(a, f.messageType, f.payload)) break;
      continue;
    }
    if (a->cancelled()) break;
    if (done->fired()) {
      std::deque<wsPTYOutgoingFrame> rest;
      a->send.drain(rest);
      bool ok = true;
      for (auto& r : rest)
        if (!(ok = writeFrame(a, r.messageType, r.payload))) break;
      if (ok && a->conn) a->conn->closeNormal(1000, "pty closed");
      break;
    }
  }
  if (l1) done->unlisten(t1);
  if (l2) a->ctx->unlisten(t2);
}

// ---------------------------------------------------------------------------------
// Sizing.

bool wsPTYHub::recomputeSessionSizeLocked(const std::shared_ptr<wsPTYSession>& sp) {
  wsPTYSession& s = *sp;
  if (!s.attachments.empty()) {
    s.lastDetachedAtUnixMs = 0;
    cancelIdleReapLocked(s);
    int cols = 65535, rows = 65535;
    for (auto& [id, a] : s.attachments) {
      cols = std::min(cols, a->cols);
      rows = std::min(rows, a->rows);
    }
    if (cols != s.effectiveCols || rows != s.effectiveRows) {
      s.effectiveCols = s.lastKnownCols = cols;
      s.effectiveRows = s.lastKnownRows = rows;
      s.resizeConfirms = 4;
      std::lock_guard rl(s.recordMu);
      if (renderedReplay) withSessionModelLocked(s, "resize", [&](ptyModel& m) { m.resize(cols, rows); });
      return true;
    }
    s.lastKnownCols = cols;
    s.lastKnownRows = rows;
    return false;
  }
  s.effectiveCols = s.lastKnownCols;
  s.effectiveRows = s.lastKnownRows;
  if (s.lastDetachedAtUnixMs == 0) s.lastDetachedAtUnixMs = nowUnixMs();
  scheduleIdleReapLocked(sp);
  return false;
}

void wsPTYHub::applyPTYSizeWithWriteLock(wsPTYSession& s, int cols, int rows) {
  std::string lastErr;
  int fd = s.ptyFile.get();
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) {
      lastErr = sysError("set window size", errno).msg;
      continue;
    }
    struct winsize got {};
    if (::ioctl(fd, TIOCGWINSZ, &got) != 0) {
      lastErr = sysError("get window size", errno).msg;
      continue;
    }
    if (got.ws_col == ws.ws_col && got.ws_row == ws.ws_row) return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "pty size remained %dx%d after resize to %dx%d", got.ws_col, got.ws_row, cols,
                  rows);
    lastErr = buf;
  }
  logf("ws pty resize failed session=%s: %s\n", s.id.c_str(), lastErr.c_str());
}

bool wsPTYHub::applyCurrentPTYSize(const std::shared_ptr<wsPTYSession>& s) {
  std::lock_guard wl(s->ptyWriteMu);
  int cols, rows;
  bool remote;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s->key);
    bool active = it != sessions.end() && it->second == s && !s->closed && !s->attachments.empty();
    if (!active) return false;
    cols = s->effectiveCols;
    rows = s->effectiveRows;
    remote = s->remote;
  }
  if (cols <= 0 || rows <= 0) return false;
  if (remote) {
    if (backend) (void)backend->resize(s->key, cols, rows);
  } else {
    applyPTYSizeWithWriteLock(*s, cols, rows);
  }
  return true;
}

void wsPTYHub::confirmPTYSizeAfterOutput(const std::shared_ptr<wsPTYSession>& s) {
  {
    std::lock_guard lk(mu);
    if (s->resizeConfirms <= 0 || s->closed) return;
    auto it = sessions.find(s->key);
    if (it == sessions.end() || it->second != s) return;
    --s->resizeConfirms;
  }
  applyCurrentPTYSize(s);
}

void wsPTYHub::resize(const std::shared_ptr<wsPTYAttachment>& a, int cols, int rows) {
  if (cols < 1 || rows < 1) return;
  std::shared_ptr<wsPTYSession> s;
  bool changed;
  {
    std::lock_guard lk(mu);
    if (!attachmentCurrentLocked(*a, &s) || s->closed) return;
    a->cols = std::min(cols, 65535);
    a->rows = std::min(rows, 65535);
    changed = recomputeSessionSizeLocked(s);
  }
  if (changed) applyCurrentPTYSize(s);
}

bool wsPTYHub::resizeByID(const std::string& sessionID, const std::string& attachmentID,
                          const std::string& clientToken, int cols, int rows) {
  auto a = attachmentByID(sessionID, attachmentID, clientToken);
  if (!a) return false;
  resize(a, cols, rows);
  return true;
}

void wsPTYHub::resizeSessionByKey(const wsPTYSessionKey& key, int cols, int rows) {
  auto s = lookupSession(key);
  if (!s) return;
  if (cols < 1 || cols > 16384) cols = 80;
  if (rows < 1 || rows > 16384) rows = 24;
  if (s->remote && backend) {
    (void)backend->resize(key, cols, rows);
    return;
  }
  std::lock_guard wl(s->ptyWriteMu);
  if (s->ptyHungUp()) return;
  applyPTYSizeWithWriteLock(*s, cols, rows);
}

}  // namespace yorbe
