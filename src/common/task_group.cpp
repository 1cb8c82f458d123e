#include "common/task_group.h"

#include <dirent.h>

#include <algorithm>
#include <list>

namespace yorbe {

struct taskGroup::state {
  struct entry {
    std::jthread thread;
    std::thread::id id;
    bool finished = false;
  };
  checkedMutex mu;
  checkedCondition idle;
  std::stop_source stop GUARDED_BY(mu);
  std::list<entry> tasks GUARDED_BY(mu);
  size_t running GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;
  logFn faultLog GUARDED_BY(mu) = logToStderr;

  // Threads that have returned are joined here, so a long-lived group does not
  // collect finished threads.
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

bool taskGroup::spawn(const char* name, task fn) {
  checkedLock lk(st_->mu);
  if (st_->closing) return false;
  st_->reapFinishedLocked();
  auto& e = st_->tasks.emplace_back();
  ++st_->running;
  auto token = st_->stop.get_token();
  logFn log = st_->faultLog;
  auto* entryPtr = &e;
  e.thread = std::jthread([st = st_, entryPtr, name, token, log, fn = std::move(fn)]() mutable {
    runGuarded(std::string("fault in ") + name, [&] { fn(token); }, log);
    fn = nullptr;  // whatever the task captured is released before it counts as done
    {
      checkedLock lk(st->mu);
      for (auto& t : st->tasks)
        if (&t == entryPtr) t.finished = true;
      --st->running;
    }
    st->idle.notifyAll();
  });
  e.id = e.thread.get_id();
  return true;
}

void taskGroup::requestStop() {
  checkedLock lk(st_->mu);
  st_->stop.request_stop();
}

void taskGroup::stopAndJoin() {
  std::list<state::entry> taken;
  {
    checkedLock lk(st_->mu);
    st_->closing = true;
    st_->stop.request_stop();
    taken.swap(st_->tasks);
  }
  auto self = std::this_thread::get_id();
  for (auto& e : taken) {
    if (e.id == self)
      adoptOrphanThread(std::move(e.thread));
    else if (e.thread.joinable())
      e.thread.join();
  }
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
    st_->idle.waitUntil(lk, deadline);
  }
  return true;
}

namespace {

// The owner of threads whose group was closed from inside: it joins them as they
// end. Never destroyed, so it outlives every group.
class orphanReaper {
 public:
  void adopt(std::jthread t) {
    checkedLock lk(mu_);
    orphans_.push_back(std::move(t));
    if (!reaper_.joinable()) reaper_ = std::jthread([this] { run(); });
    cv_.notifyAll();
  }

 private:
  void run() {
    checkedUniqueLock lk(mu_);
    for (;;) {
      while (orphans_.empty()) cv_.wait(lk);
      std::jthread t = std::move(orphans_.front());
      orphans_.pop_front();
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
    }
  }
  checkedMutex mu_;
  checkedCondition cv_;
  std::list<std::jthread> orphans_ GUARDED_BY(mu_);
  std::jthread reaper_ GUARDED_BY(mu_);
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
