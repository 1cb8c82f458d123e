/*
 * Wraps descriptor system calls so that failures come back as results built from errno, and reads
 * and writes interrupted by a signal are repeated. readFile builds on the owning descriptor and on
 * readSome.
 */
#include "common/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorbe {

void uniqueFd::reset(int fd) {
  // The atomic swap hands each old descriptor to just one caller, so racing resets cannot close it
  // twice.
  int old = fd_.exchange(fd);
  if (old >= 0) ::close(old);
}

result<fdPair> makePipe() {
  int fds[2];
  // Setting close-on-exec in the same call leaves no gap in which another thread's fork and exec
  // could inherit the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  return fdPair{uniqueFd(fds[0]), uniqueFd(fds[1])};
}

status setCloexec(int fd) {
  int fl = ::fcntl(fd, F_GETFD);
  if (fl < 0 || ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0) return std::unexpected(sysError("fcntl", errno));
  return {};
}

status setNonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return std::unexpected(sysError("fcntl", errno));
  int nf = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (nf != fl && ::fcntl(fd, F_SETFL, nf) < 0) return std::unexpected(sysError("fcntl", errno));
  return {};
}

status writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Part of the data may already be written when an error is returned.
      return std::unexpected(sysError("write", errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

result<size_t> readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return std::unexpected(sysError("read", errno));
  }
}

result<std::string> readFile(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  std::string out;
  struct stat st;
  // The size is only a hint for reserving: /proc files report 0 yet have content, so the loop
  // reads until end of input.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto r = readSome(fd.get(), buf, sizeof buf);
    if (!r) return failWrap("read " + path, r.error());
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace yorbe
