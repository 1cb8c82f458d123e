#include "common/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

// Waits until the process runs at most n threads again; the count seen last.
int waitForThreadCount(int n, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int c = processThreadCount();
  while (c > n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    c = processThreadCount();
  }
  return c;
}

// Blocks until the token asks for stop.
void waitForStop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

TEST(TaskGroup, StopReachesEveryTaskAndCloseJoinsThem) {
  const int before = processThreadCount();
  std::atomic<int> stopped{0};
  {
    taskGroup g;
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(g.spawn("waiter", [&](std::stop_token st) {
        waitForStop(st);
        std::this_thread::sleep_for(20ms);  // still running after the stop request
        ++stopped;
      }));
    EXPECT_EQ(g.running(), 8u);
    EXPECT_EQ(processThreadCount(), before + 8);
    EXPECT_FALSE(g.waitIdle(50ms));
    g.stopAndJoin();
    // Every task saw its token and had returned when the close came back.
    EXPECT_EQ(stopped.load(), 8);
    EXPECT_EQ(g.running(), 0u);
    EXPECT_EQ(processThreadCount(), before);
    // A closed group starts nothing.
    bool ran = false;
    EXPECT_FALSE(g.spawn("late", [&](std::stop_token) { ran = true; }));
    g.stopAndJoin();  // a second close is harmless
    EXPECT_FALSE(ran);
  }
  // The destructor alone does the same.
  std::atomic<bool> sawStop{false};
  {
    taskGroup g;
    ASSERT_TRUE(g.spawn("waiter", [&](std::stop_token st) {
      waitForStop(st);
      sawStop = true;
    }));
  }
  EXPECT_TRUE(sawStop.load());
  EXPECT_EQ(processThreadCount(), before);
}

TEST(TaskGroup, RequestStopWakesTasksThatThenEndOnTheirOwn) {
  taskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn("waiter", [&](std::stop_token st) {
      waitForStop(st);
      ++done;
    }));
  g.requestStop();
  EXPECT_TRUE(g.waitIdle(10s));
  EXPECT_EQ(done.load(), 3);
  // Tasks that returned are joined as the group goes on; many short tasks leave no
  // threads behind while the group lives.
  const int before = processThreadCount();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.spawn("short", [](std::stop_token) {}));
  EXPECT_TRUE(g.waitIdle(10s));
  EXPECT_LE(waitForThreadCount(before), before);
}

TEST(TaskGroup, JoiningTheCurrentTasksLeavesTheGroupOpen) {
  taskGroup g;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn("first", [&](std::stop_token st) {
      waitForStop(st);
      std::this_thread::sleep_for(20ms);
      ++stopped;
    }));
  g.stopAndJoinCurrent();
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(g.running(), 0u);
  // A later task gets a token that has not been stopped, until the group closes.
  std::promise<bool> stoppedAtStart;
  std::atomic<bool> sawStop{false};
  ASSERT_TRUE(g.spawn("later", [&](std::stop_token st) {
    stoppedAtStart.set_value(st.stop_requested());
    waitForStop(st);
    sawStop = true;
  }));
  EXPECT_FALSE(stoppedAtStart.get_future().get());
  g.stopAndJoin();
  EXPECT_TRUE(sawStop.load());
}

TEST(TaskGroup, ClosedFromOneOfItsOwnTasks) {
  const int before = processThreadCount();
  std::atomic<int> othersStopped{0};
  std::promise<void> closedInside;
  std::atomic<bool> closerFinished{false};
  auto g = std::make_unique<taskGroup>();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g->spawn("other", [&](std::stop_token st) {
      waitForStop(st);
      ++othersStopped;
    }));
  ASSERT_TRUE(g->spawn("closer", [&](std::stop_token) {
    g->stopAndJoin();  // joins the others, cannot join itself
    // The others are done by now.
    EXPECT_EQ(othersStopped.load(), 3);
    closedInside.set_value();
    std::this_thread::sleep_for(100ms);
    closerFinished = true;
  }));
  ASSERT_EQ(closedInside.get_future().wait_for(10s), std::future_status::ready);
  // The owner's close waits for the task that is still finishing.
  g.reset();
  EXPECT_TRUE(closerFinished.load());
  // Its thread is joined by the reaper; nothing is left.
  EXPECT_EQ(waitForThreadCount(before), before);
}

TEST(TaskGroup, ASecondCloserWaitsForTheFirstOnesJoins) {
  taskGroup g;
  std::promise<void> stopping;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(g.spawn("slow to stop", [&](std::stop_token st) {
    waitForStop(st);
    stopping.set_value();
    std::this_thread::sleep_for(300ms);
    finished = true;
  }));
  std::thread first([&] { g.stopAndJoin(); });
  // The first closer has taken the task and is joining it now.
  ASSERT_EQ(stopping.get_future().wait_for(10s), std::future_status::ready);
  g.stopAndJoin();
  EXPECT_TRUE(finished.load()) << "the second close returned while a task still ran";
  first.join();
}

TEST(TaskGroup, FaultsAreContainedAndLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  taskGroup g;
  g.setFaultLog([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  std::atomic<bool> neighbourStopped{false};
  ASSERT_TRUE(g.spawn("neighbour", [&](std::stop_token st) {
    waitForStop(st);
    neighbourStopped = true;
  }));
  ASSERT_TRUE(g.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.spawn("odd thrower", [](std::stop_token) { throw 42; }));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.running() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g.running(), 1u);  // only the neighbour is left
  // The group still works after the faults.
  std::promise<int> p;
  ASSERT_TRUE(g.spawn("after", [&](std::stop_token) { p.set_value(7); }));
  EXPECT_EQ(p.get_future().get(), 7);
  g.stopAndJoin();
  EXPECT_TRUE(neighbourStopped.load());
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0].rfind("fault in odd thrower: unknown fault\n", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("fault in thrower: boom\n", 0), 0u) << lines[1];
}

TEST(TaskGroup, SpawnsAndClosesRacingFromManyThreads) {
  const int before = processThreadCount();
  for (int round = 0; round < 20; ++round) {
    taskGroup g;
    std::atomic<int> started{0}, ended{0};
    std::vector<std::thread> spawners;
    for (int s = 0; s < 4; ++s)
      spawners.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          bool ok = g.spawn("worker", [&](std::stop_token st) {
            ++started;
            waitForStop(st);
            ++ended;
          });
          if (!ok) break;  // the group is closing
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    g.stopAndJoin();
    // Whatever got in before the close has ended with it.
    EXPECT_EQ(started.load(), ended.load());
    for (auto& t : spawners) t.join();
    EXPECT_EQ(started.load(), ended.load());
  }
  EXPECT_EQ(waitForThreadCount(before), before);
}
