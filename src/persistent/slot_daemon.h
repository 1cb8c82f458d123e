// The skeleton that the slot's daemons, router and holder, share: start-up (slot and
// socket directories, token, lock, listening socket, readiness), the "daemon.auth"
// admission of every connection, and the accept loop that keeps the idle time. Each
// daemon adds only what it serves on an admitted connection and what keeps it busy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "common/stream.h"
#include "persistent/slot_paths.h"
#include "rpc/rpc_protocol.h"

namespace yorbe {

// What a slot daemon holds for its life: its paths, token, lock and listening socket.
class slotDaemon {
 public:
  // Makes and checks the slot and socket directories, takes the token (made when
  // missing) and the lock (failing with busyText while another process holds it),
  // then listens on the socket (mode 0600). The lock comes before the socket is
  // replaced, so a second daemon of the slot leaves the running one's socket alone.
  static result<std::unique_ptr<slotDaemon>> open(const persistentDaemonPaths& derived, const std::string& busyText);
  // close()
  ~slotDaemon();
  slotDaemon(const slotDaemon&) = delete;
  slotDaemon& operator=(const slotDaemon&) = delete;

  // With the socket path in the directory in use.
  const persistentDaemonPaths& paths() const { return paths_; }
  const std::string& token() const { return token_; }
  int listenFd() const { return listener_.get(); }
  // Checks a presented token against the token file, read again on every call (the
  // token from the start when the file cannot be read).
  persistentDaemonTokenVerifier verifier() const;
  // Tells the process that started this one that the socket listens.
  void signalReady() const;
  // Removes the socket file, closes the listener and releases the lock; once.
  void close();

 private:
  slotDaemon() = default;

  persistentDaemonPaths paths_;
  std::string token_;
  uniqueFd lock_;
  uniqueFd listener_;
  bool closed_ = false;
};

// Serves one admitted connection. The reader holds whatever the client sent after
// its "daemon.auth" line; the writer is the line writer that answered it.
using slotConnHandler = std::function<void(int fd, bufferedReader& reader, stdioFrameWriter& writer)>;

struct slotServeConfig {
  std::string role;                           // "router", "holder": prefix of its lines and threads
  std::chrono::milliseconds idleTimeout{0};   // <= 0: never exit for idleness
  std::chrono::milliseconds pollStep{0};      // <= 0: 1 s
  std::chrono::milliseconds authTimeout{5000};  // <= 0: no limit
  // Whether the daemon is busy, given its open connections; unset: while it has any.
  std::function<bool(long long openConns)> active;
};

// Admits one connection with the "daemon.auth" exchange (within authTimeout) and
// hands it to handle, under a fault catcher that logs to errFd and keeps the process
// running. Does not close fd.
void serveSlotDaemonConn(int fd, const persistentDaemonTokenVerifier& verify, const slotServeConfig& cfg, int errFd,
                         const slotConnHandler& handle);

// Accepts connections on listenFd and serves each on a thread of its own (the
// thread that accepted it, so a client's first bytes are read without a thread to
// start in between), until the daemon has not been active for idleTimeout or the
// listener is closed or shut down. Open connections are then cut and their threads
// joined before it returns. Errors of accept, other than a closed listener, are
// returned.
status acceptSlotDaemonConns(int listenFd, const persistentDaemonTokenVerifier& verify, int errFd,
                             const slotServeConfig& cfg, const slotConnHandler& handle);

}  // namespace yorbe
