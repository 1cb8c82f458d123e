// The PTY session hub: the single owner of the terminal sessions of one serving
// process. Sessions run on real PTYs (or, with a backend, in another process);
// clients see them through attachments whose bounded frame queues never make the
// output path wait.
//
// Lock order, outermost first: a key lock; a session's inputEnqueueMu or ptyWriteMu;
// the hub lock (mu); a session's recordMu; its modelMu; the ring's own lock. The hub
// lock is never held across PTY I/O, process calls, backend calls or callbacks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "common/fault.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/queue.h"
#include "common/result.h"
#include "common/spawn.h"
#include "pty/keeper_ring.h"

namespace yorbe {

class ptyModel;
class wsPTYHub;
class ptyTimerQueue;

enum wsPTYSessionKind : uint8_t { wsPTYSessionPersistent = 0, wsPTYSessionAnonymous = 1 };

struct wsPTYSessionKey {
  uint8_t kind = wsPTYSessionPersistent;
  std::string sessionID;
  uint64_t anonymousID = 0;
  auto operator<=>(const wsPTYSessionKey&) const = default;
  bool operator==(const wsPTYSessionKey&) const = default;
};

inline constexpr size_t wsPTYFrameQueueCapacity = 256;
inline constexpr size_t wsPTYInputQueueCapacity = 256;
inline constexpr size_t wsPTYInputChunkBytes = 16384;
inline constexpr size_t wsPTYReplayChunkBytes = 49152;
inline constexpr size_t wsPTYReadBytes = 32768;
inline constexpr int wsPTYMessageText = 1;
inline constexpr int wsPTYMessageBinary = 2;

struct wsPTYOutgoingFrame {
  int messageType = wsPTYMessageBinary;
  std::string payload;
  bool live = false;  // live output, which later live output may join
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

struct wsPTYAttachment {
  wsPTYSessionKey sessionKey;
  std::string id;
  std::string clientToken;
  int cols = 80, rows = 24;  // hub lock
  boundedQueue<wsPTYOutgoingFrame> send{wsPTYFrameQueueCapacity};
  ptyContext ctx = std::make_shared<oneShot>();
  std::shared_ptr<ptyClientConn> conn;
  bool persistent = false;
  // Output chunks up to this record sequence number are inside this attachment's
  // replay and are not delivered to it live (hub lock).
  uint64_t replayedThrough = 0;

  void cancel() { ctx->fire(); }
  bool cancelled() const { return ctx->fired(); }
  // Copies the payload and offers it without waiting; a full queue cancels.
  bool enqueue(int messageType, std::string_view payload);
  bool enqueueOwned(int messageType, std::string&& payload);
  bool enqueueJSON(const wsPTYEventFrame& f);
  // Live output: folded into the last queued live frame while that stays within
  // one read's worth of bytes, so a reader that lags briefly behind many small
  // reads holds fewer, fuller frames instead of being dropped.
  bool enqueueLive(std::string_view chunk);
};

struct wsPTYInputChunk {
  std::string attachmentID;
  std::shared_ptr<wsPTYAttachment> attachment;
  std::string payload;
};

struct rawSubscriber {
  std::function<void(std::string_view)> fn;
};

// Listing record of the holder (and its wire format).
struct holderSessionInfo {
  std::string SessionID;
  uint8_t Kind = 0;
  uint64_t Anonymous = 0;
  int Pid = 0;
  int Cols = 0;
  int Rows = 0;
};
json::object holderSessionInfoJSON(const holderSessionInfo& i);

struct wsPTYSession {
  explicit wsPTYSession(size_t ringBytes);
  ~wsPTYSession();

  std::string id;
  wsPTYSessionKey key;
  pid_t cmd = 0;  // the child; 0 for a remote session
  std::string tmpScript;
  uniqueFd ptyFile;  // master, non-blocking; closed when the session is destroyed
  uniqueFd ttyFile;  // slave; the parent closes it once the child runs
  uniqueFd wakeFd;   // eventfd: readable once the PTY files are closed

  std::map<std::string, std::shared_ptr<wsPTYAttachment>> attachments;  // hub
  int effectiveCols = 80, effectiveRows = 24;                            // hub
  int lastKnownCols = 80, lastKnownRows = 24;                            // hub
  int resizeConfirms = 0;                                                // hub
  int64_t lastDetachedAtUnixMs = 0;                                      // hub

  keeperRing scrollbackRing;            // record
  int64_t scrollbackWritten = 0;        // record
  std::unique_ptr<ptyModel> model;      // modelMu
  bool scrollbackTruncated = false;     // record
  uint64_t recordSeq = 0;               // record: chunks recorded so far
  std::atomic<int64_t> scrollbackLen{0};
  std::mutex recordMu;
  // The model is fed beside the output path: recorded bytes wait in modelPending
  // until the model task, or whoever next needs the model, feeds them. modelMu is
  // taken inside recordMu, or alone by the model task while it feeds a batch.
  std::string modelPending;         // record
  bool modelTaskStop = false;       // record
  std::condition_variable modelCv;  // with recordMu: wakes the model task
  std::mutex modelMu;

  boundedQueue<wsPTYInputChunk> input{wsPTYInputQueueCapacity};
  std::mutex inputEnqueueMu;

  std::shared_ptr<oneShot> done = std::make_shared<oneShot>();  // fired once when finished
  uint64_t idleTimer = 0;                                        // hub; 0 = none
  bool closed = false;                                           // hub
  std::mutex ptyWriteMu;
  std::atomic<bool> ttyClosed{false}, ptyClosed{false};
  std::vector<std::shared_ptr<rawSubscriber>> rawSubs;  // record
  std::vector<std::function<void(int)>> exitSubs;       // hub
  bool exited = false;                                  // hub
  int exitCode = 0;                                     // hub
  bool remote = false;
  uint32_t streamID = 0;
  int remotePid = 0;

  int pid() const { return remote ? remotePid : (cmd > 0 ? cmd : 0); }
  // Closes the slave, then hangs up the master (wakes every reader and writer), each once.
  void closePTYFiles();
  bool ptyHungUp() const { return ptyClosed.load(std::memory_order_relaxed); }
};

// Remote sessions live in another process and are reached by stream id.
class ptyBackend {
 public:
  virtual ~ptyBackend() = default;
  struct attachResult {
    int pid = 0, cols = 0, rows = 0;
  };
  virtual result<attachResult> attachOrCreate(const wsPTYSessionKey& key, uint32_t streamID, bool requireExisting,
                                              int cols, int rows, const std::string& command,
                                              const std::string& cwd, std::function<void(std::string_view)> onData,
                                              std::function<void(int)> onExit) = 0;
  virtual status close() = 0;
  virtual status closeSession(const wsPTYSessionKey& key) = 0;
  virtual status detach(uint32_t streamID) = 0;
  virtual status input(uint32_t streamID, std::string_view data) = 0;
  virtual result<std::vector<holderSessionInfo>> list() = 0;
  virtual status resize(const wsPTYSessionKey& key, int cols, int rows) = 0;
};

// Allocates a PTY pair: master, slave.
using ptyOpener = std::function<result<std::pair<uniqueFd, uniqueFd>>()>;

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
  std::shared_ptr<oneShot> done;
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

inline constexpr int writeInputAccepted = 0;
inline constexpr int writeInputNotFound = 1;
inline constexpr int writeInputQueueFull = 2;

class wsPTYHub : public std::enable_shared_from_this<wsPTYHub> {
 public:
  wsPTYHub(logFn stderrSink, const wsPTYServerConfig& config);
  ~wsPTYHub();
  wsPTYHub(const wsPTYHub&) = delete;
  wsPTYHub& operator=(const wsPTYHub&) = delete;

  // Session start.
  result<std::shared_ptr<wsPTYSession>> buildSession(const wsPTYSessionKey& key, const std::string& id, int cols,
                                                     int rows, const std::string& command, const std::string& cwd);
  void startSessionTasks(const std::shared_ptr<wsPTYSession>& s);
  // Builds and starts; the caller holds the hub lock and registers the session.
  result<std::shared_ptr<wsPTYSession>> startSessionLocked(const wsPTYSessionKey& key, const std::string& id,
                                                           int cols, int rows, const std::string& command,
                                                           const std::string& cwd);
  result<int> ensureSession(const wsPTYSessionKey& key, const std::string& id, int cols, int rows,
                            const std::string& command, const std::string& cwd);
  void teardownUnstartedSession(const std::shared_ptr<wsPTYSession>& s);

  // Attachments.
  result<attachOutcome> attachRPC(ptyContext parent, const std::string& sessionID, const std::string& attachmentID,
                                  int cols, int rows, const std::string& command, const std::string& cwd,
                                  const std::string& clientToken, bool requireExisting);
  result<std::shared_ptr<wsPTYAttachment>> attach(ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                                  const std::string& sessionID, const std::string& attachmentID,
                                                  int cols, int rows, bool sessionIDExplicit);
  result<attachOutcome> prepareAttachment(ptyContext parent, std::shared_ptr<ptyClientConn> conn,
                                          const std::string& sessionID, const std::string& attachmentID, int cols,
                                          int rows, bool persistent, const std::string& command,
                                          const std::string& cwd, const std::string& clientToken,
                                          bool requireExisting);
  bool detach(const std::shared_ptr<wsPTYAttachment>& a);
  void dropAttachment(const std::shared_ptr<wsPTYAttachment>& a);
  void closeSessionForAttachment(const std::shared_ptr<wsPTYAttachment>& a);
  std::shared_ptr<wsPTYAttachment> attachmentByID(const std::string& sessionID, const std::string& attachmentID,
                                                  const std::string& clientToken);
  std::shared_ptr<wsPTYSession> sessionForAttachment(const wsPTYSessionKey& key);
  // The WebSocket writer of one attachment (runs on the caller's thread).
  void writeLoop(const std::shared_ptr<wsPTYAttachment>& a, std::shared_ptr<oneShot> done);
  bool writeFrame(const std::shared_ptr<wsPTYAttachment>& a, int messageType, std::string_view payload);

  // Output.
  void recordAndBroadcast(const std::shared_ptr<wsPTYSession>& s, std::string_view chunk);
  std::shared_ptr<rawSubscriber> subscribeRaw(const wsPTYSessionKey& key, std::function<void(std::string_view)> fn);
  void unsubscribeRaw(const wsPTYSessionKey& key, const std::shared_ptr<rawSubscriber>& sub);

  // Sizing.
  void resize(const std::shared_ptr<wsPTYAttachment>& a, int cols, int rows);
  bool resizeByID(const std::string& sessionID, const std::string& attachmentID, const std::string& clientToken,
                  int cols, int rows);
  void resizeSessionByKey(const wsPTYSessionKey& key, int cols, int rows);
  bool applyCurrentPTYSize(const std::shared_ptr<wsPTYSession>& s);

  // Input.
  int writeInput(const std::shared_ptr<wsPTYAttachment>& a, std::string_view bytes);
  int writeInputByID(const std::string& sessionID, const std::string& attachmentID, const std::string& clientToken,
                     std::string_view bytes);
  void writeInputRaw(const wsPTYSessionKey& key, std::string_view bytes);

  // Exit and shutdown.
  void onSessionExit(const wsPTYSessionKey& key, std::function<void(int)> fn);
  bool closeSessionByID(const std::string& sessionID);
  bool detachByID(const std::string& sessionID, const std::string& attachmentID, const std::string& clientToken);
  void closeAll();
  void closeRouterSide();
  // Waits until every session task of this hub has ended; false on timeout.
  bool waitTasksIdle(std::chrono::milliseconds timeout);

  // Listings and introspection.
  std::vector<ptySessionSnapshot> sessionSnapshots();
  std::vector<holderSessionInfo> holderSessionInfos();
  struct attachInfo {
    int pid = 0, cols = 0, rows = 0;
    bool found = false;
  };
  attachInfo sessionAttachInfo(const wsPTYSessionKey& key);
  std::vector<std::string> liveSessionIDs();
  int activeSessionCount();
  int sessionPid(const wsPTYSessionKey& key);
  std::string sessionCwd(const wsPTYSessionKey& key);
  std::string sessionForeground(const wsPTYSessionKey& key);

  bool hasBackend() const { return backend != nullptr; }
  // The session registered under the key (closed or not), for tests and tools.
  std::shared_ptr<wsPTYSession> lookupSession(const wsPTYSessionKey& key);

  // Fields.
  std::mutex mu;
  std::map<wsPTYSessionKey, std::shared_ptr<wsPTYSession>> sessions;
  uint64_t nextAttachmentID = 0;
  uint64_t nextAnonymousID = 0;
  std::string shell;
  logFn stderrSink;
  int64_t scrollbackLimit = 1048576;
  std::chrono::nanoseconds sessionIdleTTL = std::chrono::hours(24);
  bool renderedReplay = true;
  ptyOpener openPTY;
  std::shared_ptr<ptyBackend> backend;
  uint32_t nextStreamID = 0;
  std::function<int64_t()> nowUnixMs;
  struct keyLock {
    std::mutex mu;
    int refs = 0;
  };
  std::mutex createLocksMu;
  std::map<wsPTYSessionKey, std::shared_ptr<keyLock>> createLocks;

  std::shared_ptr<keyLock> acquireKeyLock(const wsPTYSessionKey& key);
  void releaseKeyLock(const wsPTYSessionKey& key, const std::shared_ptr<keyLock>& lock);

  // Internals shared by the hub's units.
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void runGuarded(const char* name, const std::shared_ptr<wsPTYSession>& s, const std::function<void()>& fn);
  // The model helpers below want the session's recordMu and modelMu held, except
  // recordForModelLocked and withSessionModelLocked (recordMu only).
  void guardSessionModel(wsPTYSession& s, const char* op, const std::function<void(ptyModel&)>& fn);
  void initSessionModel(wsPTYSession& s, int cols, int rows);
  void seedSessionModelLocked(wsPTYSession& s);
  void catchUpSessionModelLocked(wsPTYSession& s);
  void recordForModelLocked(wsPTYSession& s, std::string_view chunk);
  void withSessionModelLocked(wsPTYSession& s, const char* op, const std::function<void(ptyModel&)>& fn);
  void appendScrollbackLocked(wsPTYSession& s, std::string_view chunk);
  std::string buildPTYReplay(wsPTYSession& s);
  void closeSessionModel(wsPTYSession& s);
  void feedSessionModel(const std::shared_ptr<wsPTYSession>& s);
  size_t modelScrollbackCap() const;

  bool recomputeSessionSizeLocked(const std::shared_ptr<wsPTYSession>& s);
  void applyPTYSizeWithWriteLock(wsPTYSession& s, int cols, int rows);
  void confirmPTYSizeAfterOutput(const std::shared_ptr<wsPTYSession>& s);
  void scheduleIdleReapLocked(const std::shared_ptr<wsPTYSession>& s);
  void cancelIdleReapLocked(wsPTYSession& s);
  void reapIdleSession(const std::shared_ptr<wsPTYSession>& s);

  void pumpSession(const std::shared_ptr<wsPTYSession>& s);
  void waitSessionProcess(const std::shared_ptr<wsPTYSession>& s);
  void writeInputLoop(const std::shared_ptr<wsPTYSession>& s);
  bool writeInputChunk(const std::shared_ptr<wsPTYSession>& s, const std::string& attachmentID,
                       const std::shared_ptr<wsPTYAttachment>& a, std::string_view payload);
  void finishSession(const std::shared_ptr<wsPTYSession>& s);
  void fireSessionExit(const std::shared_ptr<wsPTYSession>& s, int code);
  bool attachmentCurrentLocked(const wsPTYAttachment& a, std::shared_ptr<wsPTYSession>* out = nullptr);
  void killAndClose(const std::shared_ptr<wsPTYSession>& s);

 private:
  void spawnTask(const char* name, const std::shared_ptr<wsPTYSession>& s,
                 void (wsPTYHub::*task)(const std::shared_ptr<wsPTYSession>&));
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasksRunning = 0;
  std::unique_ptr<ptyTimerQueue> timers;
};

std::shared_ptr<wsPTYHub> newWebSocketPTYHub(logFn stderrSink, const wsPTYServerConfig& config);

// Session start helpers.
std::string resolvePTYShell(const std::string& configured);
struct ptyStartSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};
// Starts the child on a new PTY (new session, the slave as controlling terminal).
// Returns the pid and the master; the parent's slave is closed.
result<std::pair<pid_t, uniqueFd>> startPTYCommand(const ptyStartSpec& spec, int cols, int rows,
                                                   const ptyOpener& openPTY);
result<std::pair<uniqueFd, uniqueFd>> openPlatformPTY();
error newPTYAllocationError(const error& cause);
std::string describeDevPTS();
std::string devptsMountOptions(const std::string& mountinfoPath = "/proc/self/mountinfo");
bool isPermissionDeniedErr(const error& e);
int exitCodeFromWaitErr(const result<waitOutcome>& w);
inline constexpr size_t maxInlineCommandBytes = 122880;

// Constant-time comparison over equal lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);
// A double-quoted string with backslash escapes, for error texts.
std::string quoteForError(std::string_view s);

}  // namespace yorbe
