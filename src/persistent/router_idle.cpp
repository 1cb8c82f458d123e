#include "persistent/router_idle.h"

#include <algorithm>

namespace yorbe {

std::optional<std::chrono::milliseconds> routerIdleClock::step(bool active, clock::time_point now) {
  if (active) {
    idleSince_.reset();
    return pollStep_;
  }
  if (!idleSince_) idleSince_ = now;
  auto remaining = idleTimeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(now - *idleSince_);
  if (remaining.count() <= 0) return std::nullopt;
  return std::min(remaining, pollStep_);
}

// Terminal sessions join the router once the hub is part of the build.
std::shared_ptr<wsPTYHub> newRouterLocalHub(int) { return nullptr; }
long long routerHubSessionCount(const std::shared_ptr<wsPTYHub>&) { return 0; }
void closeRouterLocalHub(const std::shared_ptr<wsPTYHub>&) {}

}  // namespace yorbe
