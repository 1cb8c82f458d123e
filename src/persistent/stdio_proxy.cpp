#include "persistent/stdio_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stop_token>

#include "common/queue.h"
#include "common/socket.h"
#include "common/task_group.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"

namespace yorbe {

namespace {

struct persistentProxyCopyResult {
  std::string stream;
  std::optional<error> err;
};

// Moves bytes from one descriptor to the other until end of input, or until stopFd
// becomes readable or hung up (the proxy is ending). When either end is a pipe the
// kernel moves them directly (splice), exactly as many as are waiting so that nothing
// is held back for more; otherwise through a buffer.
std::optional<error> copyBytes(int from, int to, bool toSocket, int stopFd) {
  // True when input is waiting; false when the copy is to stop.
  auto waitInput = [&]() -> result<bool> {
    for (;;) {
      pollfd p[2] = {{from, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("poll", errno));
      }
      if (p[1].revents) return false;
      return true;
    }
  };
  for (;;) {
    auto ready = waitInput();
    if (!ready) return ready.error();
    if (!*ready) return std::nullopt;
    int waiting = 0;
    if (::ioctl(from, FIONREAD, &waiting) != 0 || waiting <= 0) waiting = 1;  // 1: tells end of input apart
    ssize_t n = ::splice(from, nullptr, to, nullptr, static_cast<size_t>(std::min(waiting, 1 << 20)), SPLICE_F_MOVE);
    if (n > 0) continue;
    if (n == 0) return std::nullopt;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EINVAL) break;  // neither end is a pipe
    return sysError("splice", errno);
  }
  std::string buf(65536, '\0');
  for (;;) {
    auto n = socketRead(from, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    auto st = toSocket ? socketWriteAll(to, std::string_view(buf.data(), *n))
                       : writeAll(to, std::string_view(buf.data(), *n));
    if (!st) return st.error();
    auto ready = waitInput();
    if (!ready) return ready.error();
    if (!*ready) return std::nullopt;
  }
}

}  // namespace

std::optional<error> persistentProxyCopyError(const std::optional<error>& e) {
  if (!e) return std::nullopt;
  if (e->code == EPIPE || e->code == EBADF || e->code == ECONNRESET) return std::nullopt;
  if (e->msg.find("use of closed network connection") != std::string::npos ||
      e->msg.find("file already closed") != std::string::npos || e->msg.find("closed pipe") != std::string::npos)
    return std::nullopt;
  return e;
}

status proxyPersistentDaemonConn(int inFd, int outFd, int connFd) {
  // Closing the write end of this pipe tells a copy still blocked on its input to stop.
  auto stopPipe = makePipe();
  if (!stopPipe) return std::unexpected(stopPipe.error());
  const int stopFd = stopPipe->read.get();
  boundedQueue<persistentProxyCopyResult> results(2);
  taskGroup copies;
  // On every way out: wake whichever copy still runs (a read of the connection or a
  // write to it through the shutdown, a wait for standard input through the stop
  // pipe) and wait for both.
  auto finish = [&](status st) {
    ::shutdown(connFd, SHUT_RDWR);
    stopPipe->write.reset();
    copies.stopAndJoin();
    return st;
  };
  if (!copies.spawn("proxy stdin copy", [&](std::stop_token) {
        auto err = copyBytes(inFd, connFd, true, stopFd);
        ::shutdown(connFd, SHUT_WR);
        results.tryOffer({"stdin", err});
      }))
    return finish(fail("cannot start the proxy copy threads"));
  if (!copies.spawn("proxy stdout copy", [&](std::stop_token) {
        auto err = copyBytes(connFd, outFd, false, stopFd);
        results.tryOffer({"stdout", err});
      }))
    return finish(fail("cannot start the proxy copy threads"));
  persistentProxyCopyResult first, second;
  results.pop(first);
  if (first.stream == "stdout") {
    // A still-blocked read of standard input does not delay the end.
    if (auto e = persistentProxyCopyError(first.err)) return finish(std::unexpected(*e));
    return finish({});
  }
  results.pop(second);
  if (auto e = persistentProxyCopyError(first.err)) return finish(std::unexpected(*e));
  if (auto e = persistentProxyCopyError(second.err)) return finish(std::unexpected(*e));
  return finish({});
}

status ensurePersistentDaemonRunning(const std::string& token, int errFd, const persistentDaemonPaths& paths) {
  auto conn = dialPersistentDaemon(paths.socketPath, token);
  if (conn) return {};
  if (!shouldRemovePersistentSocketAfterDialError(conn.error())) return std::unexpected(conn.error());
  ::unlink(paths.socketPath.c_str());
  auto ready = startPersistentDaemonChild({"serve", "--persistent-server", "--slot", paths.slot}, paths.logPath);
  if (!ready) return std::unexpected(ready.error());
  auto waited = waitPersistentDaemonReady(std::move(*ready), paths.logPath);
  auto again = dialPersistentDaemon(paths.socketPath, token);
  if (again) return {};
  (void)writeAll(errFd, "persistent daemon log: " + paths.logPath + "\n");
  if (!waited) return waited;
  return std::unexpected(again.error());
}

status runPersistentStdioProxy(int inFd, int outFd, int errFd, const std::string& slot, bool noSpawn) {
  auto paths = persistentDaemonPathsForSlot(slot);
  if (!paths) return std::unexpected(paths.error());
  if (noSpawn) {
    // Nothing is created here, but the directories are checked as on the normal path
    // (read-only) and the socket-dir record is honoured: the default socket path is
    // only trusted when its directory is ours. A router that is simply not there is
    // a quiet success; a directory or listener that is not ours is an error.
    auto token = readPersistentDaemonTokenFile(paths->tokenPath);
    if (!token) return {};
    auto socketPath = locatePersistentDaemonSocket(*paths);
    if (!socketPath) {
      if (socketPath.error().code == ENOENT) return {};
      return std::unexpected(socketPath.error());
    }
    auto conn = dialPersistentDaemon(*socketPath, *token);
    if (!conn) {
      if (isDaemonPeerRefused(conn.error())) return std::unexpected(conn.error());
      return {};
    }
    return proxyPersistentDaemonConn(inFd, outFd, conn->get());
  }
  auto ensured = ensurePersistentDaemonDirectory(*paths);
  if (!ensured) return std::unexpected(ensured.error());
  auto token = persistentDaemonToken(*ensured);
  if (!token) return std::unexpected(token.error());
  if (auto st = ensurePersistentDaemonRunning(*token, errFd, *ensured); !st) return st;
  auto conn = dialPersistentDaemon(ensured->socketPath, *token);
  if (!conn) return std::unexpected(conn.error());
  return proxyPersistentDaemonConn(inFd, outFd, conn->get());
}

}  // namespace yorbe
