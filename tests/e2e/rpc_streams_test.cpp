// Proxy streams, files, git and watches through the built `yorbed serve --stdio`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/spawn.h"
#include "support/process.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One `yorbed serve --stdio` process spoken to line by line.
class stdioDaemon {
 public:
  // The child gets the read end of one pipe and the write end of the other, and the opposite ends
  // move into in_ and out_. The parent's copies of the child's ends go away with the locals, which
  // lets a read here see end of output once the daemon exits. HOME is the test's own directory,
  // and GIT_CONFIG_NOSYSTEM keeps the machine's git configuration out of the results.
  explicit stdioDaemon(const std::string& home) {
    auto in = yorbe::makePipe();
    auto out = yorbe::makePipe();
    yorbe::spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {YORBED_BIN, "serve", "--stdio"};
    so.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "TZ=UTC0",
                                      "GIT_CONFIG_NOSYSTEM=1"};
    so.stdinFd = in->read.get();
    so.stdoutFd = out->write.get();
    auto pid = yorbe::spawnProcess(so);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().msg);
    // -1 means there is no process to signal or wait for; the destructor checks it.
    pid_ = pid ? *pid : -1;
    in_ = std::move(in->write);
    out_ = std::move(out->read);
  }
  // Kills the daemon only when finish() has not already collected it, for example after a failed
  // ASSERT.
  ~stdioDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)yorbe::waitProcess(pid_);
    }
  }
  // The line must not contain a newline itself, as that would split it into two frames.
  void send(const std::string& line) { ASSERT_TRUE(yorbe::writeAll(in_.get(), line + "\n")); }
  // Next frame, or null at end of output or after the timeout.
  std::optional<json::object> next(std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole wait, so partial reads do not extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before reading, since one read may bring several frames; the others
      // stay for later calls.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto v = yorbe::parseJSON(std::string_view(buf_).substr(0, nl));
        // Removed before the checks, so a malformed line is not met again on the next call.
        buf_.erase(0, nl + 1);
        EXPECT_TRUE(v && v->is_object());
        if (!v || !v->is_object()) return std::nullopt;
        return v->as_object();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Sends a request and returns its response; events seen meanwhile are kept.
  json::object call(const std::string& method, const std::string& params = "{}") {
    int id = ++lastID_;
    send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
    for (;;) {
      // The default 10 s applies to each frame, so a stream of events can make the call last
      // longer.
      auto f = next();
      if (!f) {
        ADD_FAILURE() << "no response to " << method;
        return {};
      }
      if (f->contains("event")) {
        events.push_back(*f);
        continue;
      }
      // Requests go out one at a time, so the first frame that is not an event must be the answer
      // to this one.
      EXPECT_EQ(f->at("id").as_int64(), id);
      return *f;
    }
  }
  // Waits for an event named name (collected ones first).
  std::optional<json::object> event(std::string_view name, std::chrono::milliseconds timeout = 10s) {
    // Takes the oldest match and removes it, so a kept event is handed out once.
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].at("event").as_string() == name) {
        auto e = events[i];
        events.erase(events.begin() + static_cast<long>(i));
        return e;
      }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      // at() throws on a frame without an event member, so no response may be outstanding here;
      // call() ensures that by waiting for its own.
      if (f->at("event").as_string() == name) return f;
      events.push_back(*f);
    }
  }
  // Ends the input and returns the exit code and the rest of the output.
  std::pair<int, std::string> finish() {
    // Closing the write end is what the daemon sees as end of input.
    in_.reset();
    // Starts with bytes read but not yet parsed. Events already moved to the events list are not
    // included.
    std::string rest = buf_;
    buf_.clear();
    char tmp[65536];
    for (;;) {
      pollfd p{out_.get(), POLLIN, 0};
      // Gives up after 10 s of silence, not 10 s in total.
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
      if (n <= 0) break;
      rest.append(tmp, static_cast<size_t>(n));
    }
    // Waits only after draining the output, because a daemon blocked on a full pipe would not
    // exit.
    auto w = yorbe::waitProcess(pid_);
    // Keeps the destructor from signalling a pid that has been collected and may be reused.
    pid_ = -1;
    return {w ? w->exitCode : -2, rest};
  }

  std::vector<json::object> events;

 private:
  pid_t pid_ = -1;
  yorbe::uniqueFd in_, out_;
  std::string buf_;
  int lastID_ = 0;
};

struct listener {
  yorbe::uniqueFd fd;
  int port = 0;
  explicit listener(int rcvbuf = 0) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before listen so that accepted connections inherit the small buffer.
    if (rcvbuf) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    // The bind used port 0, so the kernel picked a free port, and getsockname tells which.
    port = ntohs(sa.sin_port);
  }
  yorbe::uniqueFd accept() { return yorbe::uniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

std::string str(const json::object& o, std::string_view key) { return std::string(o.at(key).as_string()); }

TEST(RpcStreamsProcess, ProxyStreamLifecycleAndTeardownAtEndOfInput) {
  testsupport::tempDir home;
  listener l;
  stdioDaemon d(home.path());

  // "localhost" resolves inside the static executable without NSS.
  auto open = d.call("proxy.open", "{\"host\":\"localhost\",\"port\":" + std::to_string(l.port) + "}");
  ASSERT_TRUE(open.at("ok").as_bool()) << json::serialize(open);
  std::string sid = str(open.at("result").as_object(), "stream_id");
  EXPECT_EQ(sid, "s-1");
  // The kernel completes the handshake from the backlog, so proxy.open can succeed before this
  // accept runs.
  auto peer = l.accept();
  ASSERT_TRUE(peer);

  // Bytes sent before the subscription wait for it.
  ASSERT_TRUE(yorbe::writeAll(peer.get(), "early"));
  EXPECT_TRUE(d.call("proxy.stream.subscribe", "{\"stream_id\":\"s-1\"}").at("ok").as_bool());
  auto data = d.event("proxy.stream.data");
  ASSERT_TRUE(data);
  EXPECT_EQ(yorbe::base64Decode(str(*data, "data_base64")).value_or("?"), "early");

  auto w = d.call("proxy.write", "{\"stream_id\":\"s-1\",\"data_base64\":\"" + yorbe::base64Encode("to peer") + "\"}");
  // Id 3 because open and subscribe took 1 and 2; "to peer" is 7 bytes.
  EXPECT_EQ(json::serialize(w), R"({"id":3,"ok":true,"result":{"written":7}})");
  char buf[16] = {};
  // MSG_WAITALL waits for the 7 bytes even if they arrive in pieces.
  EXPECT_EQ(::recv(peer.get(), buf, 7, MSG_WAITALL), 7);
  EXPECT_EQ(std::string(buf, 7), "to peer");

  // Ending the input closes the stream without any event, and the daemon exits cleanly.
  auto [code, rest] = d.finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest.find("proxy.stream"), std::string::npos) << rest;
  pollfd p{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // 0 is an orderly close; a reset would give -1.
  EXPECT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 0);
}

TEST(RpcStreamsProcess, BlockedWriteFailsAtDeadlineAndTheConnectionGoesOn) {
  testsupport::tempDir home;
  // A small receive buffer on the side that never reads makes the sender's writes block sooner.
  listener l(4096);
  stdioDaemon d(home.path());
  auto open = d.call("proxy.open", "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(l.port) + "}");
  ASSERT_TRUE(open.at("ok").as_bool());
  auto peer = l.accept();  // never reads
  // Writes of 2 MiB (within one request frame) until the socket buffers are full.
  std::string payload = yorbe::base64Encode(std::string(2 << 20, 'x'));
  json::object w;
  // Base64 turns 2097152 bytes into 2796204 characters, under the 4194304-byte frame limit. Eight
  // rounds offer up to 16 MiB, and the first refused write ends the loop.
  for (int i = 0; i < 8; ++i) {
    w = d.call("proxy.write", "{\"stream_id\":\"s-1\",\"timeout_ms\":500,\"data_base64\":\"" + payload + "\"}");
    if (!w.at("ok").as_bool()) break;
  }
  ASSERT_FALSE(w.at("ok").as_bool());
  EXPECT_EQ(str(w.at("error").as_object(), "code"), "stream_error");
  // The timed-out write must leave the daemon answering, and the stream must still be known so
  // that it can be closed.
  EXPECT_TRUE(d.call("ping").at("ok").as_bool());
  EXPECT_TRUE(d.call("proxy.close", "{\"stream_id\":\"s-1\"}").at("ok").as_bool());
  EXPECT_EQ(d.finish().first, 0);
}

TEST(RpcStreamsProcess, FilesGitAndWatches) {
  testsupport::tempDir home;
  std::string repo = home / "repo";
  std::filesystem::create_directory(repo);
  stdioDaemon d(home.path());

  auto hd = d.call("fs.homedir");
  EXPECT_EQ(str(hd.at("result").as_object(), "path"), home.path());

  auto init = d.call("git.exec", "{\"cwd\":\"" + repo + "\",\"args\":[\"init\",\"-q\"]}");
  ASSERT_TRUE(init.at("ok").as_bool()) << json::serialize(init);
  EXPECT_EQ(init.at("result").at("exit_code").as_int64(), 0);
  auto st = d.call("git.exec", "{\"cwd\":\"" + repo + "\",\"args\":[\"status\",\"--porcelain\"]}");
  // Id 3 follows fs.homedir and git init. A fresh repository without files makes the porcelain
  // status print nothing.
  EXPECT_EQ(json::serialize(st), R"({"id":3,"ok":true,"result":{"exit_code":0,"stderr":"","stdout":""}})");

  auto watch = d.call("fs.watch.start", "{\"path\":\"" + repo + "\"}");
  ASSERT_TRUE(watch.at("ok").as_bool());
  // Watch ids start at 0, while the first stream above is s-1.
  EXPECT_EQ(str(watch.at("result").as_object(), "watch_id"), "w-0");
  { std::ofstream(repo + "/new.txt") << "x"; }
  auto ev = d.event("fs.watch.event");
  ASSERT_TRUE(ev);
  // The event names only the watch, not the changed path, so a client has to look for itself, as
  // the listing below does.
  EXPECT_EQ(json::serialize(*ev), R"({"event":"fs.watch.event","watch_id":"w-0"})");

  auto ls = d.call("fs.listdir", "{\"path\":\"" + repo + "\"}");
  EXPECT_EQ(json::serialize(ls.at("result")),
            R"({"entries":[{"name":".git","is_dir":true},{"name":"new.txt","is_dir":false}]})");
  // The watch is still active here, and end of input must nevertheless lead to exit code 0.
  auto [code, rest] = d.finish();
  EXPECT_EQ(code, 0);
}

}  // namespace
