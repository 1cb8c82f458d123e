// Bounded queues whose producers never wait, and one-shot signals. A consumer can
// wait on a queue, a signal and a deadline at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace yorbe {

// A one-shot event: fire() once, every waiter (and every registered listener) wakes.
class oneShot {
 public:
  using listener = std::function<void()>;
  using token = std::list<listener>::iterator;

  void fire() {
    std::list<listener> ls;
    {
      std::lock_guard lk(mu_);
      if (fired_) return;
      fired_ = true;
      ls.swap(listeners_);
    }
    cv_.notify_all();
    for (auto& l : ls) l();
  }
  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
  }
  // True when fired before the timeout.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return fired_; });
  }
  // Registers fn to run once when fired; runs it at once (returns false) if already fired.
  bool listen(listener fn, token* tok) {
    {
      std::lock_guard lk(mu_);
      if (!fired_) {
        listeners_.push_back(std::move(fn));
        *tok = std::prev(listeners_.end());
        return true;
      }
    }
    fn();
    return false;
  }
  void unlisten(token tok) {
    std::lock_guard lk(mu_);
    if (!fired_) listeners_.erase(tok);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::list<listener> listeners_;
};

enum class popStatus { item, closed, signalled, timeout };

template <typename T>
class boundedQueue {
 public:
  explicit boundedQueue(size_t capacity) : cap_(capacity) {}

  // Non-blocking: false when full or closed.
  bool tryOffer(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Non-blocking like tryOffer, but first lets merge(tail) fold the new item into the
  // last queued one (a merged item takes no extra room); otherwise queues make().
  // False when neither fits.
  template <typename Merge, typename Make>
  bool tryMergeOrOffer(Merge&& merge, Make&& make) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (!q_.empty() && merge(q_.back())) return true;
      if (q_.size() >= cap_) return false;
      q_.push_back(make());
    }
    cv_.notify_one();
    return true;
  }
  // Items already queued stay poppable after close.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits for an item, the close of the queue (once drained), the signal or the timeout.
  popStatus pop(T& out, oneShot* stop = nullptr,
                std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    oneShot::token tok{};
    bool registered = false;
    if (stop) {
      registered = stop->listen(
          [this] {
            { std::lock_guard lk(mu_); }
            cv_.notify_all();
          },
          &tok);
    }
    popStatus st;
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return !q_.empty() || closed_ || (stop && stop->fired()); };
      bool ok = true;
      if (timeout)
        ok = cv_.wait_for(lk, *timeout, ready);
      else
        cv_.wait(lk, ready);
      if (!q_.empty()) {
        out = std::move(q_.front());
        q_.pop_front();
        st = popStatus::item;
      } else if (closed_) {
        st = popStatus::closed;
      } else if (stop && stop->fired()) {
        st = popStatus::signalled;
      } else {
        (void)ok;
        st = popStatus::timeout;
      }
    }
    if (registered) stop->unlisten(tok);
    return st;
  }

  // Removes the queued items that pred picks, oldest first; pred may look at each
  // (and take what it needs from it) once. Returns how many went.
  template <typename Pred>
  size_t removeIf(Pred&& pred) {
    std::lock_guard lk(mu_);
    size_t before = q_.size();
    std::erase_if(q_, pred);
    return before - q_.size();
  }

  // Moves up to max queued items into out without waiting.
  size_t drain(std::deque<T>& out, size_t max = SIZE_MAX) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    while (!q_.empty() && n < max) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace yorbe
