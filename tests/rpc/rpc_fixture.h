// Drives one rpcServer directly: requests go through handleRequest, and every frame the
// connection writes (responses of background tasks' events) is collected for checks.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/json.h"
#include "rpc/rpc_protocol.h"
#include "rpc/rpc_server.h"
#include "support/eventually.h"

namespace rpctest {

namespace json = boost::json;

// Lets a test talk to an rpcServer without a transport and still see what a client would see.
// callOn parses the parameters, calls handleRequest, then encodes the response and parses it back
// into a reply. Events take a separate path: the server hands them to the writer, which stores
// them in parsed form under a mutex, so tests can poll while other threads write. For tests that
// need a real socket, tcpPeer accepts loopback connections and runs a handler thread for each,
// with echoHandler as a ready-made one.
class collectingWriter : public yorbe::rpcFrameWriter {
 public:
  yorbe::status writeEvent(const yorbe::rpcEvent& e) override {
    std::string out;
    yorbe::appendEvent(out, e);
    auto v = yorbe::parseJSON(out);
    std::lock_guard lk(mu_);
    // Text that does not parse is kept under its own key, so a test can still see it.
    events_.push_back(v ? v->as_object() : json::object{{"unparsable", out}});
    return {};
  }
  // Dropped, because callOn takes its response from handleRequest's return value.
  yorbe::status writeResponse(const yorbe::rpcResponse&) override { return {}; }

  std::vector<json::object> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until pred holds for the collected events (pred may call back into this
  // writer); false on timeout.
  bool waitUntil(const std::function<bool(const std::vector<json::object>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Each poll passes a fresh copy, and events() has released the mutex before pred runs, which
    // is why pred may use the writer.
    return testsupport::eventually([&] { return pred(events()); }, timeout, std::chrono::milliseconds(5));
  }
  std::vector<json::object> eventsNamed(std::string_view name) {
    std::vector<json::object> out;
    for (auto& e : events())
      if (e.at("event").as_string() == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json::object> events_;
};

// The response as it goes on the wire, read back.
struct reply {
  json::object raw;
  bool ok() const { return raw.at("ok").as_bool(); }
  // Throws if the response is an error, so check ok() first.
  const json::object& result() const { return raw.at("result").as_object(); }
  // Empty on success, so it can be compared without checking ok() first.
  std::string code() const { return ok() ? "" : std::string(raw.at("error").at("code").as_string()); }
  std::string message() const { return ok() ? "" : std::string(raw.at("error").at("message").as_string()); }
  std::string str(std::string_view key) const { return std::string(result().at(key).as_string()); }
};

class rpcFixture : public ::testing::Test {
 protected:
  collectingWriter writer;
  // Built without a hub; a fixture that needs one makes its own server and uses callOn.
  yorbe::rpcServer srv{nullptr, false, writer};

  reply call(std::string_view method, std::string_view paramsJSON = "{}", yorbe::rpcServer* on = nullptr) {
    return callOn(on ? *on : srv, method, paramsJSON);
  }
  static reply callOn(yorbe::rpcServer& s, std::string_view method, std::string_view paramsJSON) {
    auto p = yorbe::parseJSON(paramsJSON);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the call then goes on with null parameters.
    EXPECT_TRUE(p && p->is_object()) << paramsJSON;
    json::value id = 1;
    auto resp = s.handleRequest(&id, method, p && p->is_object() ? &p->as_object() : nullptr);
    std::string out;
    yorbe::appendResponse(out, resp);
    auto back = yorbe::parseJSON(out);
    EXPECT_TRUE(back) << out;
    reply r;
    if (back) r.raw = back->as_object();
    EXPECT_EQ(r.raw.at("id").as_int64(), 1) << out;
    return r;
  }
};

// A TCP listener on loopback (127.0.0.1 or ::1) whose accepted connections are handed to
// a handler on their own threads. Everything is closed and joined on destruction.
class tcpPeer {
 public:
  using handler = std::function<void(int fd)>;
  // The port stays zero in the cleared address, so the system picks a free one and getsockname
  // reads it back for port().
  tcpPeer(const char* ip, handler h, int rcvbuf = 0) : h_(std::move(h)) {
    bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    lfd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(lfd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, because accepted sockets take their buffer size from the listening one.
    if (rcvbuf > 0) ::setsockopt(lfd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &s->sin6_addr);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &s->sin_addr);
      len = sizeof *s;
    }
    if (::bind(lfd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(lfd_.get(), 16) != 0) {
      // No thread has started yet, so the destructor finds nothing to join and port() stays 0.
      ADD_FAILURE() << "cannot listen on " << ip;
      return;
    }
    len = sizeof ss;
    ::getsockname(lfd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Started in the body, once the socket is listening and the members declared after acceptor_
    // exist.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        // The destructor has already shut down the connections it knew of. A late one would be
        // missed, and its handler could block the join for good.
        if (stopping_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        // The handler only borrows the descriptor and must not close it; the destructor does that.
        workers_.emplace_back([this, c] { h_(c); });
      }
    });
  }
  ~tcpPeer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      // Shutdown wakes handlers blocked in recv but keeps the descriptor number taken, so it
      // cannot be reused while a thread still holds it.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(lfd_.get(), SHUT_RDWR);
    // Once the acceptor has ended, nothing adds to workers_ or conns_, so the loops below need no
    // lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  // Counts connections that have since ended too, as entries stay in conns_ until destruction.
  int accepted() {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  handler h_;
  yorbe::uniqueFd lfd_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Echoes everything back until the connection ends.
inline void echoHandler(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!yorbe::writeAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

inline std::string jsonStr(std::string_view s) {
  std::string out;
  yorbe::appendJSONString(out, s);
  return out;
}

}  // namespace rpctest
