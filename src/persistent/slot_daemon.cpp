// The start-up, admission and accept loop shared by the router and the holder.
#include "persistent/slot_daemon.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "common/fault.h"
#include "common/socket.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_idle.h"
#include "persistent/daemon_start.h"

namespace yorbe {

using namespace std::chrono;

result<std::unique_ptr<slotDaemon>> slotDaemon::open(const persistentDaemonPaths& derived,
                                                     const std::string& busyText) {
  auto paths = ensurePersistentDaemonDirectory(derived);
  if (!paths) return std::unexpected(paths.error());
  auto token = persistentDaemonToken(*paths);
  if (!token) return std::unexpected(token.error());
  auto lock = takeDaemonLock(paths->lockPath, busyText);
  if (!lock) return std::unexpected(lock.error());
  auto listener = listenDaemonSocket(paths->socketPath);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<slotDaemon> d(new slotDaemon());
  d->paths_ = std::move(*paths);
  d->token_ = std::move(*token);
  d->lock_ = std::move(*lock);
  d->listener_ = std::move(*listener);
  return d;
}

slotDaemon::~slotDaemon() { close(); }

persistentDaemonTokenVerifier slotDaemon::verifier() const {
  return persistentDaemonFileTokenVerifier(token_, paths_.tokenPath);
}

void slotDaemon::signalReady() const { signalPersistentDaemonReady(); }

void slotDaemon::close() {
  if (closed_) return;
  closed_ = true;
  ::unlink(paths_.socketPath.c_str());
  listener_.reset();
  ::flock(lock_.get(), LOCK_UN);
  lock_.reset();
}

void serveSlotDaemonConn(int fd, const persistentDaemonTokenVerifier& verify, const slotServeConfig& cfg, int errFd,
                         const slotConnHandler& handle) {
  runGuarded(
      cfg.role + ": recovered panic in connection handler",
      [&] {
        deadlineSocketSource src(fd);
        socketSink sink(fd);
        if (cfg.authTimeout.count() > 0) {
          src.setDeadline(steady_clock::now() + cfg.authTimeout);
          if (!setDeadline(fd, cfg.authTimeout)) return;
        }
        bufferedReader reader(src, 65536);
        stdioFrameWriter writer(sink, 4096);
        if (!authenticatePersistentDaemonConn(reader, writer, verify)) return;
        src.clearDeadline();
        if (!setDeadline(fd, milliseconds(0))) return;
        handle(fd, reader, writer);
      },
      [errFd](std::string_view line) { (void)writeAll(errFd, std::string(line) + "\n"); });
}

status acceptSlotDaemonConns(int listenFd, const persistentDaemonTokenVerifier& verify, int errFd,
                             const slotServeConfig& cfg, const slotConnHandler& handle) {
  auto wakePipe = makePipe();  // closed to end the acceptor that waits on the listener
  if (!wakePipe) return std::unexpected(wakePipe.error());
  std::atomic<long long> openConns{0};
  openConnections conns;
  taskGroup handlers;
  const std::string role = cfg.role;
  handlers.setFaultLog([errFd, role](std::string_view line) { (void)writeAll(errFd, role + ": " + std::string(line)); });
  daemonIdleClock idle(cfg.idleTimeout, cfg.pollStep.count() > 0 ? cfg.pollStep : milliseconds(seconds(1)));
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
    bool closed GUARDED_BY(mu) = false;   // the listener was closed or shut down
    std::optional<error> failed GUARDED_BY(mu);
  } acc;
  auto acceptor = [&](std::stop_token) {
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
      // Serving is ending: the connection is closed here, not left to a handler
      // that nothing would cut.
      if (!conns.add(c)) return leave(false, std::nullopt);
      openConns.fetch_add(1);
      leave(false, std::nullopt);  // the loop starts the next acceptor meanwhile
      serveSlotDaemonConn(c, verify, cfg, errFd, handle);
      conns.forget(c);
      conn.reset();
      openConns.fetch_sub(1);
      return;
    }
  };
  status result;
  for (;;) {
    milliseconds wait = idle.pollStep();
    if (cfg.idleTimeout.count() > 0) {
      const long long open = openConns.load();
      bool active = cfg.active ? cfg.active(open) : open > 0;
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
      acc.waiting = handlers.spawn(role + " connection", acceptor);
      if (!acc.waiting) break;  // shutting down
    }
    auto until = steady_clock::now() + wait;
    while (acc.waiting && !acc.closed && !acc.failed && steady_clock::now() < until) acc.changed.waitUntil(lk, until);
  }
  wakePipe->write.reset();
  // Open connections end with serving: wake their handlers and wait for them, so
  // nothing uses what they serve once the caller closes it.
  conns.shutdownAll();
  handlers.stopAndJoin();
  return result;
}

}  // namespace yorbe
