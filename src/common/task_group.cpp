#include "common/task_group.h"

#include <dirent.h>

#include <list>
#include <system_error>
#include <utility>

namespace yorbe {

namespace {
// The group whose task runs on this thread, if any.
thread_local const void* currentGroup = nullptr;
}  // namespace

struct taskGroup::state {
  struct entry {
    std::jthread thread;
    bool finished = false;
  };
  checkedMutex mu;
  checkedCondition changed;  // a task returned or a closer finished joining
  // The source of the running tasks' tokens. Stop is requested outside mu so that
  // stop callbacks may call back into the group.
  std::stop_source stop GUARDED_BY(mu);
  std::list<entry> tasks GUARDED_BY(mu);
  size_t running GUARDED_BY(mu) = 0;
  size_t joining GUARDED_BY(mu) = 0;  // closers still joining the threads they took
  bool closing GUARDED_BY(mu) = false;
  logFn faultLog GUARDED_BY(mu) = logToStderr;

  // Joins threads taken out of the list; the caller's own thread, if among them, goes
  // to the reaper instead.
  static void joinTaken(std::list<entry>& taken) {
    auto self = std::this_thread::get_id();
    for (auto& e : taken) {
      if (e.thread.get_id() == self)
        adoptOrphanThread(std::move(e.thread));
      else if (e.thread.joinable())
        e.thread.join();
    }
    taken.clear();
  }

  // Threads that have returned are joined here, so a long-lived group does not
  // collect finished threads. They no longer need mu, so joining under it is quick.
  void reapFinishedLocked() REQUIRES(mu) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
};

taskGroup::taskGroup() : st_(std::make_shared<state>()) {}

taskGroup::~taskGroup() { stopAndJoin(); }

void taskGroup::setFaultLog(logFn log) {
  checkedLock lk(st_->mu);
  st_->faultLog = log ? std::move(log) : logFn(logToStderr);
}

bool taskGroup::spawn(std::string name, task fn) {
  checkedLock lk(st_->mu);
  if (st_->closing) return false;
  st_->reapFinishedLocked();
  auto& e = st_->tasks.emplace_back();
  auto* entryPtr = &e;
  auto token = st_->stop.get_token();
  logFn log = st_->faultLog;
  try {
    e.thread = std::jthread([st = st_, entryPtr, name = std::move(name), token, log = std::move(log),
                             fn = std::move(fn)]() mutable {
      currentGroup = st.get();
      runGuarded("fault in " + name, [&] { fn(token); }, log);
      fn = nullptr;  // whatever the task captured is released before it counts as done
      {
        checkedLock lk(st->mu);
        for (auto& t : st->tasks)
          if (&t == entryPtr) t.finished = true;
        --st->running;
      }
      st->changed.notifyAll();
    });
  } catch (const std::system_error&) {
    st_->tasks.pop_back();
    return false;
  }
  ++st_->running;
  return true;
}

void taskGroup::requestStop() {
  std::stop_source s;
  {
    checkedLock lk(st_->mu);
    s = st_->stop;
  }
  s.request_stop();
}

// Takes the running tasks out of the group, stops and joins them. Closing keeps the
// group's stop source (later spawns are refused anyway); otherwise a fresh one serves
// the tasks started afterwards.
void taskGroup::stopAndJoinTaken(bool close) {
  std::list<state::entry> taken;
  std::stop_source s;
  {
    checkedLock lk(st_->mu);
    if (close) st_->closing = true;
    taken.swap(st_->tasks);
    s = close ? st_->stop : std::exchange(st_->stop, std::stop_source());
    ++st_->joining;
  }
  s.request_stop();
  state::joinTaken(taken);
  {
    checkedLock lk(st_->mu);
    --st_->joining;
  }
  st_->changed.notifyAll();
}

void taskGroup::stopAndJoinCurrent() { stopAndJoinTaken(false); }

void taskGroup::stopAndJoin() {
  const bool fromTask = currentGroup == st_.get();
  stopAndJoinTaken(true);
  if (fromTask) return;
  // Another closer may still be joining threads it took, or a task that closed the
  // group from inside may still be finishing: wait for all of them.
  checkedUniqueLock lk(st_->mu);
  while (st_->running != 0 || st_->joining != 0) st_->changed.wait(lk);
}

size_t taskGroup::running() {
  checkedLock lk(st_->mu);
  return st_->running;
}

bool taskGroup::waitIdle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  checkedUniqueLock lk(st_->mu);
  while (st_->running != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    st_->changed.waitUntil(lk, deadline);
  }
  return true;
}

namespace {

// The owner of threads whose group was closed from inside: it joins them as they
// end. Its own thread runs only while there is something to join, so a quiet process
// keeps no extra thread. Never destroyed, so it outlives every group.
class orphanReaper {
 public:
  void adopt(std::jthread t) {
    checkedLock lk(mu_);
    orphans_.push_back(std::move(t));
    if (!active_) {
      // The previous reaper thread has left run() (or never existed); collect it.
      if (reaper_.joinable()) reaper_.join();
      active_ = true;
      reaper_ = std::jthread([this] { run(); });
    }
  }

 private:
  void run() {
    checkedUniqueLock lk(mu_);
    while (!orphans_.empty()) {
      std::jthread t = std::move(orphans_.front());
      orphans_.pop_front();
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
    }
    active_ = false;
  }
  checkedMutex mu_;
  std::list<std::jthread> orphans_ GUARDED_BY(mu_);
  std::jthread reaper_ GUARDED_BY(mu_);
  bool active_ GUARDED_BY(mu_) = false;
};

}  // namespace

void adoptOrphanThread(std::jthread t) {
  static orphanReaper* reaper = new orphanReaper;
  reaper->adopt(std::move(t));
}

int processThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (auto* ent = ::readdir(d))
    if (ent->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace yorbe
