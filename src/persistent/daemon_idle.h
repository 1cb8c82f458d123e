// When a slot daemon has been idle long enough to exit: the router counts its open
// connections (and its own sessions), the holder its sessions.
#pragma once

#include <chrono>
#include <optional>

namespace yorbe {

class daemonIdleClock {
 public:
  using clock = std::chrono::steady_clock;
  daemonIdleClock(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds pollStep)
      : idleTimeout_(idleTimeout), pollStep_(pollStep) {}

  // How long the next accept may wait, or nothing when the idle time has run out.
  std::optional<std::chrono::milliseconds> step(bool active, clock::time_point now);
  std::chrono::milliseconds pollStep() const { return pollStep_; }

 private:
  std::chrono::milliseconds idleTimeout_;
  std::chrono::milliseconds pollStep_;
  std::optional<clock::time_point> idleSince_;
};

}  // namespace yorbe
