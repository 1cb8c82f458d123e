#include "persistent/stdio_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "common/queue.h"
#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"

namespace yorbe {

namespace {

struct persistentProxyCopyResult {
  std::string stream;
  std::optional<error> err;
};

// Moves bytes from one descriptor to the other until end of input. When either end is
// a pipe the kernel moves them directly (splice), exactly as many as are waiting so
// that nothing is held back for more; otherwise through a buffer.
std::optional<error> copyBytes(int from, int to, bool toSocket) {
  for (;;) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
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
  auto results = std::make_shared<boundedQueue<persistentProxyCopyResult>>(2);
  // The threads outlive this call when one side stays blocked; they only touch the
  // descriptors, which stay open until the process ends.
  std::thread([results, inFd, connFd] {
    auto err = copyBytes(inFd, connFd, true);
    ::shutdown(connFd, SHUT_WR);
    results->tryOffer({"stdin", err});
  }).detach();
  std::thread([results, outFd, connFd] {
    auto err = copyBytes(connFd, outFd, false);
    results->tryOffer({"stdout", err});
  }).detach();
  persistentProxyCopyResult first, second;
  results->pop(first);
  // Unblock whichever copy is still running; the descriptor itself stays valid.
  struct shutdownOnExit {
    int fd;
    ~shutdownOnExit() { ::shutdown(fd, SHUT_RDWR); }
  } cut{connFd};
  if (first.stream == "stdout") {
    if (auto e = persistentProxyCopyError(first.err)) return std::unexpected(*e);
    return {};
  }
  results->pop(second);
  if (auto e = persistentProxyCopyError(first.err)) return std::unexpected(*e);
  if (auto e = persistentProxyCopyError(second.err)) return std::unexpected(*e);
  return {};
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
    auto st = proxyPersistentDaemonConn(inFd, outFd, conn->get());
    (void)conn->release();  // see below
    return st;
  }
  auto ensured = ensurePersistentDaemonDirectory(*paths);
  if (!ensured) return std::unexpected(ensured.error());
  auto token = persistentDaemonToken(*ensured);
  if (!token) return std::unexpected(token.error());
  if (auto st = ensurePersistentDaemonRunning(*token, errFd, *ensured); !st) return st;
  auto conn = dialPersistentDaemon(ensured->socketPath, *token);
  if (!conn) return std::unexpected(conn.error());
  auto st = proxyPersistentDaemonConn(inFd, outFd, conn->get());
  // The copy threads may still hold the descriptor; the process ends right after.
  (void)conn->release();
  return st;
}

}  // namespace yorbe
