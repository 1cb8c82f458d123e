#include "router/stdio_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/socket.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"

namespace yorbe {

namespace {

// Moves bytes from one descriptor to the other until end of input, or until stopFd
// (when not -1) becomes readable or hung up (the proxy is ending). When either end is
// a pipe the kernel moves the bytes directly (splice). A splice into a pipe holds the
// pipe's lock while it waits for its input, so that the pipe's reader could not even
// take what is already in it: so the copy first waits for input with poll, and the
// splice then only moves what is waiting. Otherwise through a buffer.
std::optional<error> copyBytes(int from, int to, bool toSocket, int stopFd) {
  // True when input is waiting; false when the copy is to stop.
  auto waitInput = [&]() -> result<bool> {
    for (;;) {
      pollfd p[2] = {{from, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, stopFd < 0 ? 1 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("poll", errno));
      }
      if (stopFd >= 0 && p[1].revents) return false;
      return true;
    }
  };
  for (;;) {
    auto ready = waitInput();
    if (!ready) return ready.error();
    if (!*ready) return std::nullopt;
    ssize_t n = ::splice(from, nullptr, to, nullptr, size_t{1} << 20, SPLICE_F_MOVE);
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

// Starts the slot's router (its socket is missing or refuses connections), waits for
// its readiness and connects; authenticated when `authenticate`, else only
// connected and peer-checked. A router that another proxy started meanwhile is as
// good as our own.
result<uniqueFd> startRouterAndConnect(const std::string& token, int errFd, const persistentDaemonPaths& paths,
                                       bool authenticate) {
  ::unlink(paths.socketPath.c_str());
  auto ready = startPersistentDaemonChild({"serve", "--persistent-server", "--slot", paths.slot}, paths.logPath);
  if (!ready) return std::unexpected(ready.error());
  auto waited = waitPersistentDaemonReady(std::move(*ready), paths.logPath);
  auto again = authenticate ? dialPersistentDaemon(paths.socketPath, token) : connectPersistentDaemon(paths.socketPath);
  if (again) return again;
  (void)writeAll(errFd, "persistent daemon log: " + paths.logPath + "\n");
  if (!waited) return std::unexpected(waited.error());
  return std::unexpected(again.error());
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

namespace {

// Copies both ways until the router's side ends, or standard input has ended and
// then the router's side too. Standard input goes to the router on a thread of its
// own; the router's bytes go to standard output on the calling thread. With
// authPending the router's first line is its answer to the "daemon.auth" already
// sent: it is checked (within 5 s) before anything reaches standard output, while
// standard input already flows, so a request that waits in standard input reaches
// the router together with the token rather than one round trip later.
status proxyConn(int inFd, int outFd, int connFd, bool authPending) {
  // Closing the write end of this pipe tells the input copy, still blocked on its
  // input, to stop.
  auto stopPipe = makePipe();
  if (!stopPipe) return std::unexpected(stopPipe.error());
  const int stopFd = stopPipe->read.get();
  checkedMutex mu;
  std::optional<std::optional<error>> inputResult;  // set once the input copy has ended; under mu
  taskGroup copies;
  // On every way out: wake the input copy if it still runs (a read of standard input
  // through the stop pipe, a write to the connection through the shutdown) and wait
  // for it.
  auto finish = [&](status st) {
    ::shutdown(connFd, SHUT_RDWR);
    stopPipe->write.reset();
    copies.stopAndJoin();
    return st;
  };
  if (!copies.spawn("proxy stdin copy", [&](std::stop_token) {
        auto err = copyBytes(inFd, connFd, true, stopFd);
        ::shutdown(connFd, SHUT_WR);
        checkedLock lk(mu);
        inputResult = err;
      }))
    return finish(fail("cannot start the proxy copy thread"));

  std::optional<error> outputErr;
  if (authPending) {
    deadlineSocketSource src(connFd);
    src.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    bufferedReader reader(src, 65536);
    if (auto st = readPersistentDaemonAuthReply(reader); !st) return finish(st);
    // What came after the answer in the same read is the router's first output.
    char buf[65536];
    while (!outputErr && reader.buffered() > 0) {
      auto n = reader.read(buf, sizeof buf);
      if (!n) outputErr = n.error();
      else if (auto st = writeAll(outFd, std::string_view(buf, *n)); !st) outputErr = st.error();
    }
  }
  // Ends only when the router closes or a write fails (or finish shuts the socket down).
  if (!outputErr) outputErr = copyBytes(connFd, outFd, false, -1);
  std::optional<std::optional<error>> input;
  {
    checkedLock lk(mu);
    input = inputResult;
  }
  if (!input) {
    // The router's side ended first: a still-blocked read of standard input does not
    // delay the end.
    if (auto e = persistentProxyCopyError(outputErr)) return finish(std::unexpected(*e));
    return finish({});
  }
  if (auto e = persistentProxyCopyError(*input)) return finish(std::unexpected(*e));
  if (auto e = persistentProxyCopyError(outputErr)) return finish(std::unexpected(*e));
  return finish({});
}

}  // namespace

status proxyPersistentDaemonConn(int inFd, int outFd, int connFd) { return proxyConn(inFd, outFd, connFd, false); }

result<uniqueFd> ensurePersistentDaemonRunning(const std::string& token, int errFd,
                                               const persistentDaemonPaths& paths) {
  auto conn = dialPersistentDaemon(paths.socketPath, token);
  if (conn) return conn;
  if (!shouldRemovePersistentSocketAfterDialError(conn.error())) return std::unexpected(conn.error());
  return startRouterAndConnect(token, errFd, paths, true);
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
  // Whether a router must be started depends only on the connect: an answer to the
  // token is never a reason to replace a router. So the token goes out on the
  // connection that is kept, and its answer is checked by the copy to standard output.
  auto conn = connectPersistentDaemon(ensured->socketPath);
  if (!conn) {
    if (!shouldRemovePersistentSocketAfterDialError(conn.error())) return std::unexpected(conn.error());
    conn = startRouterAndConnect(*token, errFd, *ensured, false);
    if (!conn) return std::unexpected(conn.error());
  }
  if (auto st = sendPersistentDaemonAuth(conn->get(), *token); !st) return st;
  return proxyConn(inFd, outFd, conn->get(), true);
}

}  // namespace yorbe
