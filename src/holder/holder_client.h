// The client end of the holder protocol: requests matched to replies by id, output
// and exit events handed to callbacks on the read thread. Used by the router's
// holder backend, by the holder for each keeper, and by the holder liveness probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/queue.h"
#include "common/result.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "holder/holder_protocol.h"
#include "persistent/slot_paths.h"
#include "pty/session_endpoint.h"

namespace yorbe {

class holderClient {
 public:
  using outputFn = std::function<void(uint32_t streamID, std::string_view bytes)>;
  using exitFn = std::function<void(uint32_t streamID, const std::string& sessionID, int code)>;

  // conn is past any authentication. Time-outs of zero or less mean 10 s per request
  // and 30 s per input write. The read loop starts at once.
  holderClient(uniqueFd conn, outputFn onOutput, exitFn onExit, std::chrono::milliseconds requestTimeout = {},
               std::chrono::milliseconds inputWriteTimeout = {});
  // Closes the connection and waits for the read loop.
  ~holderClient();
  holderClient(const holderClient&) = delete;
  holderClient& operator=(const holderClient&) = delete;

  // One request and its reply. A reply with an error text fails with exactly that
  // text. Called from a callback (on the read thread), the request is sent and
  // not waited for, since only that thread could deliver its reply.
  result<holderControl> request(holderControl c) EXCLUDES(mu_, writeMu_);

  struct attachReply {
    int pid = 0, cols = 0, rows = 0;
  };
  result<attachReply> Attach(const std::string& sessionID, uint8_t kind, uint64_t anon, uint32_t streamID);
  result<holderControl> Create(const std::string& sessionID, uint8_t kind, uint64_t anon, int cols, int rows,
                               const std::string& command, const std::string& cwd);
  status Resize(const std::string& sessionID, uint8_t kind, uint64_t anon, int cols, int rows);
  // Asks the holder to hold the stream's output back (on) or let it flow (off).
  // Nothing waits for the answer: a holder that does not know the op (an older
  // build) answers an error that nobody reads, and its output flows as before.
  status Hold(uint32_t streamID, bool on);
  status Detach(uint32_t streamID);
  status CloseSession(const std::string& sessionID);
  result<std::vector<holderSessionInfo>> List();
  // One input frame. On a stream whose attach reply gave an input window, waits (at
  // most inputWaitStep) until fewer than that many frames are unanswered; still
  // full then, it fails with code backendInputBusy and sends nothing, so the caller can look
  // at its own reasons to stop before it offers the bytes again. Frames of other
  // streams and requests are never held up by a stream that does not drain.
  status Input(uint32_t streamID, std::string_view bytes) EXCLUDES(writeMu_, flowMu_);
  static constexpr std::chrono::milliseconds inputWaitStep{200};
  // Closes the connection; the read loop then ends by itself.
  void Close();

  // Fired when the read loop has ended (every pending request has failed by then).
  oneShot& down() { return *down_; }
  std::shared_ptr<oneShot> downSignal() const { return down_; }

 private:
  struct pendingReply {
    checkedMutex mu;
    checkedCondition cv;
    bool done GUARDED_BY(mu) = false;
    bool failed GUARDED_BY(mu) = false;
    holderControl reply GUARDED_BY(mu);
  };

  // Input flow of one stream: the frames the server may still have queued.
  struct inputFlow {
    int window = 0;
    int unanswered = 0;
    bool ended = false;  // the stream's program ended: input has nowhere to go
  };

  void readLoop();
  void dispatchControl(holderControl c) EXCLUDES(mu_, flowMu_);
  void endInputFlow(uint32_t streamID) EXCLUDES(flowMu_);
  void failAllPending() EXCLUDES(mu_);
  // One whole frame (or several) in one write, under the write lock.
  status writeWhole(std::string_view frame, std::chrono::milliseconds deadline) EXCLUDES(writeMu_);
  // One control frame, written whole without a deadline.
  status writeControl(const holderControl& c) EXCLUDES(writeMu_);

  uniqueFd conn_;
  outputFn onOutput_;
  exitFn onExit_;
  std::chrono::milliseconds requestTimeout_;
  std::chrono::milliseconds inputWriteTimeout_;
  std::atomic<uint64_t> nextID_{0};
  std::shared_ptr<oneShot> down_ = std::make_shared<oneShot>();
  std::atomic<bool> closed_{false};

  checkedMutex writeMu_;
  checkedMutex mu_;
  std::map<uint64_t, std::shared_ptr<pendingReply>> pending_ GUARDED_BY(mu_);

  checkedMutex flowMu_;
  checkedCondition flowCv_;
  std::map<uint32_t, inputFlow> flows_ GUARDED_BY(flowMu_);
  bool readEnded_ GUARDED_BY(flowMu_) = false;

  std::atomic<std::thread::id> readThread_{};
  taskGroup tasks_;
};

// The router's backend: every router session is a stream on one holder connection.
class holderBackend : public ptyBackend {
 public:
  explicit holderBackend(uniqueFd conn);
  ~holderBackend() override;

  result<attachResult> attachOrCreate(const wsPTYSessionKey& key, uint32_t streamID, bool requireExisting, int cols,
                                      int rows, const std::string& command, const std::string& cwd,
                                      std::function<void(std::string_view)> onData,
                                      std::function<void(int)> onExit) override EXCLUDES(mu_);
  status close() override;
  status closeSession(const wsPTYSessionKey& key) override;
  status detach(uint32_t streamID) override EXCLUDES(mu_);
  status input(uint32_t streamID, std::string_view data) override;
  result<std::vector<holderSessionInfo>> list() override;
  status resize(const wsPTYSessionKey& key, int cols, int rows) override;
  void holdOutput(uint32_t streamID, bool on) override;

  // Fired when the holder connection is gone.
  std::shared_ptr<oneShot> down() const { return client_->downSignal(); }

 private:
  struct handler {
    std::function<void(std::string_view)> onData;
    std::function<void(int)> onExit;
  };
  void dispatchOutput(uint32_t streamID, std::string_view bytes) EXCLUDES(mu_);
  void dispatchExit(uint32_t streamID, int code) EXCLUDES(mu_);
  void unregister(uint32_t streamID) EXCLUDES(mu_);

  checkedMutex mu_;
  std::map<uint32_t, std::shared_ptr<handler>> handlers_ GUARDED_BY(mu_);
  std::unique_ptr<holderClient> client_;  // last: its read loop ends before the handlers go
};

// Router side: makes sure a responsive holder listens (starting one when the socket
// is missing, refuses connections, or its holder does not answer).
status ensureHolderRunning(const std::string& token, int errFd, const persistentDaemonPaths& paths);
// Sends one "list" on an authenticated connection (3 s); true when it was answered.
bool holderResponsive(uniqueFd conn);

// Ensures the slot's holder runs and connects to it.
result<std::shared_ptr<holderBackend>> dialHolderBackendForSlot(const std::string& slot, int errFd);

}  // namespace yorbe
