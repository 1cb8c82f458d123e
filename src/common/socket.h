// Unix stream sockets with time limits.
#pragma once

#include <chrono>
#include <string>

#include "common/fd.h"
#include "common/result.h"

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

bool isTimeoutError(const error& e);

// A byte source/sink over a socket whose time-outs read as "i/o timeout".
result<size_t> socketRead(int fd, char* buf, size_t n);
status socketWriteAll(int fd, std::string_view data);

}  // namespace yorbe
