// A client of the line protocol that drives a running process: send requests, wait
// for responses and events.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/spawn.h"

namespace testsupport {

// Starts a child process and exchanges JSON objects with it, one per line, over its stdin and
// stdout. No thread reads in the background: output is taken in only while waitFor or wait runs,
// through readMore, which splits it into frames. waitFor removes the frame it returns and leaves
// the others in frames_, so responses and events may be awaited in another order than they came.
// For an orderly end call closeInput and then wait; the destructor kills a process that has not
// been waited for.
class rpcClient {
 public:
  // Starts program with args; stderr goes to errPath (or /dev/null).
  rpcClient(const std::string& program, const std::vector<std::string>& args,
            std::optional<std::vector<std::string>> env = std::nullopt, const std::string& errPath = "") {
    ::signal(SIGPIPE, SIG_IGN);
    auto in = yorbe::makePipe();
    auto out = yorbe::makePipe();
    yorbe::spawnOptions o;
    o.path = program;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.stdinFd = in->read.get();
    o.stdoutFd = out->write.get();
    yorbe::uniqueFd errFd;
    if (!errPath.empty()) {
      errFd.reset(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      o.stderrFd = errFd.get();
    }
    auto pid = yorbe::spawnProcess(o);
    if (pid) pid_ = *pid;
    // Only this side's ends are kept. The child's ends close with the local pipes when the
    // constructor returns, so fromChild_ can reach end of file once the child is gone.
    toChild_ = std::move(in->write);
    fromChild_ = std::move(out->read);
  }
  ~rpcClient() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)yorbe::waitProcess(pid_);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(const std::string& line) { return static_cast<bool>(yorbe::writeAll(toChild_.get(), line + "\n")); }
  // Sends {"id":id,"method":m,"params":p} and waits for the response with that id.
  std::optional<yorbe::json::object> call(int id, const std::string& method, yorbe::json::object params = {},
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    yorbe::json::object req{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!send(yorbe::encodeJSON(req))) return std::nullopt;
    return waitFor(
        [id](const yorbe::json::object& f) {
          // Events without an id and responses to other calls do not match and stay queued. The
          // comparison is made as double, so id 7 matches both 7 and 7.0.
          auto it = f.find("id");
          return it != f.end() && it->value().is_number() && it->value().to_number<double>() == id;
        },
        timeout);
  }
  void closeInput() { toChild_.reset(); }

  // Waits for the next frame (from those not yet taken) that matches pred.
  std::optional<yorbe::json::object> waitFor(const std::function<bool(const yorbe::json::object&)>& pred,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers all rounds, so a stream of frames that do not match cannot prolong the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t i = taken_; i < frames_.size(); ++i) {
        if (pred(frames_[i])) {
          // Copied first, because erase destroys or overwrites the element.
          auto f = frames_[i];
          frames_.erase(frames_.begin() + static_cast<long>(i));
          return f;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // readMore returns true even if only part of a line arrived; the search is then repeated and
      // the wait goes on.
      if (left.count() <= 0 || !readMore(left)) return std::nullopt;
    }
  }
  // Every frame received so far that was not taken by waitFor.
  const std::vector<yorbe::json::object>& frames() const { return frames_; }
  // Waits for the process to end (after closeInput); its exit code, or -2 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Once reaped, the pid may be given to another process, so the destructor must not signal
        // it. A process ended by a signal reports -1.
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      // Keeps emptying the pipe, since a child blocked on writing to a full one would never exit.
      // It also paces this loop, and the frames read remain available.
      readMore(std::chrono::milliseconds(20));
    }
    return -2;
  }
  bool eof() const { return eof_; }

 private:
  bool readMore(std::chrono::milliseconds timeout) {
    // poll would return at once on a closed pipe. The short sleep, at most 20 ms, keeps the loop
    // in wait from spinning.
    if (eof_) {
      ::usleep(static_cast<useconds_t>(std::min<long long>(timeout.count(), 20) * 1000));
      return !eof_;
    }
    pollfd p{fromChild_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fromChild_.get(), buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    // A read can end anywhere in a line. After "{\"id\":1}\n{\"id\"" the first object becomes a
    // frame and the rest stays in partial_ until its newline arrives.
    partial_.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = partial_.find('\n')) != std::string::npos) {
      std::string line = partial_.substr(0, pos);
      partial_.erase(0, pos + 1);
      auto v = yorbe::parseJSON(line);
      // Lines that are not a JSON object are dropped without notice.
      if (v && v->is_object()) frames_.push_back(v->get_object());
    }
    return true;
  }

  pid_t pid_ = -1;
  yorbe::uniqueFd toChild_, fromChild_;
  std::string partial_;
  std::vector<yorbe::json::object> frames_;
  size_t taken_ = 0;
  bool eof_ = false;
};

// The decoded pty.data of one attachment, concatenated, until text appears (or the
// time runs out).
inline std::string ptyOutputUntil(rpcClient& c, const std::string& attachment, const std::string& text,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole of out is searched each time, so text split over two events, "hel" and "lo", is
  // still found. Output after text in the same event is returned too, and on time-out whatever had
  // arrived.
  while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto f = c.waitFor(
        [&](const yorbe::json::object& f) {
          auto e = f.find("event");
          auto a = f.find("attachment_id");
          return e != f.end() && e->value() == "pty.data" && a != f.end() && a->value() == yorbe::json::value(attachment);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!f) break;
    if (auto d = f->find("data_base64"); d != f->end())
      out += yorbe::base64Decode(d->value().as_string()).value_or("");
  }
  return out;
}

}  // namespace testsupport
