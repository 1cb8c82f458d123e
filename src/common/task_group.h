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
  // Requests stop and joins every task.
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts fn on a new thread owned by the group. After stopAndJoin() has begun
  // nothing starts and false is returned. A task that throws is contained: the
  // fault is logged by the catcher given in setFaultLogger (if any).
  bool spawn(const char* name, task fn);

  // Asks every task to stop (their stop tokens fire); does not wait.
  void requestStop();
  // Requests stop and joins every task. Called from one of the group's own tasks,
  // that task is handed to the process-wide reaper instead of joining itself.
  void stopAndJoin();

  // Tasks that have not returned yet.
  size_t running();
  // Waits until no task runs; false on timeout.
  bool waitIdle(std::chrono::milliseconds timeout);

  // Where contained task faults are reported (standard error by default).
  void setFaultLog(logFn log);

 private:
  struct state;
  std::shared_ptr<state> st_;
};
// Joins threads handed over by a group that was closed from one of its own
// threads; lives for the whole process.
void adoptOrphanThread(std::jthread t);

// Number of threads of this process, from /proc (for tests and diagnostics).
int processThreadCount();

}  // namespace yorbe
