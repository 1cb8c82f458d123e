// TCP proxy streams against real peers on loopback.
#include <fcntl.h>
#include <poll.h>

#include <fstream>

#include "common/base64.h"
#include "common/resolver.h"
#include "rpc_fixture.h"
#include "support/process.h"

using rpctest::jsonStr;
using rpctest::rpcFixture;
using rpctest::tcpPeer;

namespace {

// extra is raw JSON placed before the closing brace and has to begin with a comma, as in
// ,"timeout_ms":300.
std::string openParams(const std::string& host, int port, const std::string& extra = "") {
  return "{\"host\":" + jsonStr(host) + ",\"port\":" + std::to_string(port) + extra + "}";
}

// data is encoded with its full length, so it may hold NUL bytes; sid is quoted but otherwise sent
// as it is.
std::string writeParams(const std::string& sid, std::string_view data, const std::string& extra = "") {
  return "{\"stream_id\":" + jsonStr(sid) + ",\"data_base64\":" + jsonStr(yorbe::base64Encode(data)) + extra + "}";
}

std::string sidParams(const std::string& sid) { return "{\"stream_id\":" + jsonStr(sid) + "}"; }

class ProxyStreams : public rpcFixture {
 protected:
  // Concatenated payload of the data events of a stream.
  std::string streamBytes(const std::string& sid) {
    // Joins the pieces in the order the events were recorded, so lost, repeated or swapped pieces
    // show up in a comparison. Data that does not decode is recorded as a failure and left out.
    std::string all;
    for (auto& e : writer.eventsNamed("proxy.stream.data")) {
      if (e.at("stream_id").as_string() != sid) continue;
      auto d = yorbe::base64Decode(std::string(e.at("data_base64").as_string()));
      EXPECT_TRUE(d);
      if (d) all += *d;
    }
    return all;
  }
  // Covers everything recorded since the start of the test, so a count of 1 also means that no
  // duplicate has come.
  size_t count(std::string_view event, const std::string& sid) {
    size_t n = 0;
    for (auto& e : writer.eventsNamed(event))
      if (e.at("stream_id").as_string() == sid) ++n;
    return n;
  }
};

TEST_F(ProxyStreams, EchoOverIPv4AndIPv6) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    tcpPeer peer(ip, rpctest::echoHandler);
    auto o = call("proxy.open", openParams(ip, peer.port()));
    ASSERT_TRUE(o.ok()) << o.message();
    std::string sid = o.str("stream_id");
    // Subscribing comes before the write so that a reader is already passing on the echo while the
    // large payload is still being sent.
    auto sub = call("proxy.stream.subscribe", sidParams(sid));
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(yorbe::encodeJSON(sub.result()), R"({"already_subscribed":false,"subscribed":true})");
    // Bytes that are not UTF-8 survive the base64 round trip.
    std::string payload = "hello \x00\xff\xfe world";
    payload.append(100000, 'x');
    auto w = call("proxy.write", writeParams(sid, payload));
    ASSERT_TRUE(w.ok()) << w.message();
    EXPECT_EQ(w.result().at("written").as_int64(), static_cast<long long>(payload.size()));
    // The echo comes back in pieces of unpredictable size, so the test waits for the total length
    // before it compares the content.
    ASSERT_TRUE(writer.waitUntil([&](auto&) { return streamBytes(sid).size() >= payload.size(); }));
    EXPECT_EQ(streamBytes(sid), payload);
    for (auto& e : writer.eventsNamed("proxy.stream.data")) {
      auto d = yorbe::base64Decode(std::string(e.at("data_base64").as_string()));
      // At no more than 32768 bytes per event, the payload of over 100000 bytes needs at least
      // four events.
      EXPECT_LE(d->size(), 32768u);
      EXPECT_EQ(e.size(), 3u);  // event, stream_id, data_base64 only
    }
    ASSERT_TRUE(call("proxy.close", sidParams(sid)).ok());
  }
  // Stream ids count per connection and are never reused.
  EXPECT_EQ(srv.nextStreamID, 3u);
}

TEST_F(ProxyStreams, PeerSendsAndClosesGivesDataThenOneEof) {
  // The peer ends only its sending side and then reads until the other end closes. The client thus
  // gets an orderly end of stream after the five bytes, not a reset.
  tcpPeer peer("127.0.0.1", [](int fd) {
    (void)yorbe::writeAll(fd, "12345");
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto o = call("proxy.open", openParams("127.0.0.1", peer.port()));
  ASSERT_TRUE(o.ok()) << o.message();
  std::string sid = o.str("stream_id");
  EXPECT_EQ(sid, "s-1");
  // Before the subscription the bytes wait in the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Without a subscription no reader runs, so neither the data nor the end of the stream has
  // produced an event yet.
  EXPECT_TRUE(writer.events().empty());
  ASSERT_TRUE(call("proxy.stream.subscribe", sidParams(sid)).ok());
  ASSERT_TRUE(writer.waitUntil([&](auto&) { return count("proxy.stream.eof", sid) == 1; }));
  auto evs = writer.events();
  // The five bytes may arrive in one event or several, so only a lower bound is checked; the end
  // must come after them all.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.back().at("event").as_string(), "proxy.stream.eof");
  EXPECT_EQ(yorbe::encodeJSON(evs.back(), yorbe::keyOrder::stored), R"({"event":"proxy.stream.eof","stream_id":"s-1"})");
  EXPECT_EQ(streamBytes(sid), "12345");
  EXPECT_EQ(count("proxy.stream.error", sid), 0u);
  // The stream is gone after its end.
  auto w = call("proxy.write", writeParams(sid, "x"));
  EXPECT_EQ(w.code(), "not_found");
  EXPECT_EQ(w.message(), "stream not found");
  EXPECT_EQ(call("proxy.stream.subscribe", sidParams(sid)).message(), "stream not found");
  // Unlike write and subscribe, close succeeds for a stream that has already ended, so a client
  // need not know who ended it first.
  auto c = call("proxy.close", sidParams(sid));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(yorbe::encodeJSON(c.result()), R"({"closed":true})");
}

TEST_F(ProxyStreams, SecondSubscriptionStartsNoSecondReader) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The peer stays silent until both subscriptions are made. If it sent at once, the end of the
  // stream could remove it first, and the second call would answer "stream not found".
  tcpPeer peer("127.0.0.1", [&](int fd) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    (void)yorbe::writeAll(fd, "abc");
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  std::string sid = call("proxy.open", openParams("127.0.0.1", peer.port())).str("stream_id");
  EXPECT_FALSE(call("proxy.stream.subscribe", sidParams(sid)).result().at("already_subscribed").as_bool());
  EXPECT_TRUE(call("proxy.stream.subscribe", sidParams(sid)).result().at("already_subscribed").as_bool());
  {
    // The flag is set under the mutex so that the change cannot fall between the peer's check and
    // its wait. A peer that arrives later finds the flag set and does not wait at all.
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(writer.waitUntil([&](auto&) { return count("proxy.stream.eof", sid) >= 1; }));
  // Gives a second reader, if there were one, time to show itself through a repeated end event.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(streamBytes(sid), "abc");
  EXPECT_EQ(count("proxy.stream.eof", sid), 1u);
}

TEST_F(ProxyStreams, LocalCloseAndTeardownAreSilentAndPeersSeeTheEnd) {
  // Atomic because the peer's handlers count while the test's own thread reads.
  std::atomic<int> peerSawEnd{0};
  tcpPeer peer("127.0.0.1", [&](int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    // Reached when recv returns 0 or an error, so any form of closing counts as the end.
    ++peerSawEnd;
  });
  std::string a = call("proxy.open", openParams("127.0.0.1", peer.port())).str("stream_id");
  std::string b = call("proxy.open", openParams("127.0.0.1", peer.port())).str("stream_id");
  std::string c = call("proxy.open", openParams("127.0.0.1", peer.port())).str("stream_id");
  ASSERT_TRUE(call("proxy.stream.subscribe", sidParams(a)).ok());
  ASSERT_TRUE(call("proxy.stream.subscribe", sidParams(b)).ok());
  // c stays unsubscribed: closing it must still end the peer's connection.
  ASSERT_TRUE(call("proxy.close", sidParams(a)).ok());
  EXPECT_EQ(call("proxy.write", writeParams(a, "x")).message(), "stream not found");
  // An id never seen also answers closed.
  EXPECT_TRUE(call("proxy.close", sidParams("s-99")).result().at("closed").as_bool());
  // Has two streams left to end: b with a reader running and c without one. Neither may report the
  // end that the server itself caused.
  srv.closeAll();
  // Waits at most 2 seconds, 200 steps of 10 ms, and goes on as soon as all three ends are seen.
  for (int i = 0; i < 200 && peerSawEnd.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peerSawEnd.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The part after << is evaluated only if the check fails, when the list has a first element, so
  // front() is never called on an empty list.
  EXPECT_TRUE(writer.events().empty()) << yorbe::encodeJSON(writer.events().front());
  EXPECT_EQ(call("proxy.write", writeParams(b, "x")).message(), "stream not found");
  EXPECT_EQ(call("proxy.write", writeParams(c, "x")).message(), "stream not found");
}

TEST_F(ProxyStreams, ResetByPeerIsAnErrorEvent) {
  // The handler waits for the client's "ping" before it resets, so the reset cannot arrive before
  // the stream is subscribed.
  tcpPeer peer("127.0.0.1", [](int fd) {
    char buf[16];
    (void)::recv(fd, buf, sizeof buf, 0);
    // Abortive close: replacing the descriptor drops the last reference with linger 0.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // dup3 closes the old connection behind fd and puts this fresh socket in its place, so fd
    // remains an open descriptor after the handler returns.
    yorbe::uniqueFd spare(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::dup3(spare.get(), fd, O_CLOEXEC);
  });
  std::string sid = call("proxy.open", openParams("127.0.0.1", peer.port())).str("stream_id");
  ASSERT_TRUE(call("proxy.stream.subscribe", sidParams(sid)).ok());
  ASSERT_TRUE(call("proxy.write", writeParams(sid, "ping")).ok());
  ASSERT_TRUE(writer.waitUntil([&](auto&) { return count("proxy.stream.error", sid) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto errs = writer.eventsNamed("proxy.stream.error");
  // A reset yields exactly one error event and, as checked below, no end event: a stream finishes
  // with one or the other.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(std::string(errs[0].at("error").as_string()).find("reset"), std::string::npos) << errs[0].at("error");
  EXPECT_EQ(count("proxy.stream.eof", sid), 0u);
  EXPECT_EQ(call("proxy.write", writeParams(sid, "x")).code(), "not_found");
}

TEST_F(ProxyStreams, OpenParameterChecksAndFailuresConsumeNoId) {
  struct tc {
    const char* params;
    const char* message;
  };
  // Ports are neither rounded nor parsed: 22.5 and the string "22" are refused just like 0 and
  // 65536, the values next to the valid range.
  const tc cases[] = {
      {R"({"port":80})", "proxy.open requires host"},
      {R"({"host":"","port":80})", "proxy.open requires host"},
      {R"({"host":5,"port":80})", "proxy.open requires host"},
      {R"({"host":"127.0.0.1"})", "proxy.open requires port in range 1-65535"},
      {R"({"host":"127.0.0.1","port":0})", "proxy.open requires port in range 1-65535"},
      {R"({"host":"127.0.0.1","port":65536})", "proxy.open requires port in range 1-65535"},
      {R"({"host":"127.0.0.1","port":22.5})", "proxy.open requires port in range 1-65535"},
      {R"({"host":"127.0.0.1","port":"22"})", "proxy.open requires port in range 1-65535"},
      {R"({"host":"127.0.0.1","port":-1})", "proxy.open requires port in range 1-65535"},
  };
  for (const auto& c : cases) {
    auto r = call("proxy.open", c.params);
    EXPECT_EQ(r.code(), "invalid_params") << c.params;
    EXPECT_EQ(r.message(), c.message) << c.params;
  }
  // A port nobody listens on: refused at once.
  int closedPort;
  {
    // Lets the system pick a free port; the peer goes away at the end of the block, so nothing
    // listens there any more.
    tcpPeer gone("127.0.0.1", [](int) {});
    closedPort = gone.port();
  }
  auto refused = call("proxy.open", openParams("127.0.0.1", closedPort));
  EXPECT_EQ(refused.code(), "open_failed");
  EXPECT_NE(refused.message().find("refused"), std::string::npos) << refused.message();
  // A bracketed host is bracketed again and cannot connect.
  EXPECT_EQ(call("proxy.open", openParams("[::1]", closedPort)).code(), "open_failed");
  // A name that does not resolve (the .invalid domain never exists), with a short limit.
  EXPECT_EQ(call("proxy.open", openParams("no-such-host.invalid", 80, ",\"timeout_ms\":1500")).code(), "open_failed");

  tcpPeer peer("::1", rpctest::echoHandler);
  // Still s-1 after nine refused parameter sets and three failed connections. A timeout of 0 or
  // below does not count as already expired: both opens succeed.
  EXPECT_EQ(call("proxy.open", openParams("::1", peer.port(), ",\"timeout_ms\":0")).str("stream_id"), "s-1");
  EXPECT_EQ(call("proxy.open", openParams("::1", peer.port(), ",\"timeout_ms\":-5")).str("stream_id"), "s-2");
}

TEST_F(ProxyStreams, HostNamesResolveThroughTheHostsFile) {
  testsupport::tempDir dir;
  std::string hosts = dir / "hosts";
  {
    // The block closes the file, so its lines are on disk before the resolver is pointed at it.
    std::ofstream f(hosts);
    f << "# test hosts\n"
         "127.0.0.1   Peer-V4.yorbe.test  alias4 # trailing comment\n"
         "::1 peer-v6.yorbe.test\n";
  }
  yorbe::setDefaultHostsPath(hosts);
  // The hosts path is a process-wide setting. The destructor puts it back even when an assertion
  // leaves the test early.
  struct restore {
    ~restore() { yorbe::setDefaultHostsPath("/etc/hosts"); }
  } restorer;
  tcpPeer v4("127.0.0.1", rpctest::echoHandler);
  tcpPeer v6("::1", rpctest::echoHandler);
  // The names cover a difference in letter case, an alias with a trailing dot, an IPv6 address,
  // and localhost, which is not in the temporary file and still has to resolve.
  for (auto [host, port] : std::vector<std::pair<std::string, int>>{
           {"peer-v4.yorbe.test", v4.port()}, {"alias4.", v4.port()}, {"peer-v6.yorbe.test", v6.port()},
           {"localhost", v4.port()}}) {
    SCOPED_TRACE(host);
    auto o = call("proxy.open", openParams(host, port));
    ASSERT_TRUE(o.ok()) << o.message();
    std::string sid = o.str("stream_id");
    ASSERT_TRUE(call("proxy.stream.subscribe", sidParams(sid)).ok());
    ASSERT_TRUE(call("proxy.write", writeParams(sid, "via " + host)).ok());
    // Tests for equality, not length: each stream must return its own text, which differs from
    // host to host.
    ASSERT_TRUE(writer.waitUntil([&](auto&) { return streamBytes(sid) == "via " + host; }));
  }
  // Three of the four names lead to the IPv4 peer: peer-v4, alias4 and localhost.
  EXPECT_EQ(v4.accepted(), 3);
  EXPECT_EQ(v6.accepted(), 1);
}

TEST_F(ProxyStreams, WriteChecks) {
  tcpPeer peer("127.0.0.1", rpctest::echoHandler);
  std::string sid = call("proxy.open", openParams("127.0.0.1", peer.port())).str("stream_id");
  struct tc {
    std::string params;
    const char* code;
    const char* message;
  };
  // "eA==" is valid base64 for "x"; without its padding the same text is refused, so the decoder
  // is strict.
  const tc cases[] = {
      {R"({"data_base64":"eA=="})", "invalid_params", "proxy.write requires stream_id"},
      {R"({"stream_id":"","data_base64":"eA=="})", "invalid_params", "proxy.write requires stream_id"},
      {"{\"stream_id\":\"" + sid + "\"}", "invalid_params", "proxy.write requires data_base64"},
      {"{\"stream_id\":\"" + sid + "\",\"data_base64\":5}", "invalid_params", "proxy.write requires data_base64"},
      {"{\"stream_id\":\"" + sid + "\",\"data_base64\":\"eA\"}", "invalid_params", "data_base64 must be valid base64"},
      {"{\"stream_id\":\"" + sid + "\",\"data_base64\":\"e!==\"}", "invalid_params",
       "data_base64 must be valid base64"},
      // Parameters are checked before the stream is looked up.
      {R"({"stream_id":"s-404","data_base64":"%%%"})", "invalid_params", "data_base64 must be valid base64"},
      {R"({"stream_id":"s-404","data_base64":"eA=="})", "not_found", "stream not found"},
      // Ids are exact: no trimming.
      {"{\"stream_id\":\" " + sid + "\",\"data_base64\":\"eA==\"}", "not_found", "stream not found"},
  };
  for (const auto& c : cases) {
    auto r = call("proxy.write", c.params);
    EXPECT_EQ(r.code(), c.code) << c.params;
    EXPECT_EQ(r.message(), c.message) << c.params;
  }
  // An empty string is valid data and writes nothing; it is kept apart from a missing data_base64,
  // which is an error.
  auto empty = call("proxy.write", "{\"stream_id\":\"" + sid + "\",\"data_base64\":\"\"}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.result().at("written").as_int64(), 0);
  for (const char* m : {"proxy.stream.subscribe", "proxy.close"}) {
    // Both methods build the same message around their own name, so one loop covers them.
    EXPECT_EQ(call(m, "{}").message(), std::string(m) + " requires stream_id");
    EXPECT_EQ(call(m, R"({"stream_id":1})").code(), "invalid_params");
  }
}

// A peer that never reads: the write fails at its deadline, the stream stays usable,
// and other connections carry on meanwhile.
TEST_F(ProxyStreams, WriteToPeerThatNeverReadsHitsItsDeadline) {
  // Hands the peer's descriptor from its handler to the test, which later reads from it and shuts
  // it down; -1 until the connection is accepted.
  std::atomic<int> drainFd{-1};
  tcpPeer stuck(
      "127.0.0.1",
      [&](int fd) {
        // The poll below asks for no events, so it returns only on a hangup, an error or after 20
        // seconds. That keeps the connection open until the shutdown at the end of the test.
        drainFd = fd;
        // Holds the connection; reads nothing until the test says so.
        pollfd p{fd, 0, 0};
        (void)::poll(&p, 1, 20000);
      },
      4096);
  std::string sid = call("proxy.open", openParams("127.0.0.1", stuck.port())).str("stream_id");
  // Has to be more than the socket buffers on both sides can take in, or the write would finish
  // without the peer reading a byte.
  std::string big(16 << 20, 'z');

  tcpPeer echo("::1", rpctest::echoHandler);
  rpctest::collectingWriter w2;
  // A second server with its own writer acts as another client connection in the same process,
  // with its own streams and events.
  yorbe::rpcServer other(nullptr, false, w2);
  std::atomic<bool> otherDone{false};
  std::atomic<bool> firstDone{false};
  std::thread side([&] {
    // Starts once the first write is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string s2 = callOn(other, "proxy.open", openParams("::1", echo.port())).str("stream_id");
    EXPECT_TRUE(callOn(other, "proxy.stream.subscribe", sidParams(s2)).ok());
    EXPECT_TRUE(callOn(other, "proxy.write", writeParams(s2, "still here")).ok());
    EXPECT_TRUE(w2.waitUntil([](auto& evs) { return !evs.empty(); }));
    // The first write is held for 1500 ms and this thread starts after 100 ms, so finding the flag
    // still unset shows that open, subscribe and write all completed while the other was blocked.
    EXPECT_FALSE(firstDone.load()) << "another connection waited for the blocked write";
    otherDone = true;
  });
  auto w = call("proxy.write", writeParams(sid, big, ",\"timeout_ms\":1500"));
  firstDone = true;
  // Joined before the checks, so a failing assertion cannot leave a running thread that uses the
  // test's local variables.
  side.join();
  EXPECT_TRUE(otherDone.load());
  // A missed deadline gives "stream_error", not "not_found", because the stream is kept.
  EXPECT_EQ(w.code(), "stream_error");
  EXPECT_NE(w.message().find("i/o timeout"), std::string::npos) << w.message();

  // The stream stays registered; once the peer drains, a later write goes through.
  std::thread drain([&] {
    // What the timed-out write already passed to the socket still lies ahead of new data, so it
    // has to be read away before later writes find room.
    char buf[65536];
    while (::recv(drainFd.load(), buf, sizeof buf, 0) > 0) {
    }
  });
  auto later = call("proxy.write", writeParams(sid, "after"));
  EXPECT_TRUE(later.ok()) << later.message();
  // No deadline at all (0) also completes against a reading peer.
  auto noDeadline = call("proxy.write", writeParams(sid, std::string(1 << 20, 'q'), ",\"timeout_ms\":0"));
  EXPECT_TRUE(noDeadline.ok()) << noDeadline.message();
  ::shutdown(drainFd.load(), SHUT_RDWR);
  // The stream is still open here; the shutdown above is what makes recv return so that the thread
  // can end.
  drain.join();
}

TEST_F(ProxyStreams, ConnectTimeoutIsHonoured) {
  // A listener whose backlog is full leaves further SYNs unanswered.
  yorbe::uniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so bind picks a free one; getsockname then fills in the actual number for
  // the client.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l.get(), 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  // Holds the sockets so that their connections stay open and keep occupying the listener's queue;
  // closing them could make room for the open under test.
  std::vector<yorbe::uniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because some of these connects are meant to find the queue full and would
    // otherwise hold up the test itself.
    yorbe::uniqueFd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(std::move(f));
  }
  // Lets the handshakes on loopback settle, so the queue is full before the measured call begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto r = call("proxy.open", openParams("127.0.0.1", port, ",\"timeout_ms\":300"));
  auto took = std::chrono::steady_clock::now() - start;
  // How many connections fit beyond the backlog depends on the kernel. If this one got through,
  // there was no timeout to observe, so the test is skipped and not failed.
  if (r.ok()) GTEST_SKIP() << "this kernel accepted past the backlog";
  EXPECT_EQ(r.code(), "open_failed");
  EXPECT_NE(r.message().find("timeout"), std::string::npos) << r.message();
  // Far above the requested 300 ms so that a busy machine passes, yet low enough to show that the
  // limit was applied.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
