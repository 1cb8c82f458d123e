// The per-slot router: admits token holders and serves the RPC service to each of
// them on one shared hub, whose sessions live in the slot's holder.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "persistent/slot_paths.h"

namespace yorbe {

class wsPTYHub;
class holderBackend;

struct persistentDaemonServeConfig {
  std::chrono::milliseconds idleTimeout{300000};  // <= 0: never exit for idleness
  std::chrono::milliseconds pollStep{0};          // unset: 1 s
  std::string slot;
  // The holder connection; when absent and the slot is not blank, serving dials one
  // (starting the holder when needed). With neither, the sessions live in this
  // process.
  std::shared_ptr<holderBackend> backend;
};

status runPersistentDaemonServer(const std::string& slot, int errFd);

// The accept loop on a listening socket; returns after the idle time-out or when the
// listener is closed.
status servePersistentDaemonWithVerifierConfig(int listenFd, const persistentDaemonTokenVerifier& verify, int errFd,
                                               const persistentDaemonServeConfig& config);

void handlePersistentDaemonConnWithAuthTimeout(uniqueFd conn, const persistentDaemonTokenVerifier& verify,
                                               const std::shared_ptr<wsPTYHub>& hub,
                                               std::chrono::milliseconds authTimeout, int errFd);

}  // namespace yorbe
