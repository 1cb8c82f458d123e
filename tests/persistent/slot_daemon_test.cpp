// The slot daemons' shared start-up, admission and accept loop, with the readiness
// pipe and the idle clock they build on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"
#include "persistent/daemon_idle.h"
#include "persistent/slot_daemon.h"
#include "support/process.h"

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

// One line from fd within 5 s ("" on time-out or end); buf keeps what follows it.
std::string readLine(int fd, std::string& buf) {
  (void)setDeadline(fd, 5s);
  // One read may bring several lines. The surplus stays in buf, so later calls on the same
  // descriptor must pass the same buf; a line already in it is returned without reading.
  while (buf.find('\n') == std::string::npos) {
    char tmp[4096];
    auto n = socketRead(fd, tmp, sizeof tmp);
    if (!n || *n == 0) return "";
    buf.append(tmp, *n);
  }
  auto pos = buf.find('\n');
  std::string l = buf.substr(0, pos);
  buf.erase(0, pos + 1);
  return l;
}

// Drops whatever is still pending until end of file. A failed read, a passed deadline included,
// counts as not closed, so a connection that merely stays silent does not pass.
bool peerClosed(int fd) {
  (void)setDeadline(fd, 10s);
  char tmp[256];
  for (;;) {
    auto n = socketRead(fd, tmp, sizeof tmp);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

const std::string authLine(const std::string& token) {
  // The token goes into the JSON unescaped, so it must not contain quotes or backslashes. The
  // closing newline ends the frame; text appended after it is the next one.
  return R"({"id":"auth","method":"daemon.auth","params":{"token":")" + token + "\"}}\n";
}

// An accept loop whose connections echo lines back with a prefix ("boom" throws),
// busy while `busy` is set; connections alone keep it busy only with countConns.
struct echoDaemon {
  explicit echoDaemon(std::chrono::milliseconds idle, bool countConns = false) {
    path = dir / "d.sock";
    listener = std::move(*unixListen(path));
    auto p = makePipe();
    log = std::move(*p);
    slotServeConfig cfg;
    cfg.role = "echo";
    cfg.idleTimeout = idle;
    cfg.pollStep = 20ms;
    cfg.authTimeout = 2s;
    // The rule ignores the connection count it is handed and looks at busy alone. With countConns
    // it stays unset, and the accept loop falls back to counting open connections.
    if (!countConns) cfg.active = [this](long long) { return busy.load(); };
    // Started last, because the task uses listener and log from its first moment. cfg is copied
    // since it dies with the constructor; this is captured, so the object has to stay where it is.
    served = std::async(std::launch::async, [this, cfg] {
      auto verify = [](std::string_view t) { return persistentDaemonTokensEqual(t, "secret"); };
      return acceptSlotDaemonConns(listener.get(), verify, log.write.get(), cfg,
                                   [](int fd, bufferedReader& reader, stdioFrameWriter&) {
                                     // A frame keeps its newline, as the comparison with "boom\n"
                                     // shows, so "hi\n" goes back as "echo hi\n" without adding
                                     // one. Returning ends this connection only.
                                     for (;;) {
                                       frameRead fr = readRPCFrame(reader, 1024);
                                       if (fr.err || fr.eof) return;
                                       if (fr.bytes == "boom\n") throw std::runtime_error("echo blew up");
                                       if (!socketWriteAll(fd, "echo " + fr.bytes)) return;
                                     }
                                   });
    });
  }
  // Shutting the listener down gets the accept loop to return even when no idle time is set; the
  // wait then keeps the members alive until the task has stopped using them.
  ~echoDaemon() {
    ::shutdown(listener.get(), SHUT_RDWR);
    // A test that called served.get() has already emptied the future, and waiting on an empty one
    // is undefined.
    if (served.valid()) served.wait();
  }
  testsupport::tempDir dir;
  std::string path;
  uniqueFd listener;
  fdPair log;
  // Written by the test's thread and read by the serving one, hence atomic.
  std::atomic<bool> busy{false};
  std::future<status> served;
};

}  // namespace

TEST(SlotDaemonAccept, AdmitsOnlyTheTokenAndHandsOnWhatFollowedIt) {
  // The test relies on a zero idle time switching the idle exit off: busy is never set, yet the
  // daemon has to outlast all the clients below.
  echoDaemon d(0ms);
  struct row {
    std::string first;  // what the client sends first, in one write
    std::string want;   // the first line it gets back
  } rows[] = {
      // What follows the auth line in the same write reaches the handler.
      {authLine("secret") + "hi\n", R"("authenticated":true)"},
      {authLine("wrong"), "invalid persistent daemon token"},
      {R"({"id":7,"method":"ping"})" "\n", "persistent daemon authentication required"},
  };
  for (const auto& r : rows) {
    auto c = unixConnect(d.path, 2s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(socketWriteAll(c->get(), r.first));
    std::string buf;
    std::string got = readLine(c->get(), buf);
    EXPECT_NE(got.find(r.want), std::string::npos) << got;
    if (r.want.find("authenticated") != std::string::npos) {
      // The same buf is passed again, because the echo may have arrived together with the
      // authentication reply.
      EXPECT_EQ(readLine(c->get(), buf), "echo hi");
    } else {
      EXPECT_TRUE(peerClosed(c->get())) << r.first;  // one answer, then the door closes
    }
  }
  // A client that says nothing is cut after the admission time.
  auto silent = unixConnect(d.path, 2s);
  ASSERT_TRUE(silent);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peerClosed(silent->get()));
  // The admission time is 2 s; the bound leaves half a second of slack and still rules out an
  // immediate cut.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(SlotDaemonAccept, AFaultInAHandlerIsLoggedWithTheRoleAndServingGoesOn) {
  echoDaemon d(0ms);
  auto c = unixConnect(d.path, 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(socketWriteAll(c->get(), authLine("secret") + "boom\n"));
  EXPECT_TRUE(peerClosed(c->get()));
  std::string buf;
  // rfind with position 0 matches only at the start of the line, so the role has to come first in
  // the log entry.
  EXPECT_EQ(readLine(d.log.read.get(), buf).rfind("echo: recovered panic in connection handler", 0), 0u) << buf;
  auto next = unixConnect(d.path, 2s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(socketWriteAll(next->get(), authLine("secret") + "again\n"));
  std::string nbuf;
  (void)readLine(next->get(), nbuf);
  EXPECT_EQ(readLine(next->get(), nbuf), "echo again");
}

TEST(SlotDaemonAccept, IdleTimeFollowsTheDaemonsOwnRuleAndOpenConnectionsAreCut) {
  {
    // The daemon's rule alone: a connected client does not keep it (the holder's case).
    echoDaemon d(300ms);
    // Set before connecting, so that the 300 ms cannot run out while the client is still
    // authenticating.
    d.busy = true;
    auto c = unixConnect(d.path, 2s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(socketWriteAll(c->get(), authLine("secret")));
    std::string buf;
    ASSERT_NE(readLine(c->get(), buf).find("authenticated"), std::string::npos);
    // 700 ms is more than twice the idle time, so a countdown that ignored busy would have ended
    // by now.
    EXPECT_EQ(d.served.wait_for(700ms), std::future_status::timeout) << "left while busy";
    d.busy = false;
    auto idleFrom = std::chrono::steady_clock::now();
    ASSERT_EQ(d.served.wait_for(5s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 250ms);
    EXPECT_TRUE(d.served.get());
    // The client never closed its end, so end of file here can only come from the daemon.
    EXPECT_TRUE(peerClosed(c->get())) << "the open connection was left to itself";
  }
  {
    // Without a rule, open connections keep it (the router's case).
    echoDaemon d(300ms, true);
    auto c = unixConnect(d.path, 2s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(socketWriteAll(c->get(), authLine("secret")));
    std::string buf;
    ASSERT_NE(readLine(c->get(), buf).find("authenticated"), std::string::npos);
    EXPECT_EQ(d.served.wait_for(700ms), std::future_status::timeout) << "left while a client was connected";
    // Closing the last client brings the connection count to zero, which starts the countdown.
    c->reset();
    ASSERT_EQ(d.served.wait_for(5s), std::future_status::ready);
  }
}

namespace {

// Points the home and socket directories into a temporary directory and clears any inherited root
// override. Paths are derived from these variables, so a test must call holderPathsForSlot after
// SetUp, as the body of a TEST_F does.
class slotDaemonEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", tmp.path().c_str(), 1);
    unsetenv("YORBE_REMOTE_DAEMON_ROOT");
    setenv("YORBE_REMOTE_DAEMON_SOCKET_DIR", (tmp / "sock").c_str(), 1);
  }
  void TearDown() override { unsetenv("YORBE_REMOTE_DAEMON_SOCKET_DIR"); }
  testsupport::tempDir tmp;
};

}  // namespace

TEST_F(slotDaemonEnv, OneDaemonPerSlotAndASecondLeavesTheFirstsSocketAlone) {
  auto derived = holderPathsForSlot("s1");
  ASSERT_TRUE(derived);
  auto first = slotDaemon::open(*derived, "slot busy");
  ASSERT_TRUE(first) << first.error().msg;
  const auto paths = (*first)->paths();
  struct stat st;
  ASSERT_EQ(::stat(paths.socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readPersistentDaemonTokenFile(paths.tokenPath), (*first)->token());

  auto second = slotDaemon::open(*derived, "slot busy");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().msg, "slot busy");
  // No accept loop runs in this test; connecting succeeds as soon as a listening socket with room
  // in its queue is behind the path.
  EXPECT_TRUE(unixConnect(paths.socketPath, 2s)) << "the running daemon's socket was replaced";

  // The verifier follows the token file.
  auto verify = (*first)->verifier();
  EXPECT_TRUE(verify((*first)->token()));
  EXPECT_FALSE(verify("nope"));

  (*first)->close();
  // close() removes the socket file and frees the slot while the object itself lives on, which is
  // why token() can still be asked for below.
  EXPECT_NE(::stat(paths.socketPath.c_str(), &st), 0);
  auto third = slotDaemon::open(*derived, "slot busy");
  ASSERT_TRUE(third) << third.error().msg;
  // The token outlives the daemon: a later one for the same slot takes it over, so clients that
  // hold it can still authenticate.
  EXPECT_EQ((*third)->token(), (*first)->token());
}

TEST(DaemonIdle, ClockCountsFromTheLastActivity) {
  daemonIdleClock c(300ms, 100ms);
  auto t0 = daemonIdleClock::clock::now();
  EXPECT_EQ(c.step(false, t0), 100ms);
  // The answer is the smaller of the poll step and the time left: 300 - 250 = 50 ms here, against
  // the full 100 ms step at t0.
  EXPECT_EQ(c.step(false, t0 + 250ms), 50ms);
  EXPECT_EQ(c.step(true, t0 + 260ms), 100ms);  // a client resets the countdown
  EXPECT_EQ(c.step(false, t0 + 300ms), 100ms);
  // Activity was last seen at 260 ms, but the count runs from the first idle step after it, at 300
  // ms. That leaves 50 ms here and nothing at 600 ms, where the empty result means time to exit.
  EXPECT_EQ(c.step(false, t0 + 550ms), 50ms);
  EXPECT_EQ(c.step(false, t0 + 600ms), std::nullopt);
}

TEST(DaemonReadiness, SignalsAndFailures) {
  struct row {
    std::string written;  // what the child writes before closing
    std::string want;     // empty: success
  } rows[] = {
      {"ready\n", ""},
      {"  ready \n", ""},
      {"ok\n", "persistent daemon sent unexpected readiness signal \"ok\"; log: /x/daemon.log"},
      {"", "persistent daemon exited before readiness signal; log: /x/daemon.log: EOF"},
  };
  for (const auto& r : rows) {
    auto p = makePipe();
    ASSERT_TRUE(p);
    (void)writeAll(p->write.get(), r.written);
    // Without this close the empty row would look like a child still starting up, and give the
    // time-out message instead of the EOF one.
    p->write.reset();
    auto st = waitPersistentDaemonReady(std::move(p->read), "/x/daemon.log");
    EXPECT_EQ(st ? "" : st.error().msg, r.want) << r.written;
  }
  // A child that never answers: the wait gives up after 5 s.
  auto p = makePipe();
  // The write end stays open in p, so only the time limit can end the wait.
  auto start = std::chrono::steady_clock::now();
  auto st = waitPersistentDaemonReady(std::move(p->read), "/x/daemon.log");
  EXPECT_EQ(st.error().msg, "persistent daemon did not become ready; log: /x/daemon.log");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(DaemonReadiness, SignalWritesOnlyToADescriptorAboveStderr) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  // A duplicate, because signalling closes the descriptor named in the variable; p->write would
  // otherwise close the same number a second time.
  int fd = ::dup(p->write.get());
  ASSERT_GE(fd, 3);
  setenv("YORBE_REMOTE_DAEMON_READY_FD", (" " + std::to_string(fd) + " ").c_str(), 1);
  signalPersistentDaemonReady();
  p->write.reset();
  char buf[16] = {};
  EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "ready\n");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed after signalling

  // Descriptor 2 is stderr: the signal must neither take it for the readiness pipe nor close it.
  setenv("YORBE_REMOTE_DAEMON_READY_FD", "2", 1);
  signalPersistentDaemonReady();
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  unsetenv("YORBE_REMOTE_DAEMON_READY_FD");
}
