// The "daemon.auth" exchange that opens every router and holder connection.
#pragma once

#include <chrono>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "common/stream.h"
#include "persistent/slot_paths.h"
#include "rpc/rpc_protocol.h"

namespace yorbe {

// Errors that carry this code are authentication refusals ("persistent daemon
// authentication failed: <detail>").
inline constexpr int kDaemonAuthFailedCode = -4001;
inline constexpr const char* kDaemonAuthFailedText = "persistent daemon authentication failed";
bool isDaemonAuthError(const error& e);
// Errors with this code: the socket's listener runs as another user, so nothing was sent.
inline constexpr int kDaemonPeerRefusedCode = -4002;
bool isDaemonPeerRefused(const error& e);

// Client side: sends the token and reads the reply within timeout (0: no limit).
status authenticatePersistentDaemonClientWithTimeout(int fd, const std::string& token, std::chrono::milliseconds timeout);
// The two halves of it, for a client that sends its first requests before the reply
// is in: the request line, and the check of the reply (the first line the server
// sends; whatever follows it stays in the reader).
status sendPersistentDaemonAuth(int fd, const std::string& token);
status readPersistentDaemonAuthReply(bufferedReader& reader);
// Fails unless the peer of a connected unix socket runs as our own uid.
status verifyPersistentDaemonPeer(int fd, const std::string& socketPath);
// Connects (2 s) and checks that the listener is our own uid; nothing is sent.
result<uniqueFd> connectPersistentDaemon(const std::string& socketPath);
// Connects (2 s), checks that the listener is our own uid, and authenticates (5 s);
// the connection is closed on failure.
result<uniqueFd> dialPersistentDaemon(const std::string& socketPath, const std::string& token);
bool shouldRemovePersistentSocketAfterDialError(const error& e);

// Server side: reads the first frame and answers it; true when the client is admitted.
bool authenticatePersistentDaemonConn(bufferedReader& reader, rpcFrameWriter& writer,
                                      const persistentDaemonTokenVerifier& verify);

// A socket source with an absolute deadline for reads (none by default).
class deadlineSocketSource : public byteSource {
 public:
  explicit deadlineSocketSource(int fd) : fd_(fd) {}
  void setDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  void clearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace yorbe
