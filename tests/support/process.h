// Running the built executables from tests: arguments, environment, input, and the
// captured output and exit code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/spawn.h"

namespace testsupport {

// Runs a program to its end while feeding its input and collecting both outputs, and offers a
// scratch directory and a list of this process's children. runProgram serves all three pipes from
// one poll loop, so neither side can block for good on a full pipe while the other waits. An exit
// code of -1 with timedOut false can mean that the program never started; err then holds the spawn
// error, or nothing if a pipe could not be made.
struct runResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Members carry initializers so that designated initializers may leave any out.
struct runOptions {
  std::string argv0 = {};  // defaults to the program path
  std::optional<std::vector<std::string>> env = {};
  std::string input = {};
  std::string dir = {};
  std::chrono::milliseconds timeout{20000};
};

// Runs program with args, feeding input and collecting both outputs until it exits.
inline runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const runOptions& opt = {}) {
  runResult res;
  ::signal(SIGPIPE, SIG_IGN);  // a child may exit before taking all its input
  auto in = yorbe::makePipe();
  auto out = yorbe::makePipe();
  auto err = yorbe::makePipe();
  if (!in || !out || !err) return res;
  yorbe::spawnOptions so;
  so.path = program;
  so.argv.push_back(opt.argv0.empty() ? program : opt.argv0);
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.env = opt.env;
  so.dir = opt.dir;
  so.stdinFd = in->read.get();
  so.stdoutFd = out->write.get();
  so.stderrFd = err->write.get();
  auto pid = yorbe::spawnProcess(so);
  if (!pid) {
    res.err = pid.error().msg;
    return res;
  }
  // The child has its own copies of these ends. If this process kept the write ends open, the
  // reads below would never see end of file and each run would last until the time-out.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  (void)yorbe::setNonblocking(in->write.get(), true);
  size_t written = 0;
  // Without input the pipe is closed at once, so that a child reading its stdin sees end of file.
  if (opt.input.empty()) in->write.reset();
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Ends when both outputs reach end of file, not when the child exits: a descendant that
  // inherited an output keeps the loop going up to the deadline.
  while (outOpen || errOpen) {
    // The set is rebuilt each round from the pipes still open; an index of -1 marks one that is
    // not polled.
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) fds[outIdx = n++] = {out->read.get(), POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err->read.get(), POLLIN, 0};
    if (in->write.valid()) fds[inIdx = n++] = {in->write.get(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    // An interrupted poll left no valid revents; the next round works out the remaining time
    // afresh.
    if (r < 0) continue;
    // A hang-up may arrive with data still in the pipe, so a stream is closed only when read
    // reports the end or a real error, not on POLLHUP itself.
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) into.append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EAGAIN) open = false;
    };
    drain(outIdx, out->read.get(), res.out, outOpen);
    drain(errIdx, err->read.get(), res.err, errOpen);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe may take only a part. Of 100000 bytes it might accept 65536; written then makes
      // the next round offer the remaining 34464.
      ssize_t k = ::write(in->write.get(), opt.input.data() + written, opt.input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // The child closed its stdin early. Its output is still collected.
      if (k < 0 && errno != EAGAIN) in->write.reset();
      if (written == opt.input.size()) in->write.reset();
    }
  }
  auto w = yorbe::waitProcess(*pid);
  if (w) res.exitCode = w->exitCode;
  return res;
}

// A temporary directory removed with everything in it.
class tempDir {
 public:
  tempDir() {
    // mkdtemp replaces the X's in place, hence the writable string. If it fails, path_ stays empty
    // and the destructor removes nothing.
    std::string tmpl = (std::filesystem::temp_directory_path() / "yorbe-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~tempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};


// Children of this process, zombies included.
inline std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is being looked at: its stat is then unreadable.
    auto read = yorbe::readFile("/proc/" + name + "/stat");
    if (!read) continue;
    const std::string& stat = *read;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one: "12 (a) b) S 7" leaves "S 7", state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(d);
  return out;
}

}  // namespace testsupport
