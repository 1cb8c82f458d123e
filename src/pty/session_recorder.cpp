/*
 * Each chunk gets a sequence number and goes into the byte ring, then with rendered replay on into
 * the terminal model: small output directly, the rest through a pending buffer drained by a
 * background thread. Replays first write the pending bytes into the model and render it, and fall
 * back to the ring when there is no model. A model that throws is dropped while recording goes on.
 * A mark noted after each chunk lets a returning client be sent only what it lacks.
 */
#include "pty/session_recorder.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "terminal/pty_model.h"

namespace yorbe {

namespace {

// Output this small (an echo, a prompt, a line of a chatty program) is fed at once
// when the model is idle; waking the model task would cost more.
constexpr size_t modelInlineBytes = 1024;
// Beyond this much unfed output the output path feeds the model itself.
constexpr size_t modelPendingMax = 1 << 20;
// A batch buffer larger than this is given back once fed.
constexpr size_t modelBatchKeep = 64 << 10;
// Marks kept: a client further behind than this many chunks is redrawn whole.
constexpr size_t modelMarksKept = 8192;

// Drops the partial first line of a truncated ring snapshot.
std::string_view fromLineBoundary(std::string_view snap, bool truncated) {
  // A truncated "ab\ncd" gives "cd". A truncated snapshot with no newline is kept whole, since
  // cutting it would leave nothing to show.
  if (!truncated) return snap;
  size_t nl = snap.find('\n');
  if (nl == std::string_view::npos) return snap;
  return snap.substr(nl + 1);
}

}  // namespace

sessionRecorder::sessionRecorder(options o, int cols, int rows)
    : opt_(std::move(o)), ring_(std::max<size_t>(opt_.ringBytes, 1)) {
  if (!opt_.rendered) return;
  {
    checkedLock ml(modelMu_);
    initModelLocked(cols, rows);
    // Number 0 marks the blank model before the first chunk, which gets number 1, so a catch-up
    // from 0 also finds a mark.
    noteMarkLocked(0);
  }
  modelThread_ = std::jthread([this] { modelTask(); });
}

sessionRecorder::~sessionRecorder() { close(); }

void sessionRecorder::close() {
  {
    checkedLock rl(recordMu_);
    // Set under recordMu_, so the task cannot check the flag, miss the notification and then wait
    // forever.
    stopping_ = true;
    rawSubs_.clear();
  }
  pendingCv_.notifyAll();
  // Joined with no lock held, because the task has to take recordMu_ again before it sees
  // stopping_. A thread cannot join itself, and on a second close the thread is no longer
  // joinable.
  if (modelThread_.joinable() && modelThread_.get_id() != std::this_thread::get_id()) modelThread_.join();
  // The last output still goes into the model: a client that comes after the end
  // (the first one of a program that ended at once) is shown the final screen.
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  // The task returns on stopping_ even when bytes are pending, so they are written here, before
  // the model is closed.
  catchUpLocked();
  if (model_) guardModel("close", [](ptyModel& m) { m.close(); });
}

void sessionRecorder::guardModel(const char* op, const std::function<void(ptyModel&)>& fn) {
  if (!model_) return;
  try {
    fn(*model_);
  } catch (...) {
    std::string what = currentFaultText();
    std::string trace = stackTrace();
    // The fault may have left the model half changed, so it is destroyed. Later calls find model_
    // null and do nothing here, and replays use the ring until a new model is seeded.
    model_.reset();
    if (opt_.log)
      opt_.log("holder: recovered panic in model " + std::string(op) + " session=" + opt_.sessionID +
               " (rendered replay disabled for this session): " + what + "\n" + trace + "\n");
  }
}

void sessionRecorder::initModelLocked(int cols, int rows) {
  // An existing model is kept, so a caller that wants a new one resets model_ first, as reseed
  // does.
  if (!opt_.rendered || model_) return;
  if (cols < 1) cols = 80;
  if (rows < 1) rows = 24;
  cols = std::min(cols, 65535);
  rows = std::min(rows, 65535);
  try {
    auto m = std::make_unique<ptyModel>(cols, rows);
    m->setScrollbackCap(opt_.modelScrollbackLines);
    // Assigned only once the model is fully set up: a throw above leaves model_ null.
    model_ = std::move(m);
  } catch (...) {
    std::string what = currentFaultText();
    std::string trace = stackTrace();
    if (opt_.log)
      opt_.log("holder: recovered panic in model init session=" + opt_.sessionID +
               " (rendered replay disabled for this session): " + what + "\n" + trace + "\n");
  }
}

void sessionRecorder::seedModelLocked(int cols, int rows) {
  pending_.clear();  // the ring holds these bytes too
  pendingEnds_.clear();
  marks_.clear();  // a new model: no earlier mark describes it
  initModelLocked(cols, rows);
  if (!model_) return;
  if (ring_.held() != 0) {
    std::string snap = ring_.snapshot();
    // The ring may have been cut inside a line or an escape sequence, which the model would
    // misread.
    std::string_view rest = fromLineBoundary(snap, truncated_);
    guardModel("seed", [&](ptyModel& m) { m.write(rest); });
  }
  // The ring's bytes go in as one write, so only the current number gets a mark. With seq_ at 12,
  // a client at 12 can be caught up from its mark, while one at 11 is redrawn whole.
  noteMarkLocked(seq_);
}

// Numbers have to arrive in ascending order, because catchUp searches marks_ by bisection.
void sessionRecorder::noteMarkLocked(uint64_t seq) {
  if (!model_) return;
  if (marks_.size() >= modelMarksKept) marks_.pop_front();
  marks_.emplace_back(seq, model_->mark());
}

// For the batch "abcde" with ends {2, 7} and {5, 8}, "ab" is written and marked 7, then "cde" is
// written and marked 8. If the model faults midway, the remaining rounds do nothing.
void sessionRecorder::writeBatchLocked(std::string_view batch, const std::vector<std::pair<size_t, uint64_t>>& ends) {
  size_t off = 0;
  for (auto& [end, seq] : ends) {
    std::string_view part = batch.substr(off, end - off);
    off = end;
    guardModel("write", [&](ptyModel& m) { m.write(part); });
    noteMarkLocked(seq);
  }
}

// Holding modelMu_ means a batch the task took earlier is already written, and recordMu_ keeps new
// bytes out, so output reaches the model in order.
void sessionRecorder::catchUpLocked() {
  if (pending_.empty()) return;
  std::string batch = std::move(pending_);
  pending_.clear();
  auto ends = std::move(pendingEnds_);
  pendingEnds_.clear();
  writeBatchLocked(batch, ends);
}

void sessionRecorder::feedModelLocked(std::string_view chunk, uint64_t seq) {
  if (stopping_) return;
  bool wasEmpty = pending_.empty();
  // Direct writing needs an empty pending_, or this chunk would overtake older bytes. If the task
  // is busy with a batch, try_lock fails and the chunk is queued instead of stalling the output
  // path.
  if (wasEmpty && chunk.size() <= modelInlineBytes) {
    if (modelMu_.try_lock()) {
      guardModel("write", [&](ptyModel& m) { m.write(chunk); });
      noteMarkLocked(seq);
      modelMu_.unlock();
      return;
    }
  }
  pending_.append(chunk);
  pendingEnds_.emplace_back(pending_.size(), seq);
  if (pending_.size() >= modelPendingMax) {
    // This waits for the task's current batch, which slows the output path down and so bounds the
    // backlog.
    checkedLock ml(modelMu_);
    catchUpLocked();
    return;
  }
  // Only the step from empty to filled needs a wake-up; the task checks pending_ again before it
  // waits.
  if (wasEmpty) pendingCv_.notifyOne();
}

void sessionRecorder::modelTask() {
  std::string batch;
  std::vector<std::pair<size_t, uint64_t>> ends;
  checkedUniqueLock rl(recordMu_);
  for (;;) {
    while (!stopping_ && pending_.empty()) pendingCv_.wait(rl);
    if (stopping_) return;
    batch.clear();
    // The swap also hands the emptied batch buffer back to pending_, so its capacity is reused.
    batch.swap(pending_);
    ends.clear();
    ends.swap(pendingEnds_);
    // The record lock is free again at once: only holders of it take the model
    // lock otherwise, and they wait for this batch.
    modelMu_.lock();
    rl.unlock();
    writeBatchLocked(batch, ends);
    modelMu_.unlock();
    if (batch.capacity() > modelBatchKeep) std::string().swap(batch);
    rl.lock();
  }
}

sessionRecorder::recorded sessionRecorder::record(std::string_view chunk) {
  recorded r;
  if (chunk.empty()) return r;
  checkedLock rl(recordMu_);
  if (stopping_) {
    r.seq = seq_;
    return r;
  }
  written_ += static_cast<int64_t>(chunk.size());
  int64_t limit = static_cast<int64_t>(ring_.capacity());
  // Stays true once set. With a capacity of 10, the tenth byte still fits and the eleventh sets
  // it.
  if (written_ > limit) truncated_ = true;
  ring_.append(chunk);
  held_.store(std::min(limit, written_), std::memory_order_relaxed);
  recorded_.store(written_, std::memory_order_relaxed);
  r.seq = ++seq_;
  if (opt_.rendered) feedModelLocked(chunk, r.seq);
  // Copied in the same locked step that assigns the number: a later subscriber gets this chunk
  // from its replay and is not in the copy.
  if (!rawSubs_.empty()) r.subs = rawSubs_;
  return r;
}

void sessionRecorder::deliverRaw(const recorded& r, std::string_view chunk) {
  for (auto& sub : r.subs)
    if (sub->fn) sub->fn(chunk);
}

std::string sessionRecorder::replayLocked() {
  catchUpLocked();
  if (model_) {
    std::optional<std::string> r;
    // The optional stays empty if rendering throws, which tells a fault apart from an empty
    // rendering.
    guardModel("replay", [&](ptyModel& m) { r = renderSessionReplay(m); });
    if (r) return std::move(*r);
  }
  std::string snap = ring_.snapshot();
  return renderRawReplay(snap, truncated_);
}

std::string sessionRecorder::replay(uint64_t* through) {
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  if (through) *through = seq_;
  return replayLocked();
}

std::string sessionRecorder::catchUp(uint64_t from, uint64_t* through) {
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  catchUpLocked();
  *through = seq_;
  if (model_) {
    std::optional<ptyModelMark> mark;
    if (from != recordSeqUnknown) {
      // Only an exact match counts. If the oldest mark is 9, a search for 5 lands on 9 and no mark
      // is used.
      auto it = std::lower_bound(marks_.begin(), marks_.end(), from,
                                 [](const auto& e, uint64_t seq) { return e.first < seq; });
      if (it != marks_.end() && it->first == from) mark = it->second;
    }
    std::optional<std::string> r;
    guardModel("replay", [&](ptyModel& m) { r = renderCatchUp(m, mark); });
    if (r && !r->empty()) return std::move(*r);
  }
  std::string snap = ring_.snapshot();
  return renderRawReplay(snap, truncated_);
}

// fn receives the replay while recordMu_ is held, so it must not call back into the recorder.
std::shared_ptr<rawSubscriber> sessionRecorder::subscribeRaw(std::function<void(std::string_view)> fn) {
  auto sub = std::make_shared<rawSubscriber>();
  sub->fn = std::move(fn);
  checkedLock rl(recordMu_);
  std::string r;
  {
    checkedLock ml(modelMu_);
    r = replayLocked();
  }
  rawSubs_.push_back(sub);
  // Delivered under the record lock: the next chunk cannot overtake the replay.
  if (!r.empty() && sub->fn) sub->fn(r);
  return sub;
}

// A chunk recorded before the removal may still reach this subscriber through deliverRaw, whose
// copy keeps it alive.
void sessionRecorder::unsubscribeRaw(const std::shared_ptr<rawSubscriber>& sub) {
  checkedLock rl(recordMu_);
  std::erase(rawSubs_, sub);
}

void sessionRecorder::resize(int cols, int rows) {
  if (!opt_.rendered) return;
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  // Pending output was recorded before this size change, so the model takes it in at the old size.
  catchUpLocked();
  guardModel("resize", [&](ptyModel& m) { m.resize(cols, rows); });
}

bool sessionRecorder::rebuildModelIfDropped(int cols, int rows) {
  if (!opt_.rendered) return false;
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  if (model_ || stopping_) return false;
  seedModelLocked(cols, rows);
  return model_ != nullptr;
}

void sessionRecorder::reseed(int cols, int rows) {
  if (!opt_.rendered) return;
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  if (stopping_) return;
  model_.reset();
  seedModelLocked(cols, rows);
}

bool sessionRecorder::inspectModel(const std::function<void(const ptyModel&)>& fn) {
  checkedLock rl(recordMu_);
  checkedLock ml(modelMu_);
  catchUpLocked();
  if (!model_) return false;
  // Runs with both locks held and outside guardModel: an exception from fn goes to the caller and
  // the model is kept.
  fn(*model_);
  return true;
}

}  // namespace yorbe
