// Runs a program under ptrace and stops it at every execve, so a test sees each
// program image the process became, in the same process: its executable, argument
// vector and environment exactly as the kernel received them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace yorbe::testing {

struct execImage {
  std::string exe;                 // /proc/<pid>/exe right after the exec
  std::vector<std::string> argv;   // /proc/<pid>/cmdline
  std::vector<std::string> env;    // /proc/<pid>/environ

  // The "=" is part of the comparison, so asking for PATH does not match PATHEXT=x. The first
  // matching entry wins, and a variable set to nothing gives "", not the marker.
  std::string var(std::string_view name) const {
    std::string p = std::string(name) + "=";
    for (const auto& e : env)
      if (e.starts_with(p)) return e.substr(p.size());
    return "<unset>";
  }
  bool has(std::string_view name) const { return var(name) != "<unset>"; }
};

struct tracedRun {
  pid_t pid = -1;
  // Stays -1 when the program dies from a signal, runs past the limit or never gets its pipes. If
  // execve itself fails, the child exits with 127 and images stays empty.
  int exitCode = -1;
  bool timedOut = false;
  std::string out, err;
  std::vector<execImage> images;  // the first is the program started, then every later exec
  std::chrono::milliseconds lastExecAfter{0};  // from the start to the last exec
};

// Splits at each NUL and keeps empty entries: the bytes a, NUL, NUL, b, NUL give "a", "" and "b".
// The closing NUL adds no entry, a tail without one is kept, and an unreadable file gives an empty
// list.
inline std::vector<std::string> readNulList(const std::string& path) {
  std::vector<std::string> out;
  auto data = readFile(path);
  if (!data) return out;
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find('\0', start);
    if (end == std::string::npos) end = data->size();
    out.push_back(data->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Call it only while the process is held in its exec stop; a running one could exec again between
// the three reads and mix two images.
inline execImage captureImage(pid_t pid) {
  execImage im;
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf);
  if (n > 0) im.exe.assign(buf, static_cast<size_t>(n));
  im.argv = readNulList(base + "/cmdline");
  im.env = readNulList(base + "/environ");
  return im;
}

inline tracedRun runTraced(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  tracedRun r;
  auto out = makePipe();
  auto err = makePipe();
  if (!out || !err) return r;
  // Both arrays point into the caller's strings and are built before the fork, so the child has
  // nothing left to allocate before execve.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::dup2(devnull, 0);
    ::dup2(out->write.get(), 1);
    ::dup2(err->write.get(), 2);
    ::execve(program.c_str(), av.data(), ev.data());
    ::_exit(127);
  }
  ::close(devnull);
  r.pid = pid;
  // While the parent held its own write ends, the reads below could never reach end of file.
  out->write.reset();
  err->write.reset();
  (void)setNonblocking(out->read.get(), true);
  (void)setNonblocking(err->read.get(), true);
  // Needs the non-blocking mode set above: each loop ends at EAGAIN or end of file. Running it on
  // every turn keeps the program from stalling on a full pipe.
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out->read.get(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    while ((n = ::read(err->read.get(), buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  };
  bool first = true;
  for (;;) {
    drain();
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == 0) {
      if (std::chrono::steady_clock::now() - start > limit) {
        ::kill(pid, SIGKILL);
        r.timedOut = true;
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (w < 0) break;
    if (WIFEXITED(st)) {
      r.exitCode = WEXITSTATUS(st);
      break;
    }
    if (WIFSIGNALED(st)) break;
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    // The first exec comes before PTRACE_O_TRACEEXEC is set and shows as a plain SIGTRAP. Later
    // ones carry the event above the signal: status 0x4057f has stop signal 5 (SIGTRAP) and gives
    // 4 (PTRACE_EVENT_EXEC) after the shift by 16. From then on a SIGTRAP without the event goes
    // to the program.
    bool execStop = (sig == SIGTRAP && (first || (st >> 16) == PTRACE_EVENT_EXEC));
    if (execStop) {
      if (first) ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
      first = false;
      r.images.push_back(captureImage(pid));
      r.lastExecAfter =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      // Any other stop is a signal for the program: deliver it.
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
  }
  // What is left in the pipes, waiting a little for children that still hold them.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
    // poll ignores an entry whose descriptor is -1 and sets its revents to 0, so a finished pipe
    // is not read again.
    struct pollfd p[2] = {{outOpen ? out->read.get() : -1, POLLIN, 0}, {errOpen ? err->read.get() : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    char buf[4096];
    // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
    // returning 0 then clears the flag.
    if (p[0].revents) {
      ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<size_t>(n)); else if (n == 0 || errno != EAGAIN) outOpen = false;
    }
    if (p[1].revents) {
      ssize_t n = ::read(err->read.get(), buf, sizeof buf);
      if (n > 0) r.err.append(buf, static_cast<size_t>(n)); else if (n == 0 || errno != EAGAIN) errOpen = false;
    }
  }
  return r;
}

}  // namespace yorbe::testing
