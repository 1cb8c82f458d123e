/*
 * Opens, accepts on and transfers over Unix stream sockets, turning failed system calls into error
 * values whose text names the operation. Time limits come in two ways: connecting and accepting
 * take a timeout argument, while reads and writes obey whatever limit was last stored in the
 * socket itself. Both ways report kTimeoutCode when time runs out. openConnections stands apart:
 * under a mutex it keeps descriptor numbers it does not own, so that another thread can shut them
 * down.
 */
#include "common/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace yorbe {

namespace {

result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path must be shorter than sun_path: with
  // Linux's 108 bytes, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof a.sun_path) return fail("unix socket path too long: " + path, ENAMETOOLONG);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

error opError(const char* op, const std::string& path, int err) {
  return error(std::string(op) + " unix " + path + ": " + errnoText(err), err);
}

}  // namespace

result<uniqueFd> unixConnect(const std::string& path, millis timeout) {
  auto addr = unixAddr(path);
  if (!addr) return std::unexpected(addr.error());
  // Non-blocking, so that a full backlog shows up as EAGAIN instead of holding connect beyond the
  // timeout.
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(sysError("socket", errno));
  // A local connect completes at once or fails; EAGAIN means the listener's backlog
  // is full and nothing was queued, so try again until the time is up.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(opError("dial", path, errno));
    // The clock is read only after a failed attempt, so a timeout of zero still gets one try.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(error("dial unix " + path + ": i/o timeout", kTimeoutCode));
    ::usleep(2000);
  }
  // Back to blocking mode: the limits of setDeadline act only on blocking calls, and without this
  // a read with no data yet would report a time-out at once.
  if (auto st = setNonblocking(fd.get(), false); !st) return std::unexpected(st.error());
  return fd;
}

result<uniqueFd> unixListen(const std::string& path, int backlog) {
  auto addr = unixAddr(path);
  if (!addr) return std::unexpected(addr.error());
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sysError("socket", errno));
  // bind creates the socket file and fails with EADDRINUSE when the path exists, so a leftover
  // file has to be gone before the call.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(opError("listen", path, errno));
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(opError("listen", path, errno));
  return fd;
}

result<uniqueFd> acceptWithTimeout(int listenFd, millis timeout) {
  pollfd p{listenFd, POLLIN, 0};
  int n;
  do {
    // A negative timeout is raised to zero because poll would take it as "wait forever".
    n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(sysError("accept", errno));
  if (n == 0) return std::unexpected(error("accept: i/o timeout", kTimeoutCode));
  if (p.revents & (POLLNVAL | POLLHUP | POLLERR))
    return std::unexpected(error("accept: use of closed network connection", EBADF));
  int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    // The connection poll announced can be gone by now. That counts as nothing accepted this time,
    // not as a broken listener.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
      return std::unexpected(error("accept: i/o timeout", kTimeoutCode));
    if (errno == EBADF || errno == EINVAL)
      return std::unexpected(error("accept: use of closed network connection", EBADF));
    return std::unexpected(sysError("accept", errno));
  }
  return uniqueFd(c);
}

status setWriteDeadline(int fd, millis timeout) {
  timeval tv{};
  // 1500 ms splits into 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(sysError("set deadline", errno));
  return {};
}

status setDeadline(int fd, millis timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(sysError("set deadline", errno));
  return {};
}

// The text is matched as well, so an error that lost its code but kept the wording still counts.
bool isTimeoutError(const error& e) { return e.code == kTimeoutCode || e.msg.find("i/o timeout") != std::string::npos; }

result<size_t> socketRead(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // On a blocking socket EAGAIN means that SO_RCVTIMEO ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(error("read: i/o timeout", kTimeoutCode));
    return std::unexpected(sysError("read", errno));
  }
}

status socketWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process. send may take only part of the data, and the time limit applies to each send, not
    // to the whole loop.
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(error("write: i/o timeout", kTimeoutCode));
      return std::unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

bool openConnections::add(int fd) {
  checkedLock lk(mu_);
  // Checked under the same lock that shutdownAll holds, so a connection is either in the set when
  // the cut comes or refused here.
  if (closing_) return false;
  fds_.insert(fd);
  return true;
}

void openConnections::forget(int fd) {
  checkedLock lk(mu_);
  fds_.erase(fd);
}

void openConnections::shutdownAll() {
  checkedLock lk(mu_);
  closing_ = true;
  // shutdown wakes blocked readers but leaves the number allocated; closing stays with the
  // descriptor's owner, who still calls forget first.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace yorbe
