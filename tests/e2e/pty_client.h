// A JSON-lines client of `yorbed serve --stdio`, as the app drives it: requests with
// ids, responses matched by id, events collected in arrival order.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/spawn.h"
#include "support/eventually.h"
#include "support/process.h"

namespace ptye2e {

using namespace std::chrono_literals;
namespace json = boost::json;

// Runs the daemon as a child process and keeps everything it prints in one growing list. A reader
// thread parses the output lines and appends them to msgs_ under mu_, and the waiting methods
// search that list and sleep on cv_ until more arrives or the output ends. Messages are never
// removed, so an index stays valid: a test can take count() before an action and pass it as `from`
// to leave out older messages. Closing the input asks the daemon to end, and the destructor does
// so too, killing the process if it takes too long.
class stdioDaemon {
 public:
  // Ignores SIGPIPE for the whole test process, so writing to a daemon that has ended returns an
  // error instead of killing the test. If the spawn fails, pid_ stays -1 and no reader starts,
  // which the destructor allows for.
  explicit stdioDaemon(std::vector<std::string> extraEnv = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    ::mkdir((home_.path() + "/tmp").c_str(), 0700);
    auto in = yorbe::makePipe();
    auto out = yorbe::makePipe();
    yorbe::spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {"yorbed", "serve", "--stdio"};
    std::vector<std::string> env = {"HOME=" + home_.path(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "SHELL=/bin/sh", "TMPDIR=" + home_.path() + "/tmp", "LANG=C.UTF-8"};
    // Extra entries are appended, not merged: repeating a name from above leaves both in the list.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    so.env = env;
    so.stdinFd = in->read.get();
    so.stdoutFd = out->write.get();
    auto pid = yorbe::spawnProcess(so);
    if (!pid) return;
    pid_ = origPid_ = *pid;
    // Only the parent's ends move into members; the child's ends go away with the local pipes. A
    // write end of the output kept open here would stop the reader from ever seeing the end.
    in_ = std::move(in->write);
    out_ = std::move(out->read);
    // Started last, because readLoop uses out_ and pid_ without a lock.
    reader_ = std::thread([this] { readLoop(); });
  }
  ~stdioDaemon() {
    closeInput();
    // Give it a moment to end by itself, then make sure.
    for (int i = 0; i < 300 && pid_ > 0 && !exited_.load(); ++i) std::this_thread::sleep_for(10ms);
    // Must come before the join: the reader stays in its read until the daemon's output closes.
    // The loop above allows 300 times 10 ms, so 3 s.
    if (pid_ > 0 && !exited_.load()) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    // The reader normally reaps the child and sets exited_; only if it didn't is the wait done
    // here.
    if (pid_ > 0 && !exited_.load()) (void)yorbe::waitProcess(pid_);
  }

  pid_t pid() const { return origPid_; }
  const std::string& home() const { return home_.path(); }

  void send(const json::object& req) {
    std::string line = yorbe::encodeJSON(req) + "\n";
    (void)yorbe::writeAll(in_.get(), line);
  }
  // The caller supplies the newline, so malformed or partial lines can be sent too.
  void sendRaw(const std::string& line) { (void)yorbe::writeAll(in_.get(), line); }
  void closeInput() { in_.reset(); }

  // Sends a request and waits for its response.
  json::object call(const std::string& method, json::object params = {}, std::chrono::milliseconds timeout = 15s) {
    int64_t id = ++nextID_;
    json::object req{{"id", id}, {"method", method}};
    // Empty params leave the key out of the request altogether.
    if (!params.empty()) req["params"] = std::move(params);
    send(req);
    json::object resp;
    // Passes eventsOnly as false, since responses carry no "event" field. On a timeout or end of
    // output resp stays empty, which ok() counts as a failure.
    waitMessage(
        [&](const json::object& m) {
          if (m.contains("id") && m.at("id").is_int64() && m.at("id").as_int64() == id) {
            resp = m;
            return true;
          }
          return false;
        },
        timeout, false);
    return resp;
  }

  // Waits for an event (or any message) matching pred, searching from `from`.
  std::optional<size_t> waitMessage(const std::function<bool(const json::object&)>& pred,
                                    std::chrono::milliseconds timeout = 15s, bool eventsOnly = true,
                                    size_t from = 0) {
    // Returns an index into msgs_. pred runs with mu_ held, so it must not call methods that lock
    // it, such as count() or data().
    std::unique_lock lk(mu_);
    auto end = std::chrono::steady_clock::now() + timeout;
    // Kept across wake-ups, so each message is tested once.
    size_t i = from;
    for (;;) {
      for (; i < msgs_.size(); ++i) {
        if (eventsOnly && !msgs_[i].contains("event")) continue;
        if (pred(msgs_[i])) return i;
      }
      // Nothing is appended after eof_ is set, so waiting on would be useless.
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lk, end) == std::cv_status::timeout) {
        // Messages may have arrived just as the time ran out, so they get a last look.
        for (; i < msgs_.size(); ++i)
          if ((!eventsOnly || msgs_[i].contains("event")) && pred(msgs_[i])) return i;
        return std::nullopt;
      }
    }
  }

  std::vector<json::object> messages() {
    std::lock_guard lk(mu_);
    return msgs_;
  }

  // The decoded pty.data bytes of one attachment so far.
  std::string data(const std::string& attachmentID, size_t from = 0) {
    std::string out;
    std::lock_guard lk(mu_);
    appendDataLocked(attachmentID, from, out);
    return out;
  }
  // Decodes only what arrived since the last look, so waiting on a long stream
  // never holds the reading thread back.
  bool waitData(const std::string& attachmentID, const std::string& needle, std::chrono::milliseconds timeout = 15s,
                size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    size_t next = from;
    auto found = [&] {
      size_t before = seen.size();
      appendDataLocked(attachmentID, next, seen);
      // Backs up by one byte less than the needle's length, to catch a needle split between two
      // messages: with 100 bytes seen and a needle of 8, the search starts at 93.
      size_t start = before >= needle.size() ? before - needle.size() + 1 : 0;
      return seen.find(needle, start) != std::string::npos;
    };
    std::unique_lock lk(mu_);
    for (;;) {
      if (found()) return true;
      if (eof_ || std::chrono::steady_clock::now() >= end) return false;
      // Releases mu_ while waiting, so the reader can append; the short wait bounds how late the
      // deadline is noticed.
      cv_.wait_for(lk, 20ms);
    }
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return msgs_.size();
  }
  // True once the process has been reaped, which is more than its output being closed.
  bool waitExit(std::chrono::milliseconds timeout = 10s) {
    return testsupport::eventually([&] { return exited_.load(); }, timeout, 10ms);
  }

  // A missing or non-string field gives an empty string, so predicates can probe any message
  // without an exception.
  static std::string str(const json::object& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
  }

 private:
  // Appends the pty.data bytes of messages [next, end) and moves next to the end.
  void appendDataLocked(const std::string& attachmentID, size_t& next, std::string& out) {
    for (; next < msgs_.size(); ++next) {
      auto& m = msgs_[next];
      // Undecodable data leaves a visible marker in the text instead of disappearing.
      if (str(m, "event") == "pty.data" && str(m, "attachment_id") == attachmentID)
        out += yorbe::base64Decode(str(m, "data_base64")).value_or("<bad base64>");
    }
  }

  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = yorbe::readSome(out_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      size_t start = 0;
      std::vector<json::object> parsed;
      // A read may end in the middle of a line; the incomplete rest stays in buf for the next one.
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto v = yorbe::parseJSON(std::string_view(buf).substr(start, nl - start));
        if (v && v->is_object()) parsed.push_back(v->get_object());
        else parsed.push_back(json::object{{"unparsable", buf.substr(start, nl - start)}});
      }
      buf.erase(0, start);
      // Taken only after parsing, so waiting tests aren't held up by it.
      std::lock_guard lk(mu_);
      for (auto& p : parsed) msgs_.push_back(std::move(p));
      cv_.notify_all();
    }
    // Output closed: the daemon is ending.
    int st;
    // Polls for up to 5 s instead of blocking, so a daemon that closes its output but keeps
    // running can't hang the reader.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    // Set after the reaping attempt, so whoever sees eof_ finds exited_ already settled.
    eof_ = true;
    cv_.notify_all();
  }

  testsupport::tempDir home_;
  pid_t pid_ = -1, origPid_ = -1;
  yorbe::uniqueFd in_, out_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::object> msgs_;
  bool eof_ = false;
  std::atomic<bool> exited_{false};
  std::atomic<int64_t> nextID_{0};
};

inline json::object attachParams(const std::string& sid, const std::string& aid, int cols = 80, int rows = 24,
                                 const std::string& token = "tok") {
  json::object p{{"session_id", sid}, {"client_attachment_token", token}, {"cols", cols}, {"rows", rows}};
  // Without an id the daemon assigns one.
  if (!aid.empty()) p["attachment_id"] = aid;
  return p;
}

inline json::object writeParams(const std::string& sid, const std::string& aid, const std::string& bytes,
                                const std::string& token = "tok") {
  return json::object{{"session_id", sid},
                      {"attachment_id", aid},
                      {"client_attachment_token", token},
                      {"data_base64", yorbe::base64Encode(bytes)}};
}

inline bool ok(const json::object& resp) { return resp.contains("ok") && resp.at("ok").as_bool(); }

inline std::string errCode(const json::object& resp) {
  if (!resp.contains("error")) return {};
  return stdioDaemon::str(resp.at("error").as_object(), "code");
}
inline std::string errMessage(const json::object& resp) {
  if (!resp.contains("error")) return {};
  return stdioDaemon::str(resp.at("error").as_object(), "message");
}

}  // namespace ptye2e
