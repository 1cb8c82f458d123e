// File descriptors: owned, closed once, close-on-exec from birth.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace yorbe {

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  uniqueFd(uniqueFd&& o) noexcept : fd_(o.fd_.exchange(-1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) reset(o.fd_.exchange(-1));
    return *this;
  }
  ~uniqueFd() { reset(); }

  int get() const { return fd_.load(); }
  bool valid() const { return fd_.load() >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return fd_.exchange(-1); }
  // Closes the held descriptor once, even when several paths race to close it.
  void reset(int fd = -1);

 private:
  std::atomic<int> fd_{-1};
};

struct fdPair {
  uniqueFd read;
  uniqueFd write;
};

result<fdPair> makePipe();
status setCloexec(int fd);
status setNonblocking(int fd, bool on);

// Writes all of data, retrying on EINTR and short writes.
status writeAll(int fd, std::string_view data);
// One read, retrying on EINTR; 0 means end of input.
result<size_t> readSome(int fd, char* buf, size_t n);
// Reads a whole file.
result<std::string> readFile(const std::string& path);

}  // namespace yorbe
