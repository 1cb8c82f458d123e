// The router's life: the slot daemon skeleton serving the RPC service, with a hub
// whose sessions live in the holder, and an exit as soon as the holder is lost.
#include "router/router.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "common/queue.h"
#include "common/socket.h"
#include "common/strings.h"
#include "holder/holder_client.h"
#include "persistent/slot_daemon.h"
#include "pty/ws_pty.h"
#include "rpc/rpc_server.h"

namespace yorbe {

using namespace std::chrono;

namespace {

slotConnHandler rpcOn(const std::shared_ptr<wsPTYHub>& hub) {
  return [hub](int, bufferedReader& reader, stdioFrameWriter& writer) {
    (void)runRPCServerWithReader(reader, writer, hub, false);
  };
}

slotServeConfig routerServeConfig(milliseconds idleTimeout, milliseconds pollStep, milliseconds authTimeout) {
  slotServeConfig cfg;
  cfg.role = "router";
  cfg.idleTimeout = idleTimeout;
  cfg.pollStep = pollStep;
  cfg.authTimeout = authTimeout;
  return cfg;
}

}  // namespace

void handlePersistentDaemonConnWithAuthTimeout(uniqueFd conn, const persistentDaemonTokenVerifier& verify,
                                               const std::shared_ptr<wsPTYHub>& hub, milliseconds authTimeout,
                                               int errFd) {
  serveSlotDaemonConn(conn.get(), verify, routerServeConfig(milliseconds(0), milliseconds(0), authTimeout), errFd,
                      rpcOn(hub));
  conn.reset();
}

status servePersistentDaemonWithVerifierConfig(int listenFd, const persistentDaemonTokenVerifier& verify, int errFd,
                                               const persistentDaemonServeConfig& config) {
  std::shared_ptr<holderBackend> backend = config.backend;
  if (!backend && !trimSpace(config.slot).empty()) {
    auto dialed = dialHolderBackendForSlot(trimSpace(config.slot), errFd);
    if (!dialed) return std::unexpected(dialed.error());
    backend = *dialed;
  }
  logFn hubLog = [errFd](std::string_view line) { (void)writeAll(errFd, line); };
  std::shared_ptr<wsPTYHub> hub;
  std::jthread holderWatch;
  oneShot::token downToken{};
  bool downListening = false;
  if (backend) {
    wsPTYServerConfig hubCfg;
    hubCfg.Backend = backend;
    hub = newWebSocketPTYHub(hubLog, hubCfg);
    // Without its holder the router has nothing to serve: clients are cut so that
    // the next one starts a fresh router and holder.
    auto down = backend->down();
    auto wake = std::make_shared<oneShot>();
    downListening = down->listen([wake] { wake->fire(); }, &downToken);
    holderWatch = std::jthread([down, wake, listenFd, errFd](std::stop_token stop) {
      std::stop_callback onStop(stop, [wake] { wake->fire(); });
      wake->wait();
      if (stop.stop_requested() || !down->fired()) return;
      (void)writeAll(errFd, "router: holder connection lost \u2014 exiting so clients respawn a fresh router+holder\n");
      ::shutdown(listenFd, SHUT_RDWR);
    });
  } else {
    // Without a holder the sessions live in this process, so they keep it alive.
    hub = newWebSocketPTYHub(hubLog, wsPTYServerConfig{});
  }
  slotServeConfig cfg = routerServeConfig(config.idleTimeout, config.pollStep, seconds(5));
  // Busy while a client is connected (and, without a holder, while a session runs here).
  const bool local = !backend;
  cfg.active = [hub, local](long long openConns) { return openConns > 0 || (local && hub->activeSessionCount() > 0); };
  status result = acceptSlotDaemonConns(listenFd, verify, errFd, cfg, rpcOn(hub));
  if (backend) {
    // The watcher goes first, so our own close of the holder connection is not
    // reported as its loss.
    holderWatch.request_stop();
    holderWatch.join();
    if (downListening) backend->down()->unlisten(downToken);
    hub->closeRouterSide();
  } else {
    hub->closeAll();
  }
  return result;
}

status runPersistentDaemonServer(const std::string& slot, int errFd) {
  auto derived = persistentDaemonPathsForSlot(slot);
  if (!derived) return std::unexpected(derived.error());
  auto daemon = slotDaemon::open(*derived, "persistent daemon slot " + quoteString(derived->slot) + " is already running");
  if (!daemon) return std::unexpected(daemon.error());
  // Ready once the socket listens: the holder is reached by the serve step, and the
  // first client's admission waits for that (within its 5 s).
  (*daemon)->signalReady();

  persistentDaemonServeConfig cfg;
  cfg.idleTimeout = seconds(300);
  cfg.slot = (*daemon)->paths().slot;
  auto st = servePersistentDaemonWithVerifierConfig((*daemon)->listenFd(), (*daemon)->verifier(), errFd, cfg);
  (*daemon)->close();
  return st;
}

}  // namespace yorbe
