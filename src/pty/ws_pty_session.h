// The session record, private to the hub's units (and the test views of ws_pty_testing.h).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pty/ws_pty.h"

namespace yorbe {

// The size a session is created with, and the holder's resize by key: each
// dimension outside 1..16384 is replaced by 80 columns or 24 rows.
inline void clampSessionSize(int& cols, int& rows) {
  if (cols < 1 || cols > 16384) cols = 80;
  if (rows < 1 || rows > 16384) rows = 24;
}

// What the hub lock guards in a session; reached only through wsPTYHub::locked().
struct wsPTYSessionState {
  std::map<std::string, std::shared_ptr<wsPTYAttachment>> attachments;
  int effectiveCols = 80, effectiveRows = 24;  // the size applied to the terminal
  int lastKnownCols = 80, lastKnownRows = 24;  // the last size computed from attachments
  int resizeConfirms = 0;                      // re-assertions of the size left after output
  int64_t lastDetachedAtUnixMs = 0;
  uint64_t idleTimer = 0;  // 0: no reap pending
  bool closed = false;     // finished or closed: no new attachment or input
  std::vector<std::function<void(int)>> exitSubs;
  bool exited = false;
  int exitCode = 0;
};

struct wsPTYSession {
  wsPTYSession(wsPTYSessionKey k, std::string i, sessionRecorder::options rec, int cols, int rows)
      : id(std::move(i)), key(std::move(k)), recorder(std::move(rec), cols, rows) {
    state_.effectiveCols = state_.lastKnownCols = cols;
    state_.effectiveRows = state_.lastKnownRows = rows;
  }

  const std::string id;
  const wsPTYSessionKey key;
  // The terminal; set once when the session is built.
  std::unique_ptr<sessionEndpoint> endpoint;
  sessionRecorder recorder;
  // Pending input, drained by the session's input task.
  boundedQueue<wsPTYInputChunk> input{wsPTYInputQueueCapacity};
  checkedMutex inputEnqueueMu;  // serialises enqueuers
  // Writes refused in the current episode (from the first refusal until the queue
  // has drained to half): a full queue is logged once per episode, however often
  // clients retry.
  uint64_t inputRefused GUARDED_BY(inputEnqueueMu) = 0;
  // Whether inputRefused is above zero, for the input task to look at without the lock.
  std::atomic<bool> inputRefusing{false};
  checkedMutex ptyWriteMu;      // serialises terminal writes and size changes
  // The clients holding the output back; set once when the session is built.
  std::shared_ptr<wsPTYOutputHolds> holds;
  std::shared_ptr<oneShot> done = std::make_shared<oneShot>();  // fired once when finished

 private:
  friend wsPTYSessionState& wsPTYHub::locked(wsPTYSession& s);
  wsPTYSessionState state_;
};

}  // namespace yorbe
