/*
 * Exercises a bounded queue between threads and the one-shot signal that can interrupt a wait on
 * it. Offers report refusal through their result, while pop waits and tells by its status whether
 * it got an item, the queue was closed, the signal fired or time ran out. Closing refuses new
 * items but leaves queued ones to be popped first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/queue.h"

using namespace yorbe;
using namespace std::chrono_literals;

TEST(BoundedQueue, OfferNeverBlocksAndRefusesWhenFull) {
  boundedQueue<int> q(2);
  EXPECT_TRUE(q.tryOffer(1));
  EXPECT_TRUE(q.tryOffer(2));
  EXPECT_FALSE(q.tryOffer(3));
  int v = 0;
  EXPECT_EQ(q.pop(v), popStatus::item);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(q.tryOffer(3));
}

TEST(BoundedQueue, MergeFoldsIntoTheTailAndTakesNoRoom) {
  boundedQueue<std::string> q(2);
  auto offer = [&](std::string v) {
    // The first callback sees the newest queued item and returns whether it absorbed the value;
    // only on false is the second one's value queued on its own. With the limit of 4, "ab" takes
    // in "cd", but "abcd" cannot take "ef".
    return q.tryMergeOrOffer(
        [&](std::string& tail) {
          if (tail.size() + v.size() > 4) return false;
          tail += v;
          return true;
        },
        [&] { return v; });
  };
  EXPECT_TRUE(offer("ab"));
  EXPECT_TRUE(offer("cd"));   // folded: "abcd"
  EXPECT_TRUE(offer("ef"));   // no room left in the tail: a second item
  EXPECT_TRUE(offer("g"));    // "efg"
  // The tail is "efg", so merging would make 6 characters, and both slots are taken.
  EXPECT_FALSE(offer("hij"));  // neither merges nor fits
  EXPECT_EQ(q.size(), 2u);
  std::string v;
  EXPECT_EQ(q.pop(v), popStatus::item);
  EXPECT_EQ(v, "abcd");
  // The pop freed a slot, so the value that was refused before now enters as its own item.
  EXPECT_TRUE(offer("hij"));
  q.close();
  EXPECT_FALSE(offer("k"));  // closed refuses merges too
  EXPECT_EQ(q.pop(v), popStatus::item);
  EXPECT_EQ(v, "efg");
  EXPECT_EQ(q.pop(v), popStatus::item);
  EXPECT_EQ(v, "hij");
}

TEST(BoundedQueue, CloseDrainsThenReportsClosed) {
  boundedQueue<int> q(4);
  q.tryOffer(1);
  q.close();
  EXPECT_FALSE(q.tryOffer(2));
  int v = 0;
  EXPECT_EQ(q.pop(v), popStatus::item);
  EXPECT_EQ(q.pop(v), popStatus::closed);
}

TEST(BoundedQueue, PopWakesOnSignalFromAnotherThread) {
  boundedQueue<int> q(4);
  oneShot stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.fire();
  });
  int v;
  // Nothing is ever offered before this pop, so only the signal can end it.
  EXPECT_EQ(q.pop(v, &stop), popStatus::signalled);
  t.join();
  // An already fired signal returns at once, but queued items come first.
  q.tryOffer(5);
  EXPECT_EQ(q.pop(v, &stop), popStatus::item);
  EXPECT_EQ(q.pop(v, &stop), popStatus::signalled);
}

TEST(BoundedQueue, PopTimesOut) {
  boundedQueue<int> q(1);
  int v;
  EXPECT_EQ(q.pop(v, nullptr, 10ms), popStatus::timeout);
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothingAccepted) {
  boundedQueue<int> q(64);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      // Offers may fail while the 64 slots are full, so the total varies from run to run. Every
      // item is 1, which makes the consumer's sum a count to hold against the accepted offers.
      for (int i = 0; i < 5000; ++i)
        if (q.tryOffer(1)) accepted++;
    });
  int got = 0;
  std::thread consumer([&] {
    int v;
    while (q.pop(v) == popStatus::item) got += v;
  });
  for (auto& t : producers) t.join();
  // Closing after the producers have finished lets the consumer drain what is left and then leave
  // its loop; without it the last pop would wait forever.
  q.close();
  consumer.join();
  EXPECT_EQ(got, accepted.load());
  EXPECT_GT(got, 0);
}

TEST(OneShot, FiresOnceAndRunsLateListenersAtOnce) {
  oneShot s;
  int calls = 0;
  oneShot::token tok;
  EXPECT_TRUE(s.listen([&] { calls++; }, &tok));
  s.fire();
  s.fire();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.waitFor(0ms));
  // False means the signal had already fired: the callback has run during this call, as the count
  // of 2 shows.
  EXPECT_FALSE(s.listen([&] { calls++; }, &tok));
  EXPECT_EQ(calls, 2);
}
