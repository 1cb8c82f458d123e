// Attachments, output fan-out, raw subscribers and sizing.

#include <algorithm>
#include <cerrno>

#include "pty/ws_pty.h"
#include "pty/ws_pty_event_frame.h"
#include "pty/ws_pty_session.h"
#include "common/strings.h"

namespace yorbe {

bool wsPTYAttachment::enqueueOwned(int messageType, std::string&& payload, uint64_t seqEnd) {
  // Read before the move below, which leaves the payload no longer usable for its size.
  const size_t n = payload.size();
  if (send.tryOffer(wsPTYOutgoingFrame{messageType, std::move(payload), false, seqEnd})) {
    queuedBytes_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  // Frames sent this way form a sequence the client needs whole (ready, then replay), so one
  // refused frame ends the attachment. Live output takes enqueueLive instead, whose failure only
  // leads to a catch-up.
  cancel();
  return false;
}

bool wsPTYAttachment::enqueue(int messageType, std::string_view payload, uint64_t seqEnd) {
  return enqueueOwned(messageType, std::string(payload), seqEnd);
}

bool wsPTYAttachment::enqueueLive(std::string_view chunk, uint64_t seq) {
  auto merge = [&](wsPTYOutgoingFrame& tail) {
    if (!tail.live || tail.payload.size() + chunk.size() > wsPTYReadBytes) return false;
    // Not into output that a catch-up covers: the writer drops that frame whole.
    if (tail.seqEnd <= caughtUpThrough_.load(std::memory_order_relaxed)) return false;
    // Room for a full frame is reserved on the first merge, so later small chunks append without
    // reallocating.
    if (tail.payload.capacity() < wsPTYReadBytes) tail.payload.reserve(wsPTYReadBytes);
    tail.payload.append(chunk);
    // queuedAt is left as it was: the frame's age stays that of its oldest bytes, which is what
    // taken() compares with the lag age. Only seqEnd moves on to the newest chunk.
    tail.seqEnd = seq;
    return true;
  };
  auto make = [&] {
    return wsPTYOutgoingFrame{wsPTYMessageBinary, std::string(chunk), true, seq, std::chrono::steady_clock::now()};
  };
  // Counted first: the writer may take the frame before this returns.
  queuedBytes_.fetch_add(chunk.size(), std::memory_order_relaxed);
  if (send.tryMergeOrOffer(merge, make)) return true;
  // The chunk never entered the queue, so its bytes are taken back. fallBehind relies on this when
  // it counts the skipped chunk separately.
  queuedBytes_.fetch_sub(chunk.size(), std::memory_order_relaxed);
  return false;
}

// Starts a hold if none is running and enough credit is left. Credit grows by a quarter of the
// time since creditAt_, up to wsPTYHoldCredit: a client that had spent all of it has 500 ms again
// after 2 s, and the 100 ms minimum after 400 ms.
void wsPTYAttachment::maybeHold() {
  if (holding_.load(std::memory_order_relaxed) || cancelled()) return;
  checkedLock lk(holdMu_);
  // Tested again under the lock, since another thread may have started a hold after the first
  // look. holds_ is null until attachToSession registers the attachment.
  if (holding_.load(std::memory_order_relaxed) || !holds_) return;
  auto now = std::chrono::steady_clock::now();
  // Earned back since the last hold (a client that never held has its whole credit).
  credit_ = std::min<std::chrono::steady_clock::duration>(wsPTYHoldCredit,
                                                         credit_ + (now - creditAt_) / wsPTYHoldEarnDivisor);
  // Moved even when the hold is then refused, so that the same stretch of time is not credited
  // twice.
  creditAt_ = now;
  if (credit_ < wsPTYHoldCredit / 10) return;  // too little left to be worth a hold
  holding_.store(true, std::memory_order_relaxed);
  holdSince_ = now;
  holds_->add();
}

// Called by the writer through taken(). It ends the hold as soon as the queue is down to
// wsPTYHoldLowBytes or the hold has lasted as long as the credit. credit_ does not change during a
// hold, so the time since holdSince_ can be compared with it directly.
bool wsPTYAttachment::stillHolding() {
  checkedLock lk(holdMu_);
  if (!holding_.load(std::memory_order_relaxed)) return false;
  auto now = std::chrono::steady_clock::now();
  if (queuedBytes_.load(std::memory_order_relaxed) > wsPTYHoldLowBytes && now - holdSince_ < credit_) return true;
  releaseHoldLocked(now);
  return false;
}

// The unlocked test keeps the usual case, no hold, free of the lock. releaseHoldLocked tests
// again, so two racing releases end the hold once.
void wsPTYAttachment::releaseHold() {
  if (!holding_.load(std::memory_order_relaxed)) return;
  checkedLock lk(holdMu_);
  releaseHoldLocked(std::chrono::steady_clock::now());
}

// Charges the time held against the credit: 1000 ms of credit less a 300 ms hold leaves 700 ms,
// which is full again 1200 ms later. A hold noticed late can exceed its credit, hence the floor at
// zero.
void wsPTYAttachment::releaseHoldLocked(std::chrono::steady_clock::time_point now) {
  if (!holding_.load(std::memory_order_relaxed)) return;
  holding_.store(false, std::memory_order_relaxed);
  credit_ = std::max<std::chrono::steady_clock::duration>(credit_ - (now - holdSince_), {});
  creditAt_ = now;
  // Pairs with the add() in maybeHold; holding_ changes under holdMu_, so each add is matched by
  // one remove. The output flows again once the session's last holder has gone.
  if (holds_) holds_->remove();
}

namespace {

// For example, 0 gives the default, 1 stands, and 70000 becomes 65535.
int clampAttachSize(int v, int dflt) {
  if (v < 1) return dflt;
  return std::min(v, 65535);
}

}  // namespace

bool wsPTYHub::attachmentCurrentLocked(const wsPTYAttachment& a, sessionPtr* out) {
  auto it = sessions_.find(a.sessionKey);
  if (it == sessions_.end()) return false;
  auto& s = it->second;
  auto& atts = locked(*s).attachments;
  auto at = atts.find(a.id);
  // Compared by address, not only by id: a reconnecting client may have taken over the id, and
  // late calls for the attachment it replaced must not touch the new one.
  if (at == atts.end() || at->second.get() != &a) return false;
  if (out) *out = s;
  return true;
}

result<attachOutcome> wsPTYHub::attach(const attachRequest& req) {
  if (req.sessionID.empty()) return fail("session_id is required");
  const int cols = clampAttachSize(req.cols, 80), rows = clampAttachSize(req.rows, 24);
  wsPTYSessionKey key;
  key.sessionID = req.sessionID;
  if (req.persistent) {
    key.kind = wsPTYSessionPersistent;
  } else {
    checkedLock lk(mu_);
    key.kind = wsPTYSessionAnonymous;
    // A fresh number for each private attach makes the key unique, even when several clients name
    // the same session ID.
    key.anonymousID = nextAnonymousID_++;
  }
  const sessionSpec spec{req.sessionID, cols, rows, req.command, req.cwd, req.requireExisting};
  // A session that ends between being found and being attached to is replaced
  // by a new one, once.
  for (int attempt = 0;; ++attempt) {
    bool created = false, pendingStart = false, closed = false;
    auto s = findOrCreate(key, spec, &created, &pendingStart);
    if (!s) return std::unexpected(s.error());
    // A session made for this attach is attached even if its program has ended
    // already: its first client sees the output and then the end.
    auto out = attachToSession(*s, req, cols, rows, created, &closed);
    // Started only after attaching, so that the first client is registered before the endpoint's
    // output flows. It is started even if attaching failed, because the endpoint is waiting for
    // it.
    if (pendingStart) startSessionTasks(*s);
    // Tries again only if the attach failed because a session found, not made, by this call had
    // closed, and only on the first pass. Any other result, good or bad, goes to the caller.
    if (out || !closed || created || attempt > 0) return out;
  }
}

result<attachOutcome> wsPTYHub::attachToSession(const sessionPtr& s, const attachRequest& req,
                                                int cols, int rows, bool firstClient, bool* sessionClosed) {
  const std::string& attachmentID = req.attachmentID;
  const bool persistent = req.persistent;
  std::shared_ptr<wsPTYAttachment> replaced;
  std::shared_ptr<wsPTYAttachment> a;
  bool changed = false;
  std::optional<std::string> undoReason;
  {
    checkedLock lk(mu_);
    auto& st = locked(*s);
    if (st.closed && firstClient) {
      // Not registered (the session is over): the queue holds the ready frame and
      // the replay, and the session's done signal is fired already.
      a = std::make_shared<wsPTYAttachment>();
      a->sessionKey = s->key;
      a->id = attachmentID.empty() ? "att-" + std::to_string(nextAttachmentID_++) : attachmentID;
      a->clientToken = req.clientToken;
      a->conn = req.conn;
      a->persistent = persistent;
      std::string replay = s->recorder.replay(&a->replayedThrough);
      bool queued = a->enqueueOwned(wsPTYMessageText, encodeEventFrame(wsPTYEventFrame{"ready", s->id, a->id, ""}));
      for (size_t off = 0; queued && off < replay.size(); off += wsPTYReplayChunkBytes)
        queued = a->enqueue(wsPTYMessageBinary, std::string_view(replay).substr(off, std::min(wsPTYReplayChunkBytes, replay.size() - off)));
      if (!queued) return fail("failed to queue replay frame");
      return attachOutcome{a, a->ctx, s->done};
    }
    if (st.closed) {
      *sessionClosed = true;
      return fail("session " + quoteString(s->id) + " exited during attach");
    }
    std::string aid = attachmentID.empty() ? "att-" + std::to_string(nextAttachmentID_++) : attachmentID;
    // A client that comes back under its old id takes the place of its former attachment. The old
    // one is cancelled and removed here; its connection is cut further down, after the hub lock is
    // released.
    if (auto old = st.attachments.find(aid); old != st.attachments.end()) {
      replaced = old->second;
      replaced->cancel();
      st.attachments.erase(old);
    }
    a = std::make_shared<wsPTYAttachment>();
    a->sessionKey = s->key;
    a->id = aid;
    a->clientToken = req.clientToken;
    a->cols = cols;
    a->rows = rows;
    a->conn = req.conn;
    a->persistent = persistent;
    if (const auto& parent = req.parent) {
      // The parent's listener holds the child weakly, so a long-lived parent does not keep the
      // scopes of finished attachments alive, and firing it after the child has gone does nothing.
      std::weak_ptr<oneShot> child = a->ctx;
      oneShot::token tok;
      parent->listen(
          [child] {
            if (auto c = child.lock()) c->fire();
          },
          &tok);
    }
    // Registered before the size is recomputed, so that this client's size counts, and under the
    // same hold of the hub lock as the replay, so that no broadcast can pick its receivers in
    // between.
    st.attachments[aid] = a;
    {
      checkedLock hl(a->holdMu_);
      a->holds_ = s->holds;
    }

    // The recorder's locks nest inside the hub lock: the replay and the sequence
    // number it covers are taken together, so no chunk is missed or sent twice.
    if (s->recorder.rebuildModelIfDropped(st.effectiveCols, st.effectiveRows))
      logf("holder: rebuilt session model after panic drop session=%s\n", s->id.c_str());
    // Comes before the replay because it may resize the recorder: the replay is then taken at the
    // size this client will share.
    changed = recomputeSessionSizeLocked(s);
    std::string replay = s->recorder.replay(&a->replayedThrough);
    // The last frame of ready and replay carries the point the client's terminal
    // then stands at, so that a catch-up can start from there.
    const uint64_t through = a->replayedThrough;
    if (!a->enqueueOwned(wsPTYMessageText, encodeEventFrame(wsPTYEventFrame{"ready", s->id, aid, ""}),
                         replay.empty() ? through : recordSeqUnknown)) {
      undoReason = "failed to queue ready frame";
    } else {
      // A replay of 100000 bytes goes out as 49152, 49152 and 1696 bytes, and only the last piece
      // carries the sequence number. Nobody drains the queue yet, so ready frame and replay must
      // fit it together or the attach fails.
      for (size_t off = 0; off < replay.size(); off += wsPTYReplayChunkBytes) {
        size_t n = std::min(wsPTYReplayChunkBytes, replay.size() - off);
        if (!a->enqueue(wsPTYMessageBinary, std::string_view(replay).substr(off, n),
                        off + n == replay.size() ? through : recordSeqUnknown)) {
          undoReason = "failed to queue replay frame";
          break;
        }
      }
    }
    if (undoReason) {
      auto cur = st.attachments.find(aid);
      if (cur != st.attachments.end() && cur->second == a) st.attachments.erase(cur);
      // The first recompute counted this client, so the size is worked out again without it.
      changed = recomputeSessionSizeLocked(s);
      a->cancel();
    }
  }
  // The connection and the PTY are touched only now, with the hub lock released, as the lock rules
  // require.
  if (replaced && replaced->conn) replaced->conn->closeNow();
  if (changed) applyCurrentPTYSize(s);
  if (undoReason) return fail(*undoReason);
  return attachOutcome{a, a->ctx, s->done};
}

// Recording comes before choosing the receivers. If chunk 7 is recorded and a client attaches
// before the selection below, its replay already holds 7 and replayedThrough is 7, so it is
// skipped here and gets its first live output with chunk 8.
void wsPTYHub::recordAndBroadcast(const sessionPtr& s, std::string_view chunk) {
  if (chunk.empty()) return;
  {
    checkedLock lk(mu_);
    if (locked(*s).closed) return;
  }
  auto rec = s->recorder.record(chunk);
  const uint64_t seq = rec.seq;
  // Attachments whose replay already holds this chunk are skipped: the replay was
  // built under the record lock after the chunk was recorded.
  std::shared_ptr<wsPTYAttachment> one;
  // Stays empty while there is a single receiver, which spares the common case an allocation for
  // each chunk.
  std::vector<std::shared_ptr<wsPTYAttachment>> many;
  {
    checkedLock lk(mu_);
    for (auto& [id, a] : locked(*s).attachments) {
      // A lagging attachment gets this chunk inside its catch-up.
      if (a->replayedThrough >= seq || a->lagging) continue;
      if (!one)
        one = a;
      else
        many.push_back(a);
    }
  }
  // Runs without the hub lock: fallBehind takes that lock itself, and maybeHold may call into the
  // endpoint. An attachment may be detached meanwhile; the shared pointer keeps it valid.
  auto deliver = [&](const std::shared_ptr<wsPTYAttachment>& a) {
    if (!a->enqueueLive(chunk, seq))
      fallBehind(a, chunk.size(), "its queue is full");
    else if (a->queuedBytes_.load(std::memory_order_relaxed) > wsPTYHoldBytes)
      a->maybeHold();
  };
  if (one) deliver(one);
  for (auto& a : many) deliver(a);
  sessionRecorder::deliverRaw(rec, chunk);
}

void wsPTYHub::fallBehind(const std::shared_ptr<wsPTYAttachment>& a, size_t alsoSkipped, const char* why) {
  // Released first, so that the program does not keep waiting for a client whose backlog is about
  // to be thrown away.
  a->releaseHold();
  std::deque<wsPTYOutgoingFrame> discarded;
  {
    checkedLock lk(mu_);
    // Both the output path and the client's writer can come here for the same backlog; the flag
    // lets only the first of them discard it and queue a marker.
    if (!attachmentCurrentLocked(*a) || a->lagging) return;
    a->lagging = true;
    a->send.drain(discarded);
    // The queue is empty now and only the writer takes from it: the marker fits
    // unless the queue was closed.
    (void)a->send.tryOffer(wsPTYOutgoingFrame{wsPTYMessageCatchUp, {}, false, recordSeqUnknown});
  }
  size_t bytes = alsoSkipped;
  for (auto& f : discarded) {
    bytes += f.payload.size();
    // Only the drained frames are subtracted. The alsoSkipped bytes left the count earlier, in
    // enqueueLive or in taken(), and matter here just for the log.
    a->queuedBytes_.fetch_sub(f.payload.size(), std::memory_order_relaxed);
  }
  logf("pty: client fell behind session=%s attachment=%s (%s): skipped %zu bytes; "
       "it is caught up once it drains\n",
       a->sessionKey.sessionID.c_str(), a->id.c_str(), why, bytes);
}

// The refused frame has already left the queue, so its size is passed on separately. taken() did
// not record it as delivered, so the catch-up still starts before it.
void wsPTYHub::lagging(const std::shared_ptr<wsPTYAttachment>& a, const wsPTYOutgoingFrame& refused) {
  fallBehind(a, refused.payload.size(), "its writer is far behind");
}

// Two marks keep output from being shown twice. If the catch-up covers chunks through 90,
// replayedThrough stops later broadcasts from choosing this client for them, and caughtUpThrough_
// makes the writer drop a chunk 88 that was already on its way. Chunk 91 is delivered as usual.
size_t wsPTYHub::queueCatchUpLocked(const sessionPtr& s, const std::shared_ptr<wsPTYAttachment>& a) {
  uint64_t through = 0;
  std::string bytes = s->recorder.catchUp(a->delivered_.load(std::memory_order_relaxed), &through);
  a->replayedThrough = through;
  a->caughtUpThrough_.store(through, std::memory_order_relaxed);
  a->lagging = false;
  if (bytes.empty()) {
    // No frame will carry the sequence number to the writer, so the position is moved on here.
    a->delivered_.store(through, std::memory_order_relaxed);
    return 0;
  }
  // Larger frames for a large catch-up, so that it always fits the queue.
  const size_t chunk = std::max(wsPTYReplayChunkBytes, bytes.size() / (wsPTYFrameQueueCapacity / 2) + 1);
  // Up to 128 frames, half the queue, are used: 20000000 bytes give pieces of 156251 bytes and 128
  // frames, where pieces of 49152 would need 407.
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    size_t n = std::min(chunk, bytes.size() - off);
    // Earlier pieces carry recordSeqUnknown, because a client that has taken only part of a
    // catch-up stands at no recorded chunk.
    uint64_t end = off + n == bytes.size() ? through : recordSeqUnknown;
    if (!a->send.tryOffer(wsPTYOutgoingFrame{wsPTYMessageBinary, bytes.substr(off, n), false, end})) break;
    a->queuedBytes_.fetch_add(n, std::memory_order_relaxed);
  }
  return bytes.size();
}

void wsPTYHub::catchUp(const std::shared_ptr<wsPTYAttachment>& a) {
  sessionPtr s;
  size_t bytes = 0;
  {
    checkedLock lk(mu_);
    // A marker that arrives after the attachment was replaced, or after it was already caught up,
    // is ignored.
    if (!attachmentCurrentLocked(*a, &s) || !a->lagging) return;
    bytes = queueCatchUpLocked(s, a);
  }
  logf("pty: client caught up session=%s attachment=%s: %zu bytes bring it to the present\n", s->id.c_str(),
       a->id.c_str(), bytes);
}

std::shared_ptr<rawSubscriber> wsPTYHub::subscribeRaw(const sessionPtr& s, std::function<void(std::string_view)> fn) {
  if (!s) {
    // The caller gets a subscriber that is registered nowhere, so its fn is not called and the
    // caller needs no null case.
    auto sub = std::make_shared<rawSubscriber>();
    sub->fn = std::move(fn);
    return sub;
  }
  return s->recorder.subscribeRaw(std::move(fn));
}

void wsPTYHub::unsubscribeRaw(const sessionPtr& s, const std::shared_ptr<rawSubscriber>& sub) {
  if (s) s->recorder.unsubscribeRaw(sub);
}

bool wsPTYHub::detach(const std::shared_ptr<wsPTYAttachment>& a) {
  sessionPtr s;
  bool changed = false;
  {
    checkedLock lk(mu_);
    if (!attachmentCurrentLocked(*a, &s)) return false;
    locked(*s).attachments.erase(a->id);
    a->cancel();
    // If this was the last client, this starts the idle timer and reports no change: the session
    // keeps its size.
    changed = recomputeSessionSizeLocked(s);
  }
  if (changed) applyCurrentPTYSize(s);
  return true;
}

void wsPTYHub::closeSessionForAttachment(const std::shared_ptr<wsPTYAttachment>& a) {
  sessionPtr s;
  {
    checkedLock lk(mu_);
    if (!attachmentCurrentLocked(*a, &s)) return;
    // Leaving the map frees the key at once for a new session and makes the session's other
    // attachments no longer current. The endpoint is ended after the lock is released, since that
    // is a process or backend call.
    sessions_.erase(s->key);
    locked(*s).attachments.erase(a->id);
    cancelIdleReapLocked(*s);
    a->cancel();
  }
  s->endpoint->terminate();
}

void wsPTYHub::dropAttachment(const std::shared_ptr<wsPTYAttachment>& a) {
  if (!a->cancelled()) {
    size_t frames = a->send.size();
    logf("pty: attachment dropped session=%s attachment=%s with %zu frames queued\n", a->sessionKey.sessionID.c_str(),
         a->id.c_str(), frames);
  }
  if (a->persistent)
    detach(a);
  else
    closeSessionForAttachment(a);
  // Cut even when the attachment was no longer current and the call above did nothing.
  if (a->conn) a->conn->closeNow();
}

std::shared_ptr<wsPTYAttachment> wsPTYHub::findAttachment(const wsPTYSessionKey& key,
                                                          const std::string& attachmentID) {
  checkedLock lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  auto& st = locked(*it->second);
  // A session that has ended can still be in the map while it finishes.
  if (st.closed) return nullptr;
  auto at = st.attachments.find(attachmentID);
  return at == st.attachments.end() ? nullptr : at->second;
}

// ---------------------------------------------------------------------------------
// Sizing.

bool wsPTYHub::recomputeSessionSizeLocked(const sessionPtr& sp) {
  auto& s = locked(*sp);
  if (!s.attachments.empty()) {
    s.lastDetachedAtUnixMs = 0;
    cancelIdleReapLocked(*sp);
    int cols = 65535, rows = 65535;
    for (auto& [id, a] : s.attachments) {
      cols = std::min(cols, a->cols);
      rows = std::min(rows, a->rows);
    }
    if (cols != s.effectiveCols || rows != s.effectiveRows) {
      s.effectiveCols = s.lastKnownCols = cols;
      s.effectiveRows = s.lastKnownRows = rows;
      // Lets confirmPTYSizeAfterOutput apply the new size up to four more times; another change
      // starts the count afresh.
      s.resizeConfirms = 4;
      sp->recorder.resize(cols, rows);
      return true;
    }
    s.lastKnownCols = cols;
    s.lastKnownRows = rows;
    return false;
  }
  s.effectiveCols = s.lastKnownCols;
  s.effectiveRows = s.lastKnownRows;
  // Stamped only on the first call without clients, so that later calls do not shorten the
  // reported time unattached.
  if (s.lastDetachedAtUnixMs == 0) s.lastDetachedAtUnixMs = nowUnixMs_();
  scheduleIdleReapLocked(sp);
  return false;
}

bool wsPTYHub::applyCurrentPTYSize(const sessionPtr& s) {
  // Taken before the size is read, and kept through the resize. Of two racing calls, the later one
  // reads the size after the earlier has finished, so an old size cannot overwrite a newer one.
  checkedLock wl(s->ptyWriteMu);
  int cols, rows;
  {
    checkedLock lk(mu_);
    auto it = sessions_.find(s->key);
    auto& st = locked(*s);
    bool active = it != sessions_.end() && it->second == s && !st.closed && !st.attachments.empty();
    if (!active) return false;
    cols = st.effectiveCols;
    rows = st.effectiveRows;
  }
  if (cols <= 0 || rows <= 0) return false;
  if (auto r = s->endpoint->resize(cols, rows); !r)
    logf("ws pty resize failed session=%s: %s\n", s->id.c_str(), r.error().msg.c_str());
  return true;
}

void wsPTYHub::confirmPTYSizeAfterOutput(const sessionPtr& s) {
  {
    checkedLock lk(mu_);
    auto& st = locked(*s);
    if (st.resizeConfirms <= 0 || st.closed) return;
    auto it = sessions_.find(s->key);
    if (it == sessions_.end() || it->second != s) return;
    // Counted down under the hub lock, so concurrent calls cannot use up more confirmations than
    // were granted.
    --st.resizeConfirms;
  }
  applyCurrentPTYSize(s);
}

void wsPTYHub::resize(const std::shared_ptr<wsPTYAttachment>& a, int cols, int rows) {
  if (cols < 1 || rows < 1) return;
  sessionPtr s;
  bool changed;
  {
    checkedLock lk(mu_);
    if (!attachmentCurrentLocked(*a, &s) || locked(*s).closed) return;
    a->cols = std::min(cols, 65535);
    a->rows = std::min(rows, 65535);
    // The client's wish is stored either way, but the session changes only if the minimum does:
    // with clients 80 and 100 columns wide, widening the second to 120 leaves it at 80.
    changed = recomputeSessionSizeLocked(s);
  }
  if (changed) applyCurrentPTYSize(s);
}

status wsPTYHub::resizeSessionByKey(const wsPTYSessionKey& key, int cols, int rows) {
  auto s = findSession(key);
  if (!s) return fail("session " + quoteString(key.sessionID) + " not found");
  clampSessionSize(cols, rows);
  // The same lock as in applyCurrentPTYSize, so the two cannot resize the endpoint at the same
  // time. The size goes straight to the endpoint; the attachments' sizes and the session's
  // effective size are not touched.
  checkedLock wl(s->ptyWriteMu);
  if (!s->endpoint->usable()) return fail("session " + quoteString(key.sessionID) + " has ended");
  return s->endpoint->resize(cols, rows);
}

}  // namespace yorbe
