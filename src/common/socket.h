// Unix stream sockets with time limits.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace yorbe {

using millis = std::chrono::milliseconds;

// Error codes that mark a time-out and a closed listener.
inline constexpr int kTimeoutCode = ETIMEDOUT;

result<uniqueFd> unixConnect(const std::string& path, millis timeout);
result<uniqueFd> unixListen(const std::string& path, int backlog = 128);
// Waits up to timeout for a connection; a time-out is an error with kTimeoutCode.
result<uniqueFd> acceptWithTimeout(int listenFd, millis timeout);
// Read and write time limits for later calls on fd (0 clears them). Reads and writes
// that run out report "i/o timeout".
status setDeadline(int fd, millis timeout);

// Only the write time limit (0 clears it); reads on fd keep theirs.
status setWriteDeadline(int fd, millis timeout);
bool isTimeoutError(const error& e);

// A byte source/sink over a socket whose time-outs read as "i/o timeout".
result<size_t> socketRead(int fd, char* buf, size_t n);
status socketWriteAll(int fd, std::string_view data);

// The open connections of a server, so that the end of serving can cut them: a
// handler blocked in a read wakes when its socket is shut down. A descriptor is
// forgotten before it is closed, so a reused number is never shut down.
class openConnections {
 public:
  // False once shutdownAll has run: the caller closes the connection itself.
  bool add(int fd) EXCLUDES(mu_);
  void forget(int fd) EXCLUDES(mu_);
  void shutdownAll() EXCLUDES(mu_);

 private:
  checkedMutex mu_;
  std::set<int> fds_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace yorbe
