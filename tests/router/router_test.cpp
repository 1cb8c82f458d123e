// The router's accept loop against real clients on a real socket.
#include <gtest/gtest.h>

#include <future>

#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "router/router.h"
#include "support/process.h"

using namespace yorbe;
using namespace std::chrono_literals;

TEST(RouterIdle, ServeLoopExitsAfterIdleTimeButNotWhileAClientIsConnected) {
  testsupport::tempDir dir;
  std::string path = dir / "r.sock";
  auto listener = unixListen(path);
  ASSERT_TRUE(listener);
  auto verify = [](std::string_view t) { return persistentDaemonTokensEqual(t, "secret"); };
  persistentDaemonServeConfig cfg;
  // The waits further down are chosen around this 400 ms limit: 900 ms must outlast it and 3 s
  // must leave room for it.
  cfg.idleTimeout = 400ms;
  cfg.pollStep = 50ms;
  auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    return servePersistentDaemonWithVerifierConfig(listener->get(), verify, 2, cfg);
  });
  auto conn = unixConnect(path, 1s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(authenticatePersistentDaemonClientWithTimeout(conn->get(), "secret", 1s));
  // 900 ms is more than twice the idle limit, so a loop that counted from its start and ignored
  // the open client would have ended by now.
  EXPECT_EQ(done.wait_for(900ms), std::future_status::timeout) << "exited while a client was connected";
  conn->reset();
  auto closedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto idleFor = std::chrono::steady_clock::now() - closedAt;
  EXPECT_GE(idleFor, 300ms);  // counted from the disconnect, not from the start
  // The 900 ms wait with the client connected and the 300 ms or more after the disconnect add up
  // to this lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
}
