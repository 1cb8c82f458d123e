#include "persistent/router.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "common/fault.h"
#include "common/strings.h"
#include "common/socket.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "holder/holder_client.h"
#include "pty/ws_pty.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"
#include "persistent/router_idle.h"
#include "rpc/rpc_server.h"

namespace yorbe {

using namespace std::chrono;

namespace {

// Serves one connection without closing its descriptor.
void servePersistentDaemonConn(int fd, const persistentDaemonTokenVerifier& verify,
                               const std::shared_ptr<wsPTYHub>& hub, milliseconds authTimeout, int errFd) {
  runGuarded(
      "router: recovered panic in connection handler",
      [&] {
        deadlineSocketSource src(fd);
        socketSink sink(fd);
        if (authTimeout.count() > 0) {
          src.setDeadline(steady_clock::now() + authTimeout);
          if (!setDeadline(fd, authTimeout)) return;
        }
        bufferedReader reader(src, 65536);
        stdioFrameWriter writer(sink, 4096);
        if (!authenticatePersistentDaemonConn(reader, writer, verify)) return;
        src.clearDeadline();
        if (!setDeadline(fd, milliseconds(0))) return;
        (void)runRPCServerWithReader(reader, writer, hub, false);
      },
      [errFd](std::string_view line) {
        std::string l(line);
        (void)writeAll(errFd, l + "\n");
      });
}

}  // namespace

void handlePersistentDaemonConnWithAuthTimeout(uniqueFd conn, const persistentDaemonTokenVerifier& verify,
                                               const std::shared_ptr<wsPTYHub>& hub, milliseconds authTimeout,
                                               int errFd) {
  servePersistentDaemonConn(conn.get(), verify, hub, authTimeout, errFd);
  conn.reset();
}

status servePersistentDaemonWithVerifierConfig(int listenFd, const persistentDaemonTokenVerifier& verify, int errFd,
                                               const persistentDaemonServeConfig& config) {
  auto wakePipe = makePipe();  // closed to end the acceptor that waits on the listener
  if (!wakePipe) return std::unexpected(wakePipe.error());
  std::shared_ptr<holderBackend> backend = config.backend;
  if (!backend && !trimSpace(config.slot).empty()) {
    auto dialed = dialHolderBackendForSlot(trimSpace(config.slot), errFd);
    if (!dialed) return std::unexpected(dialed.error());
    backend = *dialed;
  }
  std::shared_ptr<wsPTYHub> hub;
  std::jthread holderWatch;
  oneShot::token downToken{};
  bool downListening = false;
  if (backend) {
    wsPTYServerConfig hubCfg;
    hubCfg.Backend = backend;
    hub = newWebSocketPTYHub([errFd](std::string_view line) { (void)writeAll(errFd, line); }, hubCfg);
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
    hub = newRouterLocalHub(errFd);
  }
  std::atomic<long long> openConns{0};
  openConnections conns;
  taskGroup handlers;
  handlers.setFaultLog([errFd](std::string_view line) { (void)writeAll(errFd, "router: " + std::string(line)); });
  routerIdleClock idle(config.idleTimeout, config.pollStep.count() > 0 ? config.pollStep : seconds(1));
  // A connection is accepted by a thread that already waits on the listener, and
  // that thread then serves it; this loop only keeps one such thread waiting and
  // keeps the idle time. So a new client's first bytes are read by a thread that
  // was woken by the connection itself, with no thread to start in between.
  const int wakeFd = wakePipe->read.get();
  (void)setNonblocking(listenFd, true);
  struct acceptState {
    checkedMutex mu;
    checkedCondition changed;
    bool waiting GUARDED_BY(mu) = false;  // an acceptor waits on the listener
    bool closed GUARDED_BY(mu) = false;   // the listener was closed (the holder is gone)
    std::optional<error> failed GUARDED_BY(mu);
  } acc;
  auto acceptor = [&, hub](std::stop_token) {
    auto leave = [&](bool closed, std::optional<error> err) {
      {
        checkedLock lk(acc.mu);
        acc.waiting = false;
        acc.closed = acc.closed || closed;
        if (err && !acc.failed) acc.failed = err;
      }
      acc.changed.notifyAll();
    };
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return leave(false, sysError("accept", errno));
      }
      if (p[1].revents) return leave(false, std::nullopt);  // serving ends
      if (p[0].revents & (POLLNVAL | POLLHUP | POLLERR)) return leave(true, std::nullopt);
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EBADF || errno == EINVAL) return leave(true, std::nullopt);
        return leave(false, sysError("accept", errno));
      }
      uniqueFd conn(c);
      (void)conns.add(c);
      openConns.fetch_add(1);
      leave(false, std::nullopt);  // the loop starts the next acceptor meanwhile
      servePersistentDaemonConn(c, verify, hub, seconds(5), errFd);
      conns.forget(c);
      conn.reset();
      openConns.fetch_sub(1);
      return;
    }
  };
  status result;
  for (;;) {
    milliseconds wait = idle.pollStep();
    if (config.idleTimeout.count() > 0) {
      bool active = openConns.load() > 0 || (!backend && routerHubSessionCount(hub) > 0);
      auto next = idle.step(active, steady_clock::now());
      if (!next) break;  // idle long enough
      wait = *next;
    }
    checkedUniqueLock lk(acc.mu);
    if (acc.closed) break;
    if (acc.failed) {
      result = std::unexpected(*acc.failed);
      break;
    }
    if (!acc.waiting) {
      acc.waiting = handlers.spawn("router connection", acceptor);
      if (!acc.waiting) break;  // shutting down
    }
    auto until = steady_clock::now() + wait;
    while (acc.waiting && !acc.closed && !acc.failed && steady_clock::now() < until) acc.changed.waitUntil(lk, until);
  }
  wakePipe->write.reset();
  // Open connections end with the router: wake their handlers and wait for them, so
  // nothing uses the hub once it is closed.
  conns.shutdownAll();
  handlers.stopAndJoin();
  if (backend) {
    // The watcher goes first, so our own close of the holder connection is not
    // reported as its loss.
    holderWatch.request_stop();
    holderWatch.join();
    if (downListening) backend->down()->unlisten(downToken);
    hub->closeRouterSide();
  } else {
    closeRouterLocalHub(hub);
  }
  return result;
}

status runPersistentDaemonServer(const std::string& slot, int errFd) {
  auto derived = persistentDaemonPathsForSlot(slot);
  if (!derived) return std::unexpected(derived.error());
  auto paths = ensurePersistentDaemonDirectory(*derived);
  if (!paths) return std::unexpected(paths.error());
  auto token = persistentDaemonToken(*paths);
  if (!token) return std::unexpected(token.error());

  auto locked = takeDaemonLock(paths->lockPath, "persistent daemon slot " + quoteString(paths->slot) + " is already running");
  if (!locked) return std::unexpected(locked.error());
  uniqueFd lock = std::move(*locked);
  auto listener = listenDaemonSocket(paths->socketPath);
  if (!listener) return std::unexpected(listener.error());
  signalPersistentDaemonReady();

  auto verify = persistentDaemonFileTokenVerifier(*token, paths->tokenPath);
  persistentDaemonServeConfig cfg;
  cfg.idleTimeout = seconds(300);
  cfg.slot = paths->slot;
  auto st = servePersistentDaemonWithVerifierConfig(listener->get(), verify, errFd, cfg);

  ::unlink(paths->socketPath.c_str());
  listener->reset();
  ::flock(lock.get(), LOCK_UN);
  lock.reset();
  return st;
}

}  // namespace yorbe
