/*
 * The held bytes are the `count` bytes from `start`, wrapping at `size`; append moves both and
 * snapshot unrolls them, under one lock.
 */
#include "pty/keeper_ring.h"

#include <algorithm>
#include <cstring>

namespace yorbe {

// A capacity of 0 becomes 1, so the modulo in append has no zero divisor.
keeperRing::keeperRing(size_t capacity)
    : buf(std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1))), size(std::max<size_t>(capacity, 1)) {}

void keeperRing::append(std::string_view p) {
  if (p.empty()) return;
  std::lock_guard lk(mu);
  if (p.size() >= size) {
    std::memcpy(buf.get(), p.data() + (p.size() - size), size);
    start = 0;
    count = size;
    return;
  }
  // With size 8, start 6 and count 1, "abc" puts "a" at index 7 and "bc" at 0.
  size_t end = (start + count) % size;
  size_t first = std::min(p.size(), size - end);
  std::memcpy(buf.get() + end, p.data(), first);
  std::memcpy(buf.get(), p.data() + first, p.size() - first);
  size_t total = count + p.size();
  if (total > size) {
    // Size 8, count 6 and 5 new bytes overwrite 3, so start advances by 3.
    start = (start + (total - size)) % size;
    count = size;
  } else {
    count = total;
  }
}

std::string keeperRing::snapshot() const {
  std::lock_guard lk(mu);
  std::string out;
  out.resize(count);
  size_t first = std::min(count, size - start);
  std::memcpy(out.data(), buf.get() + start, first);
  std::memcpy(out.data() + first, buf.get(), count - first);
  return out;
}

size_t keeperRing::held() const {
  std::lock_guard lk(mu);
  return count;
}

}  // namespace yorbe
