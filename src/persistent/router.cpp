#include "persistent/router.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fault.h"
#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"
#include "persistent/router_idle.h"
#include "rpc/rpc_server.h"

namespace yorbe {

using namespace std::chrono;

void handlePersistentDaemonConnWithAuthTimeout(uniqueFd conn, const persistentDaemonTokenVerifier& verify,
                                               const std::shared_ptr<wsPTYHub>& hub, milliseconds authTimeout,
                                               int errFd) {
  runGuarded(
      "router: recovered panic in connection handler",
      [&] {
        deadlineSocketSource src(conn.get());
        socketSink sink(conn.get());
        if (authTimeout.count() > 0) {
          src.setDeadline(steady_clock::now() + authTimeout);
          if (!setDeadline(conn.get(), authTimeout)) return;
        }
        bufferedReader reader(src, 65536);
        stdioFrameWriter writer(sink, 4096);
        if (!authenticatePersistentDaemonConn(reader, writer, verify)) return;
        src.clearDeadline();
        if (!setDeadline(conn.get(), milliseconds(0))) return;
        (void)runRPCServerWithReader(reader, writer, hub, false);
      },
      [errFd](std::string_view line) {
        std::string l(line);
        (void)writeAll(errFd, l + "\n");
      });
  conn.reset();
}

status servePersistentDaemonWithVerifierConfig(int listenFd, const persistentDaemonTokenVerifier& verify, int errFd,
                                               const persistentDaemonServeConfig& config) {
  // Without a holder the sessions live in this process, so they keep it alive.
  std::shared_ptr<wsPTYHub> hub = newRouterLocalHub(errFd);
  auto openConns = std::make_shared<std::atomic<long long>>(0);
  routerIdleClock idle(config.idleTimeout, config.pollStep.count() > 0 ? config.pollStep : seconds(1));
  status result;
  for (;;) {
    milliseconds wait = idle.pollStep();
    if (config.idleTimeout.count() > 0) {
      bool active = openConns->load() > 0 || routerHubSessionCount(hub) > 0;
      auto next = idle.step(active, steady_clock::now());
      if (!next) break;  // idle long enough
      wait = *next;
    }
    auto conn = acceptWithTimeout(listenFd, wait);
    if (!conn) {
      if (isTimeoutError(conn.error())) continue;
      if (conn.error().code == EBADF) break;  // listener closed
      result = std::unexpected(conn.error());
      break;
    }
    openConns->fetch_add(1);
    std::thread([c = std::move(*conn), verify, hub, openConns, errFd]() mutable {
      handlePersistentDaemonConnWithAuthTimeout(std::move(c), verify, hub, seconds(5), errFd);
      openConns->fetch_sub(1);
    }).detach();
  }
  closeRouterLocalHub(hub);
  return result;
}

status runPersistentDaemonServer(const std::string& slot, int errFd) {
  auto derived = persistentDaemonPathsForSlot(slot);
  if (!derived) return std::unexpected(derived.error());
  auto paths = ensurePersistentDaemonDirectory(*derived);
  if (!paths) return std::unexpected(paths.error());
  auto token = persistentDaemonToken(*paths);
  if (!token) return std::unexpected(token.error());

  uniqueFd lock(::open(paths->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(error("open " + paths->lockPath + ": " + errnoText(errno), errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("persistent daemon slot " + quoteString(paths->slot) + " is already running");
    return std::unexpected(error("flock " + paths->lockPath + ": " + errnoText(errno), errno));
  }

  ::unlink(paths->socketPath.c_str());
  auto listener = unixListen(paths->socketPath);
  if (!listener) return std::unexpected(listener.error());
  ::chmod(paths->socketPath.c_str(), 0600);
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
