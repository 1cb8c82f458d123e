// The record of one session's output: the raw byte ring, the terminal model fed
// beside the output path by its own task, and the raw subscribers. It builds the
// replays, raw or rendered, that let a late client redraw the screen.
//
// Locks, outermost first: recordMu_ (ring bookkeeping, pending model bytes, the
// subscriber set), then modelMu_ (the model), then the ring's own lock. Everything
// that reads or writes the model holds modelMu_, and whoever needs the model caught
// up holds recordMu_ as well, so no replay can see a model the task is writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "common/thread_annotations.h"
#include "pty/keeper_ring.h"
#include "terminal/pty_model.h"

namespace yorbe {

// A sequence number for "the client's state is not known": a catch-up from it
// redraws everything.
inline constexpr uint64_t recordSeqUnknown = UINT64_MAX;

struct rawSubscriber {
  std::function<void(std::string_view)> fn;
};

class sessionRecorder {
 public:
  struct options {
    std::string sessionID;        // for diagnostics
    size_t ringBytes = 1048576;   // raw bytes kept
    bool rendered = true;         // keep a terminal model for rendered replays
    size_t modelScrollbackLines = 16384;
    logFn log;                    // diagnostics (model faults)
  };
  // With rendered replay the model starts at the size and its task runs.
  sessionRecorder(options o, int cols, int rows);
  // Stops the model task.
  ~sessionRecorder();
  sessionRecorder(const sessionRecorder&) = delete;
  sessionRecorder& operator=(const sessionRecorder&) = delete;

  // One recorded chunk: its sequence number and the raw subscribers that were
  // current when it was recorded (they get it through deliverRaw).
  struct recorded {
    uint64_t seq = 0;
    std::vector<std::shared_ptr<rawSubscriber>> subs;
  };
  // Records one chunk (ring, then model). Calls are expected one at a time, in
  // output order.
  recorded record(std::string_view chunk) EXCLUDES(recordMu_, modelMu_);
  // Hands a recorded chunk to the subscribers taken with it, without locks.
  static void deliverRaw(const recorded& r, std::string_view chunk);

  // The replay of everything recorded so far (rendered from the model when there
  // is one, else the raw ring) and the sequence number of the last chunk it holds.
  std::string replay(uint64_t* through = nullptr) EXCLUDES(recordMu_, modelMu_);
  // What brings a client that has seen the output up to chunk `from` (or
  // recordSeqUnknown) to everything recorded so far, and the sequence number of the
  // last chunk it covers: from the model only what the client lacks when the model
  // still knows where `from` left it, else the whole replay.
  std::string catchUp(uint64_t from, uint64_t* through) EXCLUDES(recordMu_, modelMu_);

  // Adds a subscriber: it first receives the replay of what was recorded up to now,
  // then every later chunk, each byte exactly once.
  std::shared_ptr<rawSubscriber> subscribeRaw(std::function<void(std::string_view)> fn)
      EXCLUDES(recordMu_, modelMu_);
  void unsubscribeRaw(const std::shared_ptr<rawSubscriber>& sub) EXCLUDES(recordMu_);

  // The model follows the terminal size.
  void resize(int cols, int rows) EXCLUDES(recordMu_, modelMu_);
  // Builds the model again from the ring when a fault dropped it; true if rebuilt.
  bool rebuildModelIfDropped(int cols, int rows) EXCLUDES(recordMu_, modelMu_);
  // Starts the model afresh at the size from what the ring holds (output that
  // arrived before the size was known, such as a backend's own replay).
  void reseed(int cols, int rows) EXCLUDES(recordMu_, modelMu_);

  // Ends recording: the model task stops and the model is closed. Idempotent.
  void close() EXCLUDES(recordMu_, modelMu_);

  // Bytes currently in the ring, without locks.
  int64_t heldBytes() const { return held_.load(std::memory_order_relaxed); }
  // Bytes recorded since the session started, without locks.
  int64_t recordedBytes() const { return recorded_.load(std::memory_order_relaxed); }
  // Runs fn on the model once it has caught up with everything recorded; false
  // without a model. For tests and tools.
  bool inspectModel(const std::function<void(const ptyModel&)>& fn) EXCLUDES(recordMu_, modelMu_);

 private:
  void modelTask() EXCLUDES(recordMu_, modelMu_);
  void guardModel(const char* op, const std::function<void(ptyModel&)>& fn) REQUIRES(modelMu_);
  void initModelLocked(int cols, int rows) REQUIRES(modelMu_);
  void seedModelLocked(int cols, int rows) REQUIRES(recordMu_, modelMu_);
  void catchUpLocked() REQUIRES(recordMu_, modelMu_);
  void feedModelLocked(std::string_view chunk, uint64_t seq) REQUIRES(recordMu_);
  // Writes a batch of chunks (ends: offset past each chunk and its sequence number),
  // noting the model's mark after each.
  void writeBatchLocked(std::string_view batch, const std::vector<std::pair<size_t, uint64_t>>& ends)
      REQUIRES(modelMu_);
  void noteMarkLocked(uint64_t seq) REQUIRES(modelMu_);
  std::string replayLocked() REQUIRES(recordMu_, modelMu_);

  const options opt_;
  keeperRing ring_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> recorded_{0};

  checkedMutex recordMu_;
  int64_t written_ GUARDED_BY(recordMu_) = 0;
  bool truncated_ GUARDED_BY(recordMu_) = false;
  uint64_t seq_ GUARDED_BY(recordMu_) = 0;
  // Recorded bytes the model has not taken in yet.
  std::string pending_ GUARDED_BY(recordMu_);
  std::vector<std::pair<size_t, uint64_t>> pendingEnds_ GUARDED_BY(recordMu_);
  bool stopping_ GUARDED_BY(recordMu_) = false;
  checkedCondition pendingCv_;  // with recordMu_: wakes the model task
  std::vector<std::shared_ptr<rawSubscriber>> rawSubs_ GUARDED_BY(recordMu_);

  checkedMutex modelMu_ ACQUIRED_AFTER(recordMu_);
  std::unique_ptr<ptyModel> model_ GUARDED_BY(modelMu_);
  // The model's mark after each of the latest chunks, oldest first.
  std::deque<std::pair<uint64_t, ptyModelMark>> marks_ GUARDED_BY(modelMu_);

  std::jthread modelThread_;
};

}  // namespace yorbe
