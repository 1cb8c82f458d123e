/*
 * Checks when a serve loop gives up for lack of clients, and how a freshly started daemon reports
 * over a pipe that it is up. The countdown is tested first with made-up time points and no
 * waiting, then through a real socket with short timeouts. The readiness tests play both ends of
 * the pipe: they feed bytes to the waiting side, then read what the signalling side writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "persistent/daemon_start.h"
#include "persistent/router.h"
#include "persistent/router_idle.h"
#include "support/process.h"

using namespace yorbe;
using namespace std::chrono_literals;

TEST(RouterIdle, ClockCountsFromTheLastActivity) {
  routerIdleClock c(300ms, 100ms);
  auto t0 = routerIdleClock::clock::now();
  EXPECT_EQ(c.step(false, t0), 100ms);
  EXPECT_EQ(c.step(false, t0 + 250ms), 50ms);
  EXPECT_EQ(c.step(true, t0 + 260ms), 100ms);  // a client resets the countdown
  EXPECT_EQ(c.step(false, t0 + 300ms), 100ms);
  // The countdown starts at the first idle step after activity, here t0 + 300 ms, not at the
  // active step itself: 250 ms have passed, so 50 of the 300 remain. Counted from t0 + 260 ms the
  // answer would be 10 ms.
  EXPECT_EQ(c.step(false, t0 + 550ms), 50ms);
  EXPECT_EQ(c.step(false, t0 + 600ms), std::nullopt);
}

TEST(RouterIdle, ServeLoopExitsAfterIdleTimeButNotWhileAClientIsConnected) {
  testsupport::tempDir dir;
  std::string path = dir / "r.sock";
  auto listener = unixListen(path);
  ASSERT_TRUE(listener);
  auto verify = [](std::string_view t) { return persistentDaemonTokensEqual(t, "secret"); };
  persistentDaemonServeConfig cfg;
  cfg.idleTimeout = 400ms;
  cfg.pollStep = 50ms;
  auto start = std::chrono::steady_clock::now();
  // The task uses listener, verify and cfg by reference, so they are declared before the future,
  // whose destructor waits for the loop to end.
  auto done = std::async(std::launch::async, [&] {
    return servePersistentDaemonWithVerifierConfig(listener->get(), verify, 2, cfg);
  });
  auto conn = unixConnect(path, 1s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(authenticatePersistentDaemonClientWithTimeout(conn->get(), "secret", 1s));
  EXPECT_EQ(done.wait_for(900ms), std::future_status::timeout) << "exited while a client was connected";
  conn->reset();
  auto closedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto idleFor = std::chrono::steady_clock::now() - closedAt;
  EXPECT_GE(idleFor, 300ms);  // counted from the disconnect, not from the start
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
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
    // Closing the write end lets the row with no bytes reach end of file at once; left open, it
    // would run into the time-out instead.
    p->write.reset();
    auto st = waitPersistentDaemonReady(std::move(p->read), "/x/daemon.log");
    EXPECT_EQ(st ? "" : st.error().msg, r.want) << r.written;
  }
  // A child that never answers: the wait gives up after 5 s.
  auto p = makePipe();
  // p still owns the write end, so the wait sees neither data nor end of file.
  auto start = std::chrono::steady_clock::now();
  auto st = waitPersistentDaemonReady(std::move(p->read), "/x/daemon.log");
  EXPECT_EQ(st.error().msg, "persistent daemon did not become ready; log: /x/daemon.log");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(DaemonReadiness, SignalWritesOnlyToADescriptorAboveStderr) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  // The signal closes the descriptor it is given, so it gets a duplicate and p->write keeps its
  // own.
  int fd = ::dup(p->write.get());
  ASSERT_GE(fd, 3);
  setenv("YORBE_REMOTE_DAEMON_READY_FD", (" " + std::to_string(fd) + " ").c_str(), 1);
  signalPersistentDaemonReady();
  p->write.reset();
  char buf[16] = {};
  EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "ready\n");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed after signalling

  setenv("YORBE_REMOTE_DAEMON_READY_FD", "2", 1);
  signalPersistentDaemonReady();
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  unsetenv("YORBE_REMOTE_DAEMON_READY_FD");
}
