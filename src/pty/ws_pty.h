// "ws" in wsPTYHub and friends: the hub began as the WebSocket PTY endpoint's; it now serves every transport.
//
// The PTY session hub: the single owner of the terminal sessions of one serving
// process. Sessions are addressed by their key. Each is found or created on one path;
// the hub's session source (session_source.h) makes a new session's terminal: a
// program on a local PTY, or a stream to a session behind a backend. Clients see a
// session through attachments with bounded frame queues (a client that lags may hold
// the output back for a bounded time, never longer); its output is recorded for
// replays by the session's recorder. The transports
// are adapters beside the hub: they name sessions and attachments their own way and
// turn the hub's frames into their own messages.
//
// What callers may do is the public part below (tests look further through
// ws_pty_testing.h). The hub owns every thread it starts and joins them when it is
// destroyed; closeAll() ends the sessions first.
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
#include "common/queue.h"
#include "common/result.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "pty/pty_process.h"
#include "pty/session_endpoint.h"
#include "pty/session_source.h"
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
// A client with more than wsPTYHoldBytes of live output queued holds the session's
// output back (its endpoint makes the program wait, within outputHoldLimit) until it
// has drained to wsPTYHoldLowBytes: a client that reads but lags for a moment, as one
// starved of CPU does, gets every byte. Each client may hold for wsPTYHoldCredit at
// a time, earned back at a quarter of the time that passes, so a client that reads
// slower than the program writes slows the program by a quarter at most and is then
// caught up instead.
inline constexpr size_t wsPTYHoldBytes = 1 << 20;
inline constexpr size_t wsPTYHoldLowBytes = 256 << 10;
inline constexpr std::chrono::milliseconds wsPTYHoldCredit{1000};
inline constexpr int wsPTYHoldEarnDivisor = 4;
// The lag age of a client that holds the output back.
inline constexpr std::chrono::milliseconds wsPTYHeldLagAge{1000};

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

// The client connection of an attachment that has one of its own (a WebSocket
// terminal client), implemented by its transport. The hub only ever cuts it: when
// its attachment is replaced or dropped, or when a router lets go of its sessions.
class ptyClientConn {
 public:
  virtual ~ptyClientConn() = default;
  // Closes at once, without a close handshake.
  virtual void closeNow() = 0;
};

// A cancellable scope: fire() cancels.
using ptyContext = std::shared_ptr<oneShot>;

// The clients of a session that hold its output back; the session's endpoint holds
// while at least one does.
class wsPTYOutputHolds {
 public:
  explicit wsPTYOutputHolds(std::function<void(bool)> apply) : apply_(std::move(apply)) {}
  void add() EXCLUDES(mu_) {
    checkedLock lk(mu_);
    if (count_++ == 0) apply_(true);
  }
  void remove() EXCLUDES(mu_) {
    checkedLock lk(mu_);
    if (count_ > 0 && --count_ == 0) apply_(false);
  }

 private:
  checkedMutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
  const std::function<void(bool)> apply_;
};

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

  ~wsPTYAttachment() { releaseHold(); }
  void cancel() {
    releaseHold();
    ctx->fire();
  }
  bool cancelled() const { return ctx->fired(); }
  // Payload bytes queued in `send`.
  size_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
  // Copies the payload and offers it without waiting; a full queue cancels.
  bool enqueue(int messageType, std::string_view payload, uint64_t seqEnd = recordSeqUnknown);
  bool enqueueOwned(int messageType, std::string&& payload, uint64_t seqEnd = recordSeqUnknown);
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
    // While the program waits for this client, output may wait longer for it.
    const bool holding = holding_.load(std::memory_order_relaxed) && stillHolding();
    if (f.live && queuedBytes_.load(std::memory_order_relaxed) > wsPTYLagBytes &&
        std::chrono::steady_clock::now() - f.queuedAt > (holding ? wsPTYHeldLagAge : wsPTYLagAge))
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

  // Holding the session's output back (see wsPTYHoldBytes). Raised on the output
  // path after live output is queued, released by the writer once the queue has
  // drained or the credit is spent, and when the attachment goes or falls behind.
  void maybeHold() EXCLUDES(holdMu_);
  bool stillHolding() EXCLUDES(holdMu_);
  void releaseHold() EXCLUDES(holdMu_);
  void releaseHoldLocked(std::chrono::steady_clock::time_point now) REQUIRES(holdMu_);
  std::atomic<bool> holding_{false};
  checkedMutex holdMu_;
  std::shared_ptr<wsPTYOutputHolds> holds_ GUARDED_BY(holdMu_);  // the session's; set at registration
  std::chrono::steady_clock::time_point holdSince_ GUARDED_BY(holdMu_){};
  std::chrono::steady_clock::time_point creditAt_ GUARDED_BY(holdMu_){};
  std::chrono::steady_clock::duration credit_ GUARDED_BY(holdMu_){wsPTYHoldCredit};
};

struct wsPTYInputChunk {
  std::string attachmentID;
  std::shared_ptr<wsPTYAttachment> attachment;
  std::string payload;
};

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

// One client's attach. The session is named by the key made of kind and id: a
// persistent attachment joins (or starts) the shared session of that id; any other
// gets a new private session of its own, under a key no one else can name.
struct attachRequest {
  std::string sessionID;  // required; the transport trims it
  bool persistent = true;
  std::string attachmentID;  // empty: the hub makes one ("att-N")
  int cols = 80, rows = 24;  // below 1: 80x24; capped at 65535
  std::string command, cwd;  // for a session this attach starts
  std::string clientToken;   // kept with the attachment for its transport
  bool requireExisting = false;
  ptyContext parent;                     // cancelling it cancels the attachment
  std::shared_ptr<ptyClientConn> conn;  // cut when the attachment is replaced or dropped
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

enum class inputOutcome { accepted, notFound, queueFull };

class wsPTYHub : public std::enable_shared_from_this<wsPTYHub> {
 public:
  using sessionPtr = std::shared_ptr<wsPTYSession>;

  wsPTYHub(logFn stderrSink, const wsPTYServerConfig& config);
  // Ends every session (closeAll) and joins every task of the hub.
  ~wsPTYHub();
  wsPTYHub(const wsPTYHub&) = delete;
  wsPTYHub& operator=(const wsPTYHub&) = delete;

  // --- Attachments -----------------------------------------------------------------
  // Finds or starts the session and attaches to it. The ready frame and the replay
  // are queued before any live output; the caller drains the attachment's queue.
  result<attachOutcome> attach(const attachRequest& req) EXCLUDES(mu_);
  // The current attachment of that id to the live session under the key, or null.
  std::shared_ptr<wsPTYAttachment> findAttachment(const wsPTYSessionKey& key, const std::string& attachmentID)
      EXCLUDES(mu_);
  bool detach(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  // Detaches a persistent attachment, else ends its session; cuts its connection.
  void dropAttachment(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  void closeSessionForAttachment(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  // The writer of an attachment took a catch-up marker: queues what brings the
  // client from what it has seen to the session's present state. Nothing happens
  // for an attachment that is no longer current or not behind.
  void catchUp(const std::shared_ptr<wsPTYAttachment>& a) EXCLUDES(mu_);
  // The writer of an attachment refused a frame as too old (wsPTYAttachment::taken):
  // its queue is discarded for a catch-up marker, as when the queue is full.
  void lagging(const std::shared_ptr<wsPTYAttachment>& a, const wsPTYOutgoingFrame& refused) EXCLUDES(mu_);
  inputOutcome writeInput(const std::shared_ptr<wsPTYAttachment>& a, std::string_view bytes) EXCLUDES(mu_);
  // Sizes below 1 are ignored, above 65535 capped.
  void resize(const std::shared_ptr<wsPTYAttachment>& a, int cols, int rows) EXCLUDES(mu_);

  // --- Sessions by key -------------------------------------------------------------
  // The live session under the key, or a new one (made by the source unless
  // requireExisting) with its tasks running. A session this call made that ended at
  // once is still returned, so that its first client can be given its output and
  // its exit. The holder keeps sessions this way for its routers.
  result<sessionPtr> openSession(const wsPTYSessionKey& key, const sessionSpec& spec) EXCLUDES(mu_);
  // The session registered under the key (live or finishing), or null.
  sessionPtr findSession(const wsPTYSessionKey& key) EXCLUDES(mu_);
  // On a session in hand, which may have ended (its record stays readable); a null
  // session has nothing to give.
  // Raw output: first the replay, then every chunk, each byte once.
  std::shared_ptr<rawSubscriber> subscribeRaw(const sessionPtr& s, std::function<void(std::string_view)> fn);
  void unsubscribeRaw(const sessionPtr& s, const std::shared_ptr<rawSubscriber>& sub);
  // fn gets the session's exit code (at once if known; never for a null session).
  void onSessionExit(const sessionPtr& s, std::function<void(int)> fn) EXCLUDES(mu_);
  struct attachInfo {
    int pid = 0, cols = 0, rows = 0;
    bool found = false;
  };
  attachInfo sessionAttachInfo(const sessionPtr& s) EXCLUDES(mu_);
  // The holder's direct input and size: no queue, no attachment.
  status writeInputRaw(const wsPTYSessionKey& key, std::string_view bytes) EXCLUDES(mu_);
  status resizeSessionByKey(const wsPTYSessionKey& key, int cols, int rows) EXCLUDES(mu_);
  // Ends the live persistent session of that id (trimmed).
  bool closeSessionByID(const std::string& sessionID) EXCLUDES(mu_);

  // --- Shutdown ----------------------------------------------------------------------
  // Ends every session and closes the source.
  void closeAll() EXCLUDES(mu_);
  // When the sessions outlive the hub (behind a backend), lets go of every one of
  // them and closes the source; otherwise closeAll.
  void closeRouterSide() EXCLUDES(mu_);
  // Waits until every session task of this hub has ended; false on timeout.
  bool waitTasksIdle(std::chrono::milliseconds timeout);

  // --- Listings and introspection --------------------------------------------------------
  std::vector<ptySessionSnapshot> sessionSnapshots() EXCLUDES(mu_);
  std::vector<holderSessionInfo> holderSessionInfos() EXCLUDES(mu_);
  std::vector<std::string> liveSessionIDs() EXCLUDES(mu_);
  int activeSessionCount() EXCLUDES(mu_);
  int sessionPid(const wsPTYSessionKey& key) EXCLUDES(mu_);
  std::string sessionCwd(const wsPTYSessionKey& key) EXCLUDES(mu_);
  std::string sessionForeground(const wsPTYSessionKey& key) EXCLUDES(mu_);
  // Takes and lets go of the hub lock without waiting; false while someone holds it
  // (the holder's stall watchdog asks this).
  bool hubLockFree() EXCLUDES(mu_);

 private:
  friend struct wsPTYSession;
  friend class wsPTYHubTesting;
  struct keyLock {
    checkedMutex mu;
    int refs = 0;  // holders plus waiters; guarded by createLocksMu_
  };

  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The part of a session that the hub lock guards.
  wsPTYSessionState& locked(wsPTYSession& s) REQUIRES(mu_);
  // Lines of scrollback the terminal model keeps.
  size_t modelScrollbackCap() const;

  // Session start.
  sessionPtr newSessionRecord(const wsPTYSessionKey& key, const std::string& id, int cols, int rows);
  sessionEvents eventsFor(const sessionPtr& s, const sessionEndpoint& ep);
  void startSessionTasks(const sessionPtr& s) EXCLUDES(mu_);
  void startInputTask(const sessionPtr& s);
  void teardownUnstartedSession(const sessionPtr& s) EXCLUDES(mu_);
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
  // The one find-or-create path: the live session under the key, or a new one from
  // the source, registered under it. One key is created once (under its creation
  // lock) while other keys and clients go on. *created: this call made it (it may
  // have ended by now). *pendingStart: its endpoint waits for startSessionTasks.
  result<sessionPtr> findOrCreate(const wsPTYSessionKey& key, sessionSpec spec, bool* created, bool* pendingStart)
      EXCLUDES(mu_);

  // Attachments and output. With firstClient, a session that has already ended
  // still gets the attachment: its ready frame and replay, then its end.
  result<attachOutcome> attachToSession(const sessionPtr& s, const attachRequest& req, int cols, int rows,
                                        bool firstClient, bool* sessionClosed) EXCLUDES(mu_);
  bool attachmentCurrentLocked(const wsPTYAttachment& a, sessionPtr* out = nullptr) REQUIRES(mu_);
  sessionPtr liveSession(const wsPTYSessionKey& key) EXCLUDES(mu_);
  void recordAndBroadcast(const sessionPtr& s, std::string_view chunk) EXCLUDES(mu_);
  // A full queue during fan-out: discards what the attachment has queued and queues
  // the catch-up marker.
  void fallBehind(const std::shared_ptr<wsPTYAttachment>& a, size_t alsoSkipped, const char* why) EXCLUDES(mu_);
  // Queues the catch-up of a lagging attachment; returns its length.
  size_t queueCatchUpLocked(const sessionPtr& s, const std::shared_ptr<wsPTYAttachment>& a) REQUIRES(mu_);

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
  // Logs the end of a session's episode of refused input once its queue has drained
  // to half; takes the session's inputEnqueueMu.
  void endInputRefusal(wsPTYSession& s);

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
  const std::function<int64_t()> nowUnixMs_;
  std::unique_ptr<sessionSource> source_;  // replaced only before the first session (tests)

  checkedMutex createLocksMu_;
  std::map<wsPTYSessionKey, std::shared_ptr<keyLock>> createLocks_ GUARDED_BY(createLocksMu_);

  checkedMutex mu_;
  std::map<wsPTYSessionKey, sessionPtr> sessions_ GUARDED_BY(mu_);
  uint64_t nextAttachmentID_ GUARDED_BY(mu_) = 0;
  uint64_t nextAnonymousID_ GUARDED_BY(mu_) = 0;

  std::unique_ptr<ptyTimerQueue> timers_;
  // Last: destroyed (and so joined) first.
  taskGroup tasks_;
};

std::shared_ptr<wsPTYHub> newWebSocketPTYHub(logFn stderrSink, const wsPTYServerConfig& config);

}  // namespace yorbe
