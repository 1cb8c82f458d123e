// Waiting in tests for what another thread or process brings about: a condition
// looked at again and again until it holds or a time limit passes. The fixtures'
// waiting helpers are these with the fixture's own default limit and pace.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace testsupport {

// Calls pred every `every` until it returns true or `limit` has passed, and once more
// at the deadline, so that a step finished during the last sleep still counts.
// Whether pred held.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// Waits until text, which another thread appends to under mu, holds needle. Each look
// searches only what arrived since the previous one (plus a needle's length of
// overlap), in place under the lock, so a long wait on a busy stream neither copies
// the whole buffer again and again nor holds its writer back.
inline bool eventuallyContains(std::mutex& mu, const std::string& text, std::string_view needle,
                               std::chrono::milliseconds limit,
                               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  size_t seen = 0;
  return eventually(
      [&] {
        std::lock_guard lk(mu);
        size_t from = seen >= needle.size() ? seen - needle.size() + 1 : 0;
        seen = text.size();
        return text.find(needle, from) != std::string::npos;
      },
      limit, every);
}

}  // namespace testsupport
