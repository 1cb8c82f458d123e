// Threads with an owner. A taskGroup starts named tasks on threads it keeps, lets
// them see a stop request through their stop token, and joins every one of them in
// stopAndJoin() or its destructor. Nothing is ever detached, so a closed owner has
// no thread left behind and tools can count what runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "common/fault.h"
#include "common/thread_annotations.h"

namespace yorbe {

class taskGroup {
 public:
  using task = std::function<void(std::stop_token)>;

  taskGroup();
  // Requests stop and joins every task (see stopAndJoin).
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts fn on a new thread owned by the group. Returns false, and runs nothing,
  // once stopAndJoin() has begun or when no thread can be created. A task that throws
  // is contained: the fault is logged (see setFaultLog) and the group goes on.
  bool spawn(std::string name, task fn);

  // Asks every task to stop (their stop tokens fire); does not wait.
  void requestStop();
  // Requests stop, refuses new tasks and joins every task. When it returns, no task of
  // the group runs any more, also when another thread was closing the group at the same
  // time. Called from one of the group's own tasks it cannot wait for that task: the
  // caller's thread is handed to a process-wide reaper that joins it once it ends, and
  // every other task is joined as usual.
  void stopAndJoin();
  // Like stopAndJoin for the tasks that run now, but the group stays open: tasks
  // started later get a fresh stop token and are not waited for.
  void stopAndJoinCurrent();

  // Tasks that have not returned yet.
  size_t running();
  // Waits until no task runs; false on timeout.
  bool waitIdle(std::chrono::milliseconds timeout);

  // Where contained task faults are reported (standard error by default).
  void setFaultLog(logFn log);

 private:
  void stopAndJoinTaken(bool close);
  struct state;
  std::shared_ptr<state> st_;
};

// Joins threads handed over by a group that was closed from one of its own
// threads; lives for the whole process.
void adoptOrphanThread(std::jthread t);

// Number of threads of this process, from /proc (for tests and diagnostics).
int processThreadCount();

}  // namespace yorbe
