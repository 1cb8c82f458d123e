/*
 * Turns activity samples into accept waits, giving no wait once the idle time is used up, and
 * manages the router's local session hub, treating a null hub as zero sessions.
 */
#include "persistent/router_idle.h"

#include <algorithm>

#include "common/fd.h"
#include "pty/ws_pty.h"

namespace yorbe {

std::optional<std::chrono::milliseconds> routerIdleClock::step(bool active, clock::time_point now) {
  if (active) {
    idleSince_.reset();
    return pollStep_;
  }
  if (!idleSince_) idleSince_ = now;
  auto remaining = idleTimeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(now - *idleSince_);
  if (remaining.count() <= 0) return std::nullopt;
  // With a 10 s timeout and a 1 s step, 9.5 s idle gives 500 ms.
  return std::min(remaining, pollStep_);
}

std::shared_ptr<wsPTYHub> newRouterLocalHub(int errFd) {
  logFn sink = [errFd](std::string_view line) { (void)writeAll(errFd, line); };
  return newWebSocketPTYHub(sink, wsPTYServerConfig{});
}

long long routerHubSessionCount(const std::shared_ptr<wsPTYHub>& hub) { return hub ? hub->activeSessionCount() : 0; }

void closeRouterLocalHub(const std::shared_ptr<wsPTYHub>& hub) {
  if (hub) hub->closeAll();
}

}  // namespace yorbe
