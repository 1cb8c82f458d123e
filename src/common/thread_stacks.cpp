/*
 * Collects call stacks by sending a signal to each thread and having that thread run backtrace on
 * itself. For a dump, the asking thread names one target at a time, signals it, polls for the
 * answer and turns the frames into text. In a crash, each signalled thread writes its own stack
 * straight to standard error; the crashing flag selects between these two behaviours of the one
 * handler. That handler must be in place before the signal is sent, so both public entry points
 * that depend on it install it first.
 */
#include "common/thread_stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace yorbe {

namespace {

// One request at a time: the asking thread names the target, the target's signal
// handler fills the frames and raises done.
struct stackRequest {
  // Zero means no request is open; no thread has id zero, so the handler then matches nobody.
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  void* frames[64];
  std::atomic<int> count{0};
};
stackRequest request;
std::mutex requestMu;
std::atomic<bool> crashing{false};
std::once_flag installOnce;

int stackSignal() { return SIGRTMIN + 3; }

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void writeStr(const char* s) { (void)!::write(2, s, std::strlen(s)); }

void writeNum(long v) {
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  // Negating as unsigned keeps the lowest long from overflowing. Digits fill the buffer from its
  // end: -42 puts '2' at index 23, '4' at 22 and '-' at 21, and three bytes are written.
  unsigned long u = neg ? -static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  (void)!::write(2, buf + i, sizeof buf - i);
}

void onStackSignal(int, siginfo_t*, void*) {
  // The signal can land between a failed call and the code that reads errno, so the value is put
  // back on return.
  int saved = errno;
  if (crashing.load()) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    writeStr("thread ");
    writeNum(currentTid());
    writeStr(":\n");
    ::backtrace_symbols_fd(frames, n, 2);
  } else if (request.target.load() == currentTid()) {
    // The count is stored before done, so a waiter that sees done also sees the frames and their
    // count.
    request.count.store(::backtrace(request.frames, 64));
    request.done.store(true);
  }
  errno = saved;
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the loop sleeps only the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void onFatal(int sig, siginfo_t*, void*) {
  if (!crashing.exchange(true)) {
    writeStr("fatal signal ");
    writeNum(sig);
    writeStr(" in thread ");
    writeNum(currentTid());
    writeStr(":\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, 2);
    // The others write their own stacks; give them a moment.
    pid_t self = currentTid();
    DIR* d = ::opendir("/proc/self/task");
    if (d) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, stackSignal());
      }
      ::closedir(d);
    }
    sleepMs(200);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installStackHandler() {
  std::call_once(installOnce, [] {
    // Loads the unwinder now rather than inside a signal handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_sigaction = onStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stackSignal(), &sa, nullptr);
  });
}

}  // namespace

std::string formatStackFrames(void* const* frames, int n) {
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    if (syms) {
      out += syms[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  std::free(syms);
  return out;
}

std::string allThreadStacks(size_t limit) {
  installStackHandler();
  std::lock_guard lk(requestMu);
  std::string out;
  const pid_t self = currentTid();
  for (pid_t tid : threadIDs()) {
    // The check comes between blocks, so the last one may overshoot; the resize at the end cuts
    // the text to limit bytes.
    if (out.size() >= limit) break;
    std::string block = "thread " + std::to_string(tid) + (tid == self ? " (dumping):\n" : ":\n");
    if (tid == self) {
      void* frames[64];
      int n = ::backtrace(frames, 64);
      block += formatStackFrames(frames, n);
    } else {
      // Old results are cleared before the target is named, since the handler answers only once it
      // finds its own id there.
      request.done.store(false);
      request.count.store(0);
      request.target.store(tid);
      bool answered = false;
      if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) == 0) {
        for (int i = 0; i < 200 && !(answered = request.done.load()); ++i) sleepMs(1);
      }
      request.target.store(0);
      if (answered) block += formatStackFrames(request.frames, request.count.load());
      else block += "  (no answer)\n";
    }
    out += block;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void installAllThreadCrashReports() {
  installStackHandler();
  struct sigaction sa {};
  sa.sa_sigaction = onFatal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace yorbe
