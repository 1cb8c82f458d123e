// The idle countdown of a slot daemon's accept loop.
#include "persistent/daemon_idle.h"

#include <algorithm>

namespace yorbe {

std::optional<std::chrono::milliseconds> daemonIdleClock::step(bool active, clock::time_point now) {
  if (active) {
    idleSince_.reset();
    return pollStep_;
  }
  if (!idleSince_) idleSince_ = now;
  auto remaining = idleTimeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(now - *idleSince_);
  if (remaining.count() <= 0) return std::nullopt;
  return std::min(remaining, pollStep_);
}

}  // namespace yorbe
