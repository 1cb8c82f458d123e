// The PTY session hub: the single owner of the terminal sessions of one serving
// process. A session reaches its terminal through an endpoint (a program on a local
// PTY, or a stream to a session behind a backend); clients see it through
// attachments whose bounded frame queues never make the output path wait; its
// output is recorded for replays by the session's recorder.
//
// What callers may do is the public part below. The hub owns every thread it
// starts and joins them when it is destroyed; closeAll() ends the sessions first.
//
// Locks, outermost first (the compiler checks the annotated ones):
//   a key's creation lock (createLocks_)
//   a session's inputEnqueueMu or ptyWriteMu
//   the hub lock mu_: the session map, the counters, and every session's
//     attachments, sizes, idle timer, closed flag and exit bookkeeping
//   a session's recorder locks (see session_recorder.h)
// The hub lock is never held across PTY I/O, process calls, backend calls or
// callbacks; session start-up (which forks) runs without it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault.h"
#include "common/json.h"
#include "common/queue.h"
#include "common/result.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "pty/pty_process.h"
#include "pty/session_endpoint.h"
#include "pty/session_recorder.h"

namespace yorbe {

class ptyModel;
class wsPTYHub;
class ptyTimerQueue;
struct wsPTYSession;
struct wsPTYSessionState;

inline constexpr size_t wsPTYFrameQueueCapacity = 256;
inline constexpr size_t wsPTYInputQueueCapacity = 256;
inline constexpr size_t wsPTYInputChunkBytes = 16384;
inline constexpr size_t wsPTYReplayChunkBytes = 49152;
inline constexpr size_t wsPTYReadBytes = ptyReadChunkBytes;
inline constexpr int wsPTYMessageText = 1;
inline constexpr int wsPTYMessageBinary = 2;
// Never written to a client: tells the attachment's writer that output was skipped
// for it and that it should ask the hub for a catch-up (wsPTYHub::catchUp).
inline constexpr int wsPTYMessageCatchUp = 0;
// A client whose writer takes live output older than this while more than
// wsPTYLagBytes wait behind it is brought to the present by a catch-up instead:
// reading the backlog would take longer than the catch-up.
inline constexpr std::chrono::milliseconds wsPTYLagAge{500};
inline constexpr size_t wsPTYLagBytes = 1 << 20;

struct wsPTYOutgoingFrame {
  int messageType = wsPTYMessageBinary;
  std::string payload;
  bool live = false;  // live output, which later live output may join
  // The recorded chunk up to which a client that has taken this frame has seen the
  // output (recordSeqUnknown inside a replay or catch-up).
  uint64_t seqEnd = recordSeqUnknown;
  // When the oldest output of a live frame was queued.
  std::chrono::steady_clock::time_point queuedAt{};
};

// The JSON control frame sent to clients; empty fields other than type are omitted.
struct wsPTYEventFrame {
  std::string Type;
  std::string SessionID;
  std::string AttachmentID;
  std::string Message;
};
std::string encodeEventFrame(const wsPTYEventFrame& f);
std::optional<wsPTYEventFrame> decodeEventFrame(std::string_view text);

// The client side of a WebSocket attachment, implemented by the WebSocket transport.
class ptyClientConn {
 public:
  virtual ~ptyClientConn() = default;
  // Writes one message within the timeout.
  virtual status writeMessage(int messageType, std::string_view payload, std::chrono::milliseconds timeout) = 0;
  // Normal close with a status and a reason.
  virtual void closeNormal(int code, std::string_view reason) = 0;
  // Closes at once, without a close handshake.
  virtual void closeNow() = 0;
};

// A cancellable scope: fire() cancels.
using ptyContext = std::shared_ptr<oneShot>;

// One client's view of a session. The hub registers it; the client drains `send`.
// A client that falls behind the output is not dropped: what it has queued is
// discarded, a catch-up marker is queued, and its writer then asks the hub for
// what brings its terminal to the session's present state.
struct wsPTYAttachment {
  wsPTYSessionKey sessionKey;
  std::string id;
  std::string clientToken;
  boundedQueue<wsPTYOutgoingFrame> send{wsPTYFrameQueueCapacity};
  ptyContext ctx = std::make_shared<oneShot>();
  std::shared_ptr<ptyClientConn> conn;
  bool persistent = false;

  void cancel() { ctx->fire(); }
  bool cancelled() const { return ctx->fired(); }
  // Copies the payload and offers it without waiting; a full queue cancels.
  bool enqueue(int messageType, std::string_view payload, uint64_t seqEnd = recordSeqUnknown);
  bool enqueueOwned(int messageType, std::string&& payload, uint64_t seqEnd = recordSeqUnknown);
  bool enqueueJSON(const wsPTYEventFrame& f);
  // Live output (recorded chunk seq): folded into the last queued live frame while
  // that stays within one read's worth of bytes, so a reader that lags briefly
  // behind many small reads holds fewer, fuller frames. False when the queue is
  // full; the attachment is not cancelled (the hub catches it up instead).
  bool enqueueLive(std::string_view chunk, uint64_t seq);
  // The writer calls this for every frame it takes from `send` and does what it says.
  enum class take {
    deliver,  // write it to the client
    skip,     // a catch-up already covers it: drop it
    catchUp,  // live output so old, with so much queued behind it, that the client is
              // better caught up (wsPTYHub::lagging) than fed the backlog
  };
  take taken(const wsPTYOutgoingFrame& f) {
    queuedBytes_.fetch_sub(f.payload.size(), std::memory_order_relaxed);
    if (f.messageType == wsPTYMessageCatchUp) return take::deliver;
    // Output fanned out from a snapshot taken before the client fell behind can land
    // after its catch-up, which holds it already.
    if (f.live && f.seqEnd <= caughtUpThrough_.load(std::memory_order_relaxed)) return take::skip;
    if (f.live && queuedBytes_.load(std::memory_order_relaxed) > wsPTYLagBytes &&
        std::chrono::steady_clock::now() - f.queuedAt > wsPTYLagAge)
      return take::catchUp;
    delivered_.store(f.seqEnd, std::memory_order_relaxed);
    return take::deliver;
  }

 private:
  friend class wsPTYHub;
  // Under the hub lock: the requested size, and the record sequence number up to
  // which output is inside this attachment's replay (not delivered live again).
  int cols = 80, rows = 24;
  uint64_t replayedThrough = 0;
  // Under the hub lock: output is being skipped until the writer asks for a catch-up.
  bool lagging = false;
  // The seqEnd of the last frame the writer took.
  std::atomic<uint64_t> delivered_{recordSeqUnknown};
  // Payload bytes in `send`.
  std::atomic<size_t> queuedBytes_{0};
  // The last chunk the latest catch-up covers.
  std::atomic<uint64_t> caughtUpThrough_{0};
};

struct wsPTYInputChunk {
  std::string attachmentID;
  std::shared_ptr<wsPTYAttachment> attachment;
  std::string payload;
};

json::object holderSessionInfoJSON(const holderSessionInfo& i);

struct wsPTYServerConfig {
  std::string ListenAddr;
  std::string PTYAuthLeaseFile;
  std::string RPCAuthLeaseFile;
  std::string Shell;
  std::shared_ptr<wsPTYHub> PTYHub;
  int64_t ScrollbackLimit = 0;
  std::chrono::nanoseconds SessionIdleTTL{0};
  std::shared_ptr<ptyBackend> Backend;
  bool RawReplay = false;
};

struct attachOutcome {
  std::shared_ptr<wsPTYAttachment> attachment;
  ptyContext ctx;
  std::shared_ptr<oneShot> done;  // fired when the session finishes
};

// One listed attachment and one listed session of sessionSnapshots.
struct ptyAttachmentSnapshot {
  std::string attachmentID;
  int cols = 0, rows = 0;
  bool persistent = false;
};
struct ptySessionSnapshot {
  std::string sessionID;
  int attachmentCount = 0;
  std::vector<ptyAttachmentSnapshot> attachments;
  int effectiveCols = 0, effectiveRows = 0, lastKnownCols = 0, lastKnownRows = 0;
  int64_t scrollbackBytes = 0;
  int64_t unattachedForMs = 0;
};
json::object sessionSnapshotJSON(const ptySessionSnapshot& s);

enum class inputOutcome { accepted, notFound, queueFull };

class wsPTYHub : public std::enable_shared_from_this<wsPTYHub> {
 public:
  wsPTYHub(logFn stderrSink, const wsPTYServerConfig& config);
  // Ends every session (closeAll) and joins every task of the hub.
  ~wsPTYHub();
  wsPTYHub(const wsPTYHub&) = delete;
  wsPTYHub& operator=(const wsPTYHub&) = delete;

  // --- Attaching -------------------------------------------------------------------
  // "pty.attach": finds or starts the persistent session and attaches to it.
  result<attachOutcome> attachRPC(ptyContext parent, const std::string& sessionID, const std::string& attachmentID,
                                  int cols, int rows, const std::string& command, const std::string& cwd,
                                  const std::string& clientToken, bool requireExisting) EXCLUDES(mu_);
  // The WebSocket terminal endpoint: attaches and starts the attachment's writer.
  result<std::shared_ptr<wsPTYAttachment>> attach(ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                                  const std::string& sessionID, const std::string& attachmentID,
                                                  int cols, int rows, bool sessionIDExplicit) EXCLUDES(mu_);
  // Both of the above end here: the ready frame and the replay are queued before
  // any live output.
  result<attachOutcome> prepareAttachment(ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                          const std::string& sessionID, const std::string& attachmentID, int cols,
                                          int rows, bool persistent, const std::string& command,
                                          const std::string& cwd, const std::string& clientToken,
                                          bool requireExisting) EXCLUDES(mu_);
  bool detach(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  // The writer of an attachment took a catch-up marker: queues what brings the
  // client from what it has seen to the session's present state. Nothing happens
  // for an attachment that is no longer current or not behind.
  void catchUp(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  // The writer of an attachment refused a frame as too old (wsPTYAttachment::taken):
  // its queue is discarded for a catch-up marker, as when the queue is full.
  void lagging(const std::shared_ptr<wsPTYAttachment>& a, const wsPTYOutgoingFrame& refused) EXCLUDES(mu_);
  // Detaches a persistent attachment, else ends its session; closes its connection.
  void dropAttachment(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  void closeSessionForAttachment(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  std::shared_ptr<wsPTYAttachment> attachmentByID(const std::string& sessionID, const std::string& attachmentID,
                                                  const std::string& clientToken) EXCLUDES(mu_);
  bool detachByID(const std::string& sessionID, const std::string& attachmentID, const std::string& clientToken)
      EXCLUDES(mu_);

  // --- Sessions kept for another process (the holder) ------------------------------
  // The pid of the live session under the key, or of a new one started for it.
  result<int> ensureSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                            const std::string& command, const std::string& cwd) EXCLUDES(mu_);
  // With a backend: the session under the key, attached through a new stream or
  // created by the backend (unless requireExisting). With createdHere set, a
  // session made by this call that ended while the backend attached it is returned
  // (ended) instead of failing, and *createdHere tells whether this call made it.
  result<std::shared_ptr<wsPTYSession>> ensureRemoteSession(const wsPTYSessionKey& key, const std::string& id,
                                                            int cols, int rows, const std::string& command,
                                                            const std::string& cwd, bool requireExisting,
                                                            bool* createdHere = nullptr) EXCLUDES(mu_);
  // The holder's "create": the session under the key, made (locally or behind the
  // backend) when there is none. A session that ends at once is still returned,
  // so that its first client can be given its output and its exit.
  result<std::shared_ptr<wsPTYSession>> createHeldSession(const wsPTYSessionKey& key, const std::string& id,
                                                          int cols, int rows, const std::string& command,
                                                          const std::string& cwd) EXCLUDES(mu_);
  // The session registered under the key (live or finishing), or null.
  std::shared_ptr<wsPTYSession> findSession(const wsPTYSessionKey& key) EXCLUDES(mu_);
  // Raw output of a session: first its replay, then every chunk, each byte once.
  std::shared_ptr<rawSubscriber> subscribeRaw(const wsPTYSessionKey& key, std::function<void(std::string_view)> fn)
      EXCLUDES(mu_);
  void unsubscribeRaw(const wsPTYSessionKey& key, const std::shared_ptr<rawSubscriber>& sub) EXCLUDES(mu_);
  // The same on a session in hand, which may have ended (its record stays readable).
  std::shared_ptr<rawSubscriber> subscribeRaw(const std::shared_ptr<wsPTYSession>& s,
                                              std::function<void(std::string_view)> fn);
  void unsubscribeRaw(const std::shared_ptr<wsPTYSession>& s, const std::shared_ptr<rawSubscriber>& sub);
  status writeInputRaw(const wsPTYSessionKey& key, std::string_view bytes) EXCLUDES(mu_);
  status resizeSessionByKey(const wsPTYSessionKey& key, int cols, int rows) EXCLUDES(mu_);

  // --- Input and size ----------------------------------------------------------------
  inputOutcome writeInput(const std::shared_ptr<wsPTYAttachment>& a, std::string_view bytes) EXCLUDES(mu_);
  inputOutcome writeInputByID(const std::string& sessionID, const std::string& attachmentID,
                              const std::string& clientToken, std::string_view bytes) EXCLUDES(mu_);
  void resize(const std::shared_ptr<wsPTYAttachment>& a, int cols, int rows) EXCLUDES(mu_);
  bool resizeByID(const std::string& sessionID, const std::string& attachmentID, const std::string& clientToken,
                  int cols, int rows) EXCLUDES(mu_);

  // --- Exit and shutdown ---------------------------------------------------------------
  // fn gets the exit code of the session under the key (at once if known).
  void onSessionExit(const wsPTYSessionKey& key, std::function<void(int)> fn) EXCLUDES(mu_);
  void onSessionExit(const std::shared_ptr<wsPTYSession>& s, std::function<void(int)> fn) EXCLUDES(mu_);
  bool closeSessionByID(const std::string& sessionID) EXCLUDES(mu_);
  // Ends every session and closes the backend.
  void closeAll() EXCLUDES(mu_);
  // With a backend, lets go of every session (they live on behind it) and closes
  // the backend; without one, closeAll.
  void closeRouterSide() EXCLUDES(mu_);
  // Waits until every session task of this hub has ended; false on timeout.
  bool waitTasksIdle(std::chrono::milliseconds timeout);

  // --- Listings and introspection --------------------------------------------------------
  std::vector<ptySessionSnapshot> sessionSnapshots() EXCLUDES(mu_);
  std::vector<holderSessionInfo> holderSessionInfos() EXCLUDES(mu_);
  struct attachInfo {
    int pid = 0, cols = 0, rows = 0;
    bool found = false;
  };
  attachInfo sessionAttachInfo(const wsPTYSessionKey& key) EXCLUDES(mu_);
  attachInfo sessionAttachInfo(const std::shared_ptr<wsPTYSession>& s) EXCLUDES(mu_);
  std::vector<std::string> liveSessionIDs() EXCLUDES(mu_);
  int activeSessionCount() EXCLUDES(mu_);
  int sessionPid(const wsPTYSessionKey& key) EXCLUDES(mu_);
  std::string sessionCwd(const wsPTYSessionKey& key) EXCLUDES(mu_);
  std::string sessionForeground(const wsPTYSessionKey& key) EXCLUDES(mu_);
  bool hasBackend() const { return backend_ != nullptr; }
  // Takes and lets go of the hub lock without waiting; false while someone holds it
  // (the holder's stall watchdog asks this).
  bool hubLockFree() EXCLUDES(mu_);
  // Lines of scrollback the terminal model keeps.
  size_t modelScrollbackCap() const;

  // --- For tests and tools: read-only views, and the PTY allocation ---------------------
  struct sessionProbe {
    bool found = false, closed = false, exited = false;
    int exitCode = 0, pid = 0, resizeConfirms = 0;
    size_t inputQueued = 0;
  };
  sessionProbe probeSession(const wsPTYSessionKey& key) EXCLUDES(mu_);
  // Runs fn on the session's model, caught up with all output; false without one.
  bool inspectSessionModel(const wsPTYSessionKey& key, const std::function<void(const ptyModel&)>& fn)
      EXCLUDES(mu_);
  // Takes the chunks waiting in the session's input queue.
  std::vector<wsPTYInputChunk> takeQueuedInput(const wsPTYSessionKey& key) EXCLUDES(mu_);
  void setPTYOpener(ptyOpener open);

 private:
  friend struct wsPTYSession;
  struct keyLock {
    checkedMutex mu;
    int refs = 0;  // holders plus waiters; guarded by createLocksMu_
  };
  using sessionPtr = std::shared_ptr<wsPTYSession>;

  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The part of a session that the hub lock guards.
  wsPTYSessionState& locked(wsPTYSession& s) REQUIRES(mu_);

  // Session start.
  result<sessionPtr> buildSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                                  const std::string& command, const std::string& cwd) EXCLUDES(mu_);
  void startSessionTasks(const sessionPtr& s) EXCLUDES(mu_);
  void teardownUnstartedSession(const sessionPtr& s) EXCLUDES(mu_);
  sessionPtr newSessionRecord(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                              std::unique_ptr<sessionEndpoint> endpoint);
  sessionEvents eventsFor(const sessionPtr& s);
  // The key lock is taken in one call and let go in another (keyLockScope pairs
  // them), which the analysis cannot follow; these two are not checked.
  std::shared_ptr<keyLock> acquireKeyLock(const wsPTYSessionKey& key) NO_THREAD_SAFETY_ANALYSIS;
  void releaseKeyLock(const wsPTYSessionKey& key, const std::shared_ptr<keyLock>& lock) NO_THREAD_SAFETY_ANALYSIS;
  // Holds a key's creation lock for its scope.
  struct keyLockScope {
    keyLockScope(wsPTYHub& h, const wsPTYSessionKey& k) : hub(h), key(k), lock(h.acquireKeyLock(k)) {}
    ~keyLockScope() { hub.releaseKeyLock(key, lock); }
    wsPTYHub& hub;
    const wsPTYSessionKey& key;
    std::shared_ptr<keyLock> lock;
  };
  void startInputTask(const sessionPtr& s);
  // The live session under the key, or a new one registered under it. A new local
  // session's tasks are not running yet (*fresh): the caller attaches first, so a
  // program that ends at once still reaches its first client.
  // *created: the session was made by this call (a remote one may have ended by now).
  result<sessionPtr> findOrStartSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                                        const std::string& command, const std::string& cwd, bool requireExisting,
                                        bool* fresh, bool* created) EXCLUDES(mu_);
  // The live session under the key, or a new local one with its tasks running.
  result<sessionPtr> ensureLocalSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                                        const std::string& command, const std::string& cwd) EXCLUDES(mu_);

  // Attachments and output. With firstClient, a session that has already ended
  // still gets the attachment: its ready frame and replay, then its end.
  result<attachOutcome> attachToSession(const sessionPtr& s, ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                        const std::string& attachmentID, int cols, int rows, bool persistent,
                                        const std::string& clientToken, bool firstClient, bool* sessionClosed)
      EXCLUDES(mu_);
  bool attachmentCurrentLocked(const wsPTYAttachment& a, sessionPtr* out = nullptr) REQUIRES(mu_);
  sessionPtr liveSession(const wsPTYSessionKey& key) EXCLUDES(mu_);
  sessionPtr registeredSession(const wsPTYSessionKey& key) EXCLUDES(mu_);
  void recordAndBroadcast(const sessionPtr& s, std::string_view chunk) EXCLUDES(mu_);
  // A full queue during fan-out: discards what the attachment has queued and queues
  // the catch-up marker.
  void fallBehind(const std::shared_ptr<wsPTYAttachment>& a, size_t alsoSkipped, const char* why) EXCLUDES(mu_);
  // Queues the catch-up of a lagging attachment; returns its length.
  size_t queueCatchUpLocked(const sessionPtr& s, const std::shared_ptr<wsPTYAttachment>& a) REQUIRES(mu_);
  void writeLoop(const std::shared_ptr<wsPTYAttachment>& a, std::shared_ptr<oneShot> done);
  bool writeFrame(const std::shared_ptr<wsPTYAttachment>& a, int messageType, std::string_view payload);

  // Sizing.
  bool recomputeSessionSizeLocked(const sessionPtr& s) REQUIRES(mu_);
  bool applyCurrentPTYSize(const sessionPtr& s) EXCLUDES(mu_);
  void confirmPTYSizeAfterOutput(const sessionPtr& s) EXCLUDES(mu_);
  void scheduleIdleReapLocked(const sessionPtr& s) REQUIRES(mu_);
  void cancelIdleReapLocked(wsPTYSession& s) REQUIRES(mu_);
  void reapIdleSession(const sessionPtr& s) EXCLUDES(mu_);

  // Input.
  void writeInputLoop(const sessionPtr& s);
  bool writeInputChunk(const sessionPtr& s, const wsPTYInputChunk& c) EXCLUDES(mu_);

  // Exit.
  void finishSession(const sessionPtr& s) EXCLUDES(mu_);
  void fireSessionExit(const sessionPtr& s, int code) EXCLUDES(mu_);
  std::vector<sessionPtr> takeAllSessionsLocked() REQUIRES(mu_);

  // Fixed at construction.
  const std::string shell_;
  const logFn stderrSink_;
  const int64_t scrollbackLimit_;
  const std::chrono::nanoseconds sessionIdleTTL_;
  const bool renderedReplay_;
  const std::shared_ptr<ptyBackend> backend_;
  const std::function<int64_t()> nowUnixMs_;
  ptyOpener openPTY_;  // set before the first session

  checkedMutex createLocksMu_;
  std::map<wsPTYSessionKey, std::shared_ptr<keyLock>> createLocks_ GUARDED_BY(createLocksMu_);

  checkedMutex mu_;
  std::map<wsPTYSessionKey, sessionPtr> sessions_ GUARDED_BY(mu_);
  uint64_t nextAttachmentID_ GUARDED_BY(mu_) = 0;
  uint64_t nextAnonymousID_ GUARDED_BY(mu_) = 0;
  uint32_t nextStreamID_ GUARDED_BY(mu_) = 0;

  std::unique_ptr<ptyTimerQueue> timers_;
  // Last: destroyed (and so joined) first.
  taskGroup tasks_;
};

std::shared_ptr<wsPTYHub> newWebSocketPTYHub(logFn stderrSink, const wsPTYServerConfig& config);

// Constant-time comparison over equal lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);
// A double-quoted string with backslash escapes, for error texts.
std::string quoteForError(std::string_view s);

}  // namespace yorbe
