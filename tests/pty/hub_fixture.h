// Shared pieces of the hub tests: a private HOME and TMPDIR for the whole test
// program, hubs with real shells, and a reader that drains an attachment's queue.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty/ws_pty.h"
#include "pty/ws_pty_testing.h"
#include "support/eventually.h"
#include "support/process.h"

namespace hubtest {

using namespace std::chrono_literals;

// Set before any test runs: the URL-open shim is installed once per process, under HOME.
inline testsupport::tempDir& testHome() {
  // A function-local static is initialised once, even with several callers. The object is never
  // deleted, so its destructor does not run at exit and cannot disturb code that still uses HOME.
  static testsupport::tempDir* d = [] {
    auto* t = new testsupport::tempDir();
    ::setenv("HOME", t->path().c_str(), 1);
    ::mkdir((t->path() + "/tmp").c_str(), 0700);
    ::setenv("TMPDIR", (t->path() + "/tmp").c_str(), 1);
    ::unsetenv("YORBED_RAW_REPLAY");
    ::unsetenv("YORBE_PANE_NICE");
    return t;
  }();
  return *d;
}
// Being inline, this is one variable however many test files include the header. Its initialiser
// calls testHome() for the side effect, and the comma makes the value true.
inline const bool homeReady = (testHome(), true);

// The predicate may run many times, so it must tolerate repeated calls.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  return testsupport::eventually(pred, timeout, 5ms);
}

struct hubOptions {
  bool raw = true;
  std::string shell = "/bin/sh";
  std::chrono::nanoseconds idle{0};
  int64_t scrollback = 0;
};

// A caller that passes log must also pass logMu, since the sink locks it for each line. Both are
// held as plain pointers and must outlive the hub's last log call.
inline std::shared_ptr<yorbe::wsPTYHub> makeHub(const hubOptions& o = {}, std::vector<std::string>* log = nullptr,
                                                std::mutex* logMu = nullptr) {
  yorbe::wsPTYServerConfig c;
  c.Shell = o.shell;
  c.RawReplay = o.raw;
  c.SessionIdleTTL = o.idle;
  c.ScrollbackLimit = o.scrollback;
  yorbe::logFn sink;
  if (log)
    sink = [log, logMu](std::string_view l) {
      std::lock_guard lk(*logMu);
      // Builds a string of its own, because the view is not kept beyond the call.
      log->emplace_back(l);
    };
  return yorbe::newWebSocketPTYHub(sink, c);
}

// Drains an attachment's frame queue on its own thread, the way a transport does.
class reader {
 public:
  explicit reader(std::shared_ptr<yorbe::wsPTYAttachment> a) : a_(std::move(a)) {
    // Started in the constructor body, when the mutex, buffers and stop signal already exist.
    t_ = std::thread([this] {
      for (;;) {
        yorbe::wsPTYOutgoingFrame f;
        // The wait is bounded at 20ms; a result that is neither an item nor the stop signal simply
        // starts another round.
        auto st = a_->send.pop(f, &stop_, 20ms);
        if (st == yorbe::popStatus::item) {
          std::lock_guard lk(mu_);
          // Only binary payloads are joined into data_, while frames_ keeps every frame in order.
          // The append must come before the move below, which gives the payload away.
          if (f.messageType == yorbe::wsPTYMessageBinary) data_ += f.payload;
          frames_.push_back(std::move(f));
          continue;
        }
        if (st == yorbe::popStatus::signalled) return;
      }
    });
  }
  ~reader() { stop(); }
  // Joins the thread before the members it uses are destroyed. The joinable check lets a test stop
  // early and the destructor call this again.
  void stop() {
    stop_.fire();
    if (t_.joinable()) t_.join();
  }
  // Returns a copy made under the lock, because the thread may still be appending.
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  std::vector<yorbe::wsPTYOutgoingFrame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  // Searches everything received so far, including the terminal's echo of typed input. Tests
  // therefore send "echo via-$((40+2))" and wait for "via-42", which the echoed command does not
  // contain.
  bool waitData(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    return testsupport::eventuallyContains(mu_, data_, needle, timeout, 5ms);
  }

 private:
  // Shared ownership keeps the queue alive while the thread pops from it, even if the hub lets go
  // of the attachment.
  std::shared_ptr<yorbe::wsPTYAttachment> a_;
  yorbe::oneShot stop_;
  std::mutex mu_;
  std::string data_;
  std::vector<yorbe::wsPTYOutgoingFrame> frames_;
  std::thread t_;
};

// A persistent attach, as an RPC client makes it.
inline yorbe::result<yorbe::attachOutcome> attachTo(const std::shared_ptr<yorbe::wsPTYHub>& hub, const std::string& sid,
                                                    const std::string& aid, int cols = 80, int rows = 24,
                                                    const std::string& command = "", bool requireExisting = false,
                                                    const std::string& cwd = "") {
  yorbe::attachRequest req;
  req.sessionID = sid;
  req.attachmentID = aid;
  req.cols = cols;
  req.rows = rows;
  req.command = command;
  req.cwd = cwd;
  req.clientToken = "tok";
  req.requireExisting = requireExisting;
  // Returns a failure to the caller without recording one in gtest, so tests can examine refusals.
  return hub->attach(req);
}

inline yorbe::attachOutcome mustAttach(const std::shared_ptr<yorbe::wsPTYHub>& hub, const std::string& sid,
                                       const std::string& aid, int cols = 80, int rows = 24,
                                       const std::string& command = "") {
  auto r = attachTo(hub, sid, aid, cols, rows, command);
  // EXPECT is used because ASSERT cannot return from a function with a value. After a failure the
  // test goes on with a default outcome.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
  return r ? *r : yorbe::attachOutcome{};
}

// The count includes the descriptor opendir itself holds, so compare two results and don't read
// one as exact. It is -1 when the directory cannot be opened.
inline int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

inline int threadCount() {
  auto s = yorbe::readFile("/proc/self/status");
  if (!s) return -1;
  auto p = s->find("Threads:");
  // "Threads:" is 8 characters long, and atoi skips the whitespace before the number.
  return p == std::string::npos ? -1 : std::atoi(s->c_str() + p + 8);
}

inline const std::string kClear = "\x1b[H\x1b[2J\x1b[3J";

// Shuts a hub down and waits for its sessions' tasks.
inline void shutdown(const std::shared_ptr<yorbe::wsPTYHub>& hub) {
  // Closing comes first, as the wait is for session tasks to finish. A timeout after 10s is
  // recorded as a test failure.
  hub->closeAll();
  EXPECT_TRUE(hub->waitTasksIdle(10s));
}

}  // namespace hubtest
