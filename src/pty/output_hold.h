// A switch that a session's output path waits on while a reader of the output asks
// it to hold back: a client that reads, but lags for a moment behind a program that
// writes faster, then gets every byte instead of a catch-up. A hold ends when it is
// released or after its limit, whichever comes first, so a reader that stops
// reading never holds the program back for longer than the limit per hold.
#pragma once

#include <chrono>

#include "common/thread_annotations.h"

namespace yorbe {

// How long one hold may keep a session's output back.
inline constexpr std::chrono::milliseconds outputHoldLimit{1000};

class outputHold {
 public:
  explicit outputHold(std::chrono::milliseconds limit = outputHoldLimit) : limit_(limit) {}

  // Holds (on) or releases (off). A hold that is on already keeps its start.
  void set(bool on) EXCLUDES(mu_) {
    {
      checkedLock lk(mu_);
      if (on == held_) return;
      held_ = on;
      if (on) {
        since_ = std::chrono::steady_clock::now();
        ranOut_ = false;
      }
    }
    if (!on) cv_.notifyAll();
  }

  // Never waits again (the output path is going away).
  void stop() EXCLUDES(mu_) {
    {
      checkedLock lk(mu_);
      stopped_ = true;
    }
    cv_.notifyAll();
  }

  enum class waited { no, released, ranOut };
  // On the output path, between two pieces of output: waits while a hold is on and
  // within its limit. ranOut is reported once per hold.
  waited waitWhileHeld() EXCLUDES(mu_) {
    checkedUniqueLock lk(mu_);
    if (!held_ || ranOut_ || stopped_) return waited::no;
    auto deadline = since_ + limit_;
    while (held_ && !stopped_ && std::chrono::steady_clock::now() < deadline) cv_.waitUntil(lk, deadline);
    if (held_ && !stopped_) {
      ranOut_ = true;
      return waited::ranOut;
    }
    return waited::released;
  }

 private:
  const std::chrono::milliseconds limit_;
  checkedMutex mu_;
  checkedCondition cv_;
  bool held_ GUARDED_BY(mu_) = false;
  bool ranOut_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point since_ GUARDED_BY(mu_){};
};

}  // namespace yorbe
