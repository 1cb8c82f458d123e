// A byte ring of fixed capacity that keeps the newest output of a session.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace yorbe {

class keeperRing {
 public:
  // The buffer is allocated at full size up front (its pages are touched as they fill).
  explicit keeperRing(size_t capacity);
  keeperRing(const keeperRing&) = delete;
  keeperRing& operator=(const keeperRing&) = delete;

  // A chunk at least as long as the ring keeps only its last `size` bytes; a shorter
  // one is written after the newest byte, overwriting the oldest on overflow.
  void append(std::string_view p);
  // A copy of the held bytes, oldest first.
  std::string snapshot() const;
  size_t capacity() const { return size; }
  size_t held() const;

  mutable std::mutex mu;
  std::unique_ptr<char[]> buf;
  size_t size;
  size_t start = 0;  // index of the oldest byte
  size_t count = 0;  // bytes held
};

}  // namespace yorbe
