// Local stream sockets: dialing a listener whose backlog is full.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/socket.h"
#include "support/process.h"

using namespace yorbe;
using namespace std::chrono_literals;

TEST(UnixConnect, FullBacklogWaitsForRoomThenTimesOut) {
  testsupport::tempDir d;
  std::string path = d / "s.sock";
  auto l = unixListen(path, 1);
  ASSERT_TRUE(l);
  // Fill the backlog: nothing accepts yet.
  std::vector<uniqueFd> queued;
  for (;;) {
    auto c = unixConnect(path, 50ms);
    if (!c) {
      EXPECT_EQ(c.error().code, kTimeoutCode) << c.error().msg;
      break;
    }
    ASSERT_LT(queued.size(), 16u) << "the backlog never filled";
    queued.push_back(std::move(*c));
  }
  // A dial that never finds room is a time-out, never an unconnected socket.
  auto start = std::chrono::steady_clock::now();
  auto full = unixConnect(path, 200ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().msg, "dial unix " + path + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // Room made while a dial waits: it connects, and the listener gets its byte.
  std::thread acceptor([&] {
    std::this_thread::sleep_for(100ms);
    auto a = acceptWithTimeout(l->get(), 1s);
    EXPECT_TRUE(a);
  });
  auto late = unixConnect(path, 3s);
  acceptor.join();
  ASSERT_TRUE(late) << late.error().msg;
  EXPECT_EQ(::write(late->get(), "x", 1), 1);
}
