// The per-slot holder: owns the slot's terminal sessions for the routers, so that a
// session outlives its router and a change of executable. Routers reach it over the
// framed protocol after the "daemon.auth" line exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "common/fd.h"
#include "common/queue.h"
#include "common/result.h"
#include "common/stream.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "holder/holder_protocol.h"
#include "persistent/slot_paths.h"
#include "pty/output_hold.h"
#include "pty/ws_pty.h"

namespace yorbe {

// True unless YORBE_HOLDER_NO_KEEPERS is exactly "1".
bool holderUsesKeepers();

class holderServer {
 public:
  // connQueueFrames: frames each connection may have queued (smaller in tests).
  holderServer(std::shared_ptr<wsPTYHub> hub, int errFd, size_t connQueueFrames = holderConnQueueFrames)
      : hub_(std::move(hub)), errFd_(errFd), queueFrames_(connQueueFrames) {}

  // Serves frames on an admitted connection until it ends, reading through the
  // reader that passed the authentication. Does not close fd.
  void serveAuthedConn(int fd, bufferedReader& reader);

  const std::shared_ptr<wsPTYHub>& hub() const { return hub_; }
  int errFd() const { return errFd_; }

 private:
  // One subscription's standing: once its output does not fit the connection's
  // queue, its queued output is dropped and it delivers nothing more; the write loop
  // then replaces the subscription by a new one, which starts with the session's
  // replay.
  struct streamLag {
    std::atomic<bool> behind{false};
    std::atomic<uint64_t> skipped{0};
    // The router's hold on the stream's output (kept when the stream is sent again).
    std::shared_ptr<outputHold> hold = std::make_shared<outputHold>();
  };
  // A stream's input: a bounded queue drained by the stream's own writer, so a
  // program that does not read holds up neither this connection's reader nor any
  // other stream.
  struct streamInput {
    boundedQueue<std::string> queue{static_cast<size_t>(holderInputWindow)};
    std::atomic<bool> stopped{false};
    uint64_t refused = 0;  // frames refused in the current episode (reader only)
    void stop() {
      stopped = true;
      queue.close();
    }
  };
  struct stream {
    uint32_t streamID = 0;
    wsPTYSessionKey key;
    std::string sessionID;
    std::shared_ptr<rawSubscriber> sub;
    std::shared_ptr<wsPTYSession> session;  // the session subscribed to
    std::shared_ptr<streamInput> in;
    std::shared_ptr<streamLag> lag;
  };
  struct conn {
    explicit conn(size_t frames) : out(frames) {}
    holderConn out;
    checkedMutex mu;
    std::map<uint32_t, stream> streams GUARDED_BY(mu);
    taskGroup writers;  // one input writer per stream; joined at teardown
  };

  void readFrames(const std::shared_ptr<conn>& c, bufferedReader& reader);
  void teardownConn(const std::shared_ptr<conn>& c);
  void handleControl(const std::shared_ptr<conn>& c, const holderControl& req);
  void handleCreate(const std::shared_ptr<conn>& c, const holderControl& req);
  void handleAttach(const std::shared_ptr<conn>& c, const holderControl& req);
  void handleDetach(const std::shared_ptr<conn>& c, const holderControl& req);
  void handleHold(const std::shared_ptr<conn>& c, const holderControl& req, bool on);
  void handleInput(const std::shared_ptr<conn>& c, uint32_t streamID, std::string_view bytes);
  // The session's raw output for a stream of the connection.
  std::shared_ptr<rawSubscriber> subscribeStream(const std::shared_ptr<conn>& c, const std::shared_ptr<wsPTYSession>& session,
                                                 uint32_t streamID, const std::string& sessionID,
                                                 const std::shared_ptr<streamLag>& lag);
  void streamFellBehind(const std::shared_ptr<conn>& c, uint32_t streamID, const std::string& sessionID,
                        const std::shared_ptr<streamLag>& lag, size_t refused);
  void resendStream(const std::shared_ptr<conn>& c, uint32_t streamID);
  void inputWriter(const std::weak_ptr<conn>& c, const std::shared_ptr<streamInput>& in, const wsPTYSessionKey& key,
                   uint32_t streamID);
  void logLine(const std::string& line);
  // The session a "create" made or found is kept for the first "attach" of its key:
  // the router sends the two one after the other, and a program may end between
  // them; its output and exit still go to that attach. Unclaimed ones are let go
  // after a while.
  void keepCreated(const wsPTYSessionKey& key, const std::shared_ptr<wsPTYSession>& s) EXCLUDES(createdMu_);
  std::shared_ptr<wsPTYSession> takeCreated(const wsPTYSessionKey& key) EXCLUDES(createdMu_);

  std::shared_ptr<wsPTYHub> hub_;
  int errFd_;
  size_t queueFrames_;
  struct createdSession {
    std::shared_ptr<wsPTYSession> session;
    std::chrono::steady_clock::time_point at;
  };
  checkedMutex createdMu_;
  std::map<wsPTYSessionKey, createdSession> created_ GUARDED_BY(createdMu_);
};

// Authenticates (within authTimeout) and serves one connection; closes it.
void handleHolderConn(uniqueFd connFd, const persistentDaemonTokenVerifier& verify, holderServer& server,
                      std::chrono::milliseconds authTimeout);

// Accepts until the hub has had no session for idleTimeout (or the listener
// closes); open connections are cut and their handlers joined before returning.
// pollStep bounds each accept wait (zero: 1 s).
status acceptHolderConns(int listenFd, const persistentDaemonTokenVerifier& verify, holderServer& server,
                         std::chrono::milliseconds idleTimeout,
                         std::chrono::milliseconds pollStep = std::chrono::milliseconds(0));

// Probes the hub lock every period; after three failures in a row writes one dump of
// every thread's stack per stall.
void holderStallWatchdog(const std::function<bool()>& lockFree, int errFd, std::stop_token stop,
                         std::chrono::milliseconds period = std::chrono::seconds(5));

// The holder's life: `serve --holder --slot S`.
status runHolderServer(const std::string& slot, int errFd);

}  // namespace yorbe
