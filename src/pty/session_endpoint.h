// How a session reaches its terminal. The hub keeps attachments, sizes, input
// queues and the record the same way for every session; only the terminal behind
// it differs: a program on a local PTY, or a stream to a session that lives in
// another process behind a backend.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault.h"
#include "common/result.h"
#include "common/task_group.h"
#include "pty/pty_process.h"

namespace yorbe {

// A session key: kind 0 is a shared session named by its id alone; kind 1 is the
// private session of one attachment, made unique by its anonymous id.
enum wsPTYSessionKind : uint8_t { wsPTYSessionPersistent = 0, wsPTYSessionAnonymous = 1 };

struct wsPTYSessionKey {
  uint8_t kind = wsPTYSessionPersistent;
  std::string sessionID;
  uint64_t anonymousID = 0;
  auto operator<=>(const wsPTYSessionKey&) const = default;
  bool operator==(const wsPTYSessionKey&) const = default;
};

// Listing record of the holder (and its wire format).
struct holderSessionInfo {
  std::string SessionID;
  uint8_t Kind = 0;
  uint64_t Anonymous = 0;
  int Pid = 0;
  int Cols = 0;
  int Rows = 0;
  // Output bytes the listing hub has recorded for the session; set in the holder's
  // list reply (for status tools), absent elsewhere.
  std::optional<int64_t> RecordedBytes = std::nullopt;
};

// The error code of a backend's input that sent nothing because the session's
// input is backed up behind a program that does not read: offer the same bytes
// again later (the wait for room is bounded, so the caller can give up in between).
inline constexpr int backendInputBusy = -11;

// Remote sessions live in another process and are reached by stream id.
class ptyBackend {
 public:
  virtual ~ptyBackend() = default;
  struct attachResult {
    int pid = 0, cols = 0, rows = 0;
  };
  // Attaches a stream to the session under the key, creating it unless it exists
  // (or failing, with requireExisting). Output and the exit code of the stream
  // arrive through the callbacks, in order, one call at a time.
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
  // Asks the process behind the backend to hold the stream's output back (on) or to
  // let it flow again (off); it holds for a bounded time at most. A backend that
  // cannot hold ignores it: its output then flows as before.
  virtual void holdOutput(uint32_t /*streamID*/, bool /*on*/) {}
};

// What an endpoint tells its session. Output comes in order, one call at a time;
// exited at most once; finished exactly once, after the last output.
struct sessionEvents {
  std::function<void(std::string_view)> output;
  std::function<void(int)> exited;
  std::function<void()> finished;
};

class sessionEndpoint {
 public:
  virtual ~sessionEndpoint() = default;

  // Starts delivering events; the endpoint's tasks, if any, run in the group.
  virtual void start(taskGroup& tasks, sessionEvents events) = 0;

  // Writes input to the terminal.
  virtual status write(std::string_view data) = 0;
  // Sets the terminal size.
  virtual status resize(int cols, int rows) = 0;
  // Ends the session: its program is killed. The session finishes after this.
  virtual void terminate() = 0;
  // This process lets go of the session: one behind a backend keeps running for
  // the next client of the backend; a local one cannot outlive us and is killed.
  virtual void release() = 0;
  // Hub shutdown: like release, but the backend itself is closed right after, so
  // nothing needs to be said to it per session.
  virtual void abandon() = 0;

  virtual int pid() const = 0;
  // False once the terminal can take no more input or size changes.
  virtual bool usable() const = 0;
  // An unattached session is reaped after the idle delay (the process that holds
  // a backend session decides about it instead).
  virtual bool reapedWhenIdle() const = 0;
  // The size is set again after output following a size change (a local PTY may
  // miss a change made while its program starts up).
  virtual bool reassertsSizeAfterOutput() const = 0;
  // Input and size changes are applied one at a time, in order (a local PTY: a
  // size change waits behind a write the program does not take). A stream to a
  // backend sends them apart, so its input may wait for room without holding up a
  // size change.
  virtual bool inputOrderedWithResize() const { return true; }
  // A client lags behind the output for a moment: hold the program's output back
  // (on) until it has drained (off). Bounded: a hold runs out after outputHoldLimit.
  virtual void holdOutput(bool /*on*/) {}
};

// Runs one task of a session; a fault is logged with its stack and contained.
void runSessionTask(const logFn& log, const char* name, const std::string& sessionID,
                    const std::function<void()>& fn);

// A program on a local PTY. Its tasks read the output ("pumpSession") and wait for
// the program ("waitSessionProcess").
std::unique_ptr<sessionEndpoint> newLocalPTYEndpoint(std::unique_ptr<ptyProcess> process, std::string sessionID,
                                                     logFn log);

// A stream to a session behind a backend. Output and exit come from the backend's
// own tasks through dataSink() and exitSink(), which may be called before start().
class backendStreamEndpoint : public sessionEndpoint {
 public:
  backendStreamEndpoint(std::shared_ptr<ptyBackend> backend, wsPTYSessionKey key, uint32_t streamID, logFn log);
  ~backendStreamEndpoint() override;

  uint32_t streamID() const { return stream_; }
  void setPid(int pid) { pid_ = pid; }
  // Callbacks to hand to the backend.
  std::function<void(std::string_view)> dataSink();
  std::function<void(int)> exitSink();

  void start(taskGroup& tasks, sessionEvents events) override;
  status write(std::string_view data) override;
  status resize(int cols, int rows) override;
  void terminate() override;
  void release() override;
  void abandon() override;
  int pid() const override { return pid_; }
  bool usable() const override;
  bool reapedWhenIdle() const override { return false; }
  bool reassertsSizeAfterOutput() const override { return false; }
  bool inputOrderedWithResize() const override { return false; }
  void holdOutput(bool on) override;

 private:
  struct state;
  void logFailure(const char* op, const status& st);

  std::shared_ptr<ptyBackend> backend_;
  wsPTYSessionKey key_;
  uint32_t stream_;
  int pid_ = 0;
  logFn log_;
  std::shared_ptr<state> st_;
};

}  // namespace yorbe
