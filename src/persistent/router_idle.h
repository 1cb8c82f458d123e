// When the router has been without clients long enough to exit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace yorbe {

class wsPTYHub;

class routerIdleClock {
 public:
  using clock = std::chrono::steady_clock;
  routerIdleClock(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds pollStep)
      : idleTimeout_(idleTimeout), pollStep_(pollStep) {}

  // How long the next accept may wait, or nothing when the idle time has run out.
  std::optional<std::chrono::milliseconds> step(bool active, clock::time_point now);
  std::chrono::milliseconds pollStep() const { return pollStep_; }

 private:
  std::chrono::milliseconds idleTimeout_;
  std::chrono::milliseconds pollStep_;
  std::optional<clock::time_point> idleSince_;
};

// The router's own hub when no holder keeps the sessions.
std::shared_ptr<wsPTYHub> newRouterLocalHub(int errFd);
long long routerHubSessionCount(const std::shared_ptr<wsPTYHub>& hub);
void closeRouterLocalHub(const std::shared_ptr<wsPTYHub>& hub);

}  // namespace yorbe
