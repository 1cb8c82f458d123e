// Playing another local user in tests. The tests run as root, so a forked child can
// drop to a uid and gid that no account uses and act from there: plant files and
// directories, listen on sockets, write where the victim reads.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "common/fd.h"

namespace testsupport {

inline constexpr uid_t strangerUid = 54321;
inline constexpr gid_t strangerGid = 54321;

inline bool canPlayStranger() { return ::geteuid() == 0; }

// Drops this (child) process to the stranger's ids; false on failure.
inline bool becomeStranger() {
  gid_t none[1] = {strangerGid};
  return ::setgroups(1, none) == 0 && ::setresgid(strangerGid, strangerGid, strangerGid) == 0 &&
         ::setresuid(strangerUid, strangerUid, strangerUid) == 0;
}

// Runs fn as the stranger in a forked child and returns its result (0..255), or -1
// when the child could not become the stranger or did not finish in time. Call it
// while the test process has no other threads.
inline int runAsStranger(const std::function<int()>& fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(limit.count()));
    if (!becomeStranger()) ::_exit(250);
    ::_exit(fn() & 0xff);
  }
  if (pid < 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 250) return -1;
  return WEXITSTATUS(st);
}

// A unix socket listener run by the stranger: it accepts every connection and
// counts the bytes it receives, answering nothing. Stop it with received().
class strangerListener {
 public:
  // Makes dir (as the stranger, mode 0777 so the victim can reach it) when it does
  // not exist, and listens on path inside it.
  strangerListener(const std::string& dir, const std::string& path) {
    auto ready = yorbe::makePipe();
    auto stop = yorbe::makePipe();
    auto count = yorbe::makePipe();
    if (!ready || !stop || !count) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);
      stop->write.reset();  // its end of file is the stop signal
      if (!becomeStranger()) ::_exit(1);
      ::umask(0);
      ::mkdir(dir.c_str(), 0777);
      int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
      ::unlink(path.c_str());
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 64) != 0) ::_exit(2);
      (void)!::write(ready->write.get(), "r", 1);
      long long total = 0;
      int conns[64];
      int nconn = 0;
      for (;;) {
        pollfd p[66];
        p[0] = {stop->read.get(), POLLIN, 0};
        p[1] = {l, POLLIN, 0};
        for (int i = 0; i < nconn; ++i) p[2 + i] = {conns[i], POLLIN, 0};
        if (::poll(p, static_cast<nfds_t>(2 + nconn), -1) < 0) continue;
        if (p[0].revents) break;
        if ((p[1].revents & POLLIN) && nconn < 64) {
          int c = ::accept(l, nullptr, nullptr);
          if (c >= 0) conns[nconn++] = c;
        }
        for (int i = 0; i < nconn; ++i) {
          if (!p[2 + i].revents) continue;
          char buf[4096];
          ssize_t n = ::read(conns[i], buf, sizeof buf);
          if (n > 0) total += n;
        }
      }
      (void)!::write(count->write.get(), &total, sizeof total);
      ::_exit(0);
    }
    ready->write.reset();
    count->write.reset();
    stop_ = std::move(stop->write);
    count_ = std::move(count->read);
    char c;
    listening_ = pid_ > 0 && ::read(ready->read.get(), &c, 1) == 1;
  }
  ~strangerListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }
  // Stops the listener; the number of bytes that reached it, or -1.
  long long received() {
    stop_.reset();
    long long total = -1;
    if (::read(count_.get(), &total, sizeof total) != sizeof total) total = -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return total;
  }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  yorbe::uniqueFd stop_, count_;
};

}  // namespace testsupport
