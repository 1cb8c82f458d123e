// Lock annotations that clang's thread-safety analysis checks (-Wthread-safety),
// and a mutex and lock guards that carry them. Other compilers ignore them.
//
// A field marked GUARDED_BY(mu) may only be touched with mu held; a function marked
// REQUIRES(mu) may only be called with mu held; ACQUIRED_AFTER states the lock order.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define YORBE_TSA(x) __attribute__((x))
#else
#define YORBE_TSA(x)
#endif

#define CAPABILITY(x) YORBE_TSA(capability(x))
#define SCOPED_CAPABILITY YORBE_TSA(scoped_lockable)
#define GUARDED_BY(x) YORBE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) YORBE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) YORBE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) YORBE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) YORBE_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) YORBE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) YORBE_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) YORBE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) YORBE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) YORBE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) YORBE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS YORBE_TSA(no_thread_safety_analysis)

namespace yorbe {

// std::mutex with the annotations the analysis needs.
class CAPABILITY("mutex") checkedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY checkedLock {
 public:
  explicit checkedLock(checkedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~checkedLock() RELEASE() { m_.unlock(); }
  checkedLock(const checkedLock&) = delete;
  checkedLock& operator=(const checkedLock&) = delete;

 private:
  checkedMutex& m_;
};

// A lock that can be released and taken again within its scope, and waited on
// with checkedCondition.
class SCOPED_CAPABILITY checkedUniqueLock {
 public:
  explicit checkedUniqueLock(checkedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~checkedUniqueLock() RELEASE() {
    if (held_) m_.unlock();
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }
  checkedUniqueLock(const checkedUniqueLock&) = delete;
  checkedUniqueLock& operator=(const checkedUniqueLock&) = delete;

 private:
  checkedMutex& m_;
  bool held_ = true;
};

// Waits with a checkedUniqueLock held (released while waiting, as usual).
class checkedCondition {
 public:
  template <class Pred>
  void wait(checkedUniqueLock& lk, Pred pred) {
    cv_.wait(lk, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(checkedUniqueLock& lk, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(lk, d, std::move(pred));
  }
  template <class Clock, class Duration>
  void waitUntil(checkedUniqueLock& lk, std::chrono::time_point<Clock, Duration> t) {
    cv_.wait_until(lk, t);
  }
  void wait(checkedUniqueLock& lk) { cv_.wait(lk); }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace yorbe
