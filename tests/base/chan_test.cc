#include "base/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "tests/support/sim_time.h"

using namespace std::chrono_literals;

namespace base {
namespace {

// Waits until `n` threads are blocked on `c` (or, with `items`, until it
// holds that many items). Another thread's state, no clock: a short yield.
template <typename T>
void awaitWaiting(const Chan<T>& c, size_t n) {
  while (c.Waiting() < n) std::this_thread::yield();
}
template <typename T>
void awaitLen(const Chan<T>& c, size_t n) {
  while (c.Len() < n) std::this_thread::yield();
}

TEST(Chan, BufferedPutTakeAndTryVariants) {
  Chan<int> c(2);
  EXPECT_TRUE(c.Put(Context::Background(), 1).ok());
  EXPECT_TRUE(c.TryPut(2));
  EXPECT_FALSE(c.TryPut(3));  // full
  EXPECT_EQ(c.Len(), 2u);
  int v = 0;
  EXPECT_TRUE(c.Take(Context::Background(), v).ok());
  EXPECT_EQ(v, 1);
  EXPECT_EQ(c.TryTake(), 2);
  EXPECT_EQ(c.TryTake(), std::nullopt);
}

// A burst of puts wakes one blocked taker; the takers wake each other, so
// every blocked taker gets an item. A broken chain leaves a taker asleep with
// items queued, and the join below hangs.
TEST(Chan, BurstOfPutsReachesEveryBlockedTaker) {
  constexpr int kTakers = 8;
  for (bool together : {false, true}) {
    Chan<int> c(2 * kTakers);
    std::vector<int> got(kTakers, -1);
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; i++) {
      takers.emplace_back([&c, &got, i] { EXPECT_TRUE(c.Take(Context::Background(), got[i]).ok()); });
    }
    awaitWaiting(c, kTakers);
    std::vector<int> items;
    for (int i = 0; i < kTakers + 2; i++) items.push_back(i);
    if (together) {
      EXPECT_EQ(c.TryPutAll(std::span<int>(items)), items.size());
    } else {
      for (int v : items) EXPECT_TRUE(c.TryPut(v));
    }
    for (auto& t : takers) t.join();
    std::vector<int> left;
    while (auto v = c.TryTake()) left.push_back(*v);
    EXPECT_EQ(left.size(), 2u) << together;
    std::vector<int> all = got;
    all.insert(all.end(), left.begin(), left.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, items) << together;  // each item taken exactly once
  }
}

TEST(Chan, TryPutAllStopsWhereTheChannelIsFull) {
  Chan<std::unique_ptr<int>> c(3);
  ASSERT_TRUE(c.TryPut(std::make_unique<int>(0)));
  std::vector<std::unique_ptr<int>> items;
  for (int i = 1; i <= 4; i++) items.push_back(std::make_unique<int>(i));
  EXPECT_EQ(c.TryPutAll(std::span<std::unique_ptr<int>>(items)), 2u);
  EXPECT_EQ(items[0], nullptr);  // moved into the channel
  ASSERT_NE(items[2], nullptr);  // left untouched
  EXPECT_EQ(*items[2], 3);
  for (int want = 0; want <= 2; want++) EXPECT_EQ(**c.TryTake(), want);
  c.Close();
  EXPECT_EQ(c.TryPutAll(std::span<std::unique_ptr<int>>(items).subspan(2)), 0u);
}

TEST(Chan, BlockedOperationsHonourContext) {
  testsupport::SimTime clock;
  Chan<int> c(1);
  ASSERT_TRUE(c.TryPut(1));
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 20ms);
  std::thread expire([&] {
    awaitWaiting(c, 1);  // the putter waits for room
    clock.Advance(20ms);
  });
  EXPECT_TRUE(Is(c.Put(ctx, 2), kDeadlineExceeded));
  expire.join();
  EXPECT_EQ(c.Waiting(), 0u);
  Chan<int> empty(1);
  int v;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread t([&, c = cancel2] {
    awaitWaiting(empty, 1);
    c();
  });
  EXPECT_TRUE(Is(empty.Take(ctx2, v), kCanceled));
  t.join();
}

TEST(Chan, CloseDrainsThenFails) {
  Chan<std::unique_ptr<int>> c(4);
  ASSERT_TRUE(c.Put(Context::Background(), std::make_unique<int>(5)).ok());
  c.Close();
  EXPECT_TRUE(Is(c.Put(Context::Background(), nullptr), kChanClosed));
  std::unique_ptr<int> out;
  EXPECT_TRUE(c.Take(Context::Background(), out).ok());
  EXPECT_EQ(*out, 5);
  EXPECT_TRUE(Is(c.Take(Context::Background(), out), kChanClosed));
}

TEST(Chan, HandOverReturnsOnlyOnceTaken) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TryPut(1));  // nobody is taking
  std::atomic<bool> put_done{false};
  std::thread producer([&] {
    EXPECT_TRUE(c.Put(Context::Background(), 42).ok());
    put_done = true;
  });
  awaitLen(c, 1);  // the item waits with its putter
  EXPECT_FALSE(put_done);
  int v = 0;
  EXPECT_TRUE(c.Take(Context::Background(), v).ok());
  producer.join();
  EXPECT_EQ(v, 42);
  // A hand-over abandoned by its context is taken back: nobody receives it.
  testsupport::SimTime clock;
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 10ms);
  std::thread expire([&] {
    awaitLen(c, 1);
    clock.Advance(10ms);
  });
  EXPECT_TRUE(Is(c.Put(ctx, 7), kDeadlineExceeded));
  expire.join();
  EXPECT_EQ(c.TryTake(), std::nullopt);
  std::thread again([&] { EXPECT_TRUE(c.Put(Context::Background(), 8).ok()); });
  EXPECT_TRUE(c.Take(Context::Background(), v).ok());
  EXPECT_EQ(v, 8);
  again.join();
}

TEST(Select, PicksAmongReadyAtRandomAndSeesClose) {
  Chan<int> a(1000), b(1000), never;
  int from_a = 0, from_b = 0;
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(a.TryPut(i));
    ASSERT_TRUE(b.TryPut(i));
  }
  for (int i = 0; i < 1000; i++) {
    std::optional<int> x, y, z;
    int idx = Select(Context::Background(), Recv(a, x), Recv(b, y), Recv(never, z));
    ASSERT_TRUE(idx == 0 || idx == 1);
    (idx == 0 ? from_a : from_b)++;
  }
  EXPECT_GT(from_a, 400);
  EXPECT_GT(from_b, 400);
  Chan<int> closing(1);
  closing.Close();
  std::optional<int> x;
  EXPECT_EQ(Select(Context::Background(), Recv(never, x), Recv(closing, x)), 1);
  EXPECT_FALSE(x.has_value());
}

TEST(Select, WakesOnPutFromOtherThreadOrContext) {
  Chan<int> a(1), b(0);
  std::thread t([&] {
    awaitWaiting(b, 1);  // the select waits on both channels
    EXPECT_TRUE(b.Put(Context::Background(), 9).ok());
  });
  std::optional<int> x, y;
  EXPECT_EQ(Select(Context::Background(), Recv(a, x), Recv(b, y)), 1);
  EXPECT_EQ(y, 9);
  t.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([&, cancel = cancel] {
    awaitWaiting(a, 1);
    cancel();
  });
  EXPECT_EQ(Select(ctx, Recv(a, x)), -1);
  c.join();
  EXPECT_EQ(TrySelect(Recv(a, x)), -1);
}

TEST(Chan, ManyProducersOneSelectingConsumerLoseNothing) {
  Chan<int> a(64), b(0);
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; i++) ASSERT_TRUE((p % 2 ? a : b).Put(Context::Background(), 1).ok());
    });
  }
  long sum = 0;
  for (int i = 0; i < 8 * kPerThread; i++) {
    std::optional<int> x, y;
    int idx = Select(Context::Background(), Recv(a, x), Recv(b, y));
    sum += idx == 0 ? *x : *y;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 8 * kPerThread);
}

// Puts signal the selects they found registered after releasing the lock,
// so a signal may reach a select that has returned, or the waiter of an
// ended thread that a new thread now uses. Short-lived selecting threads,
// two channels and producers that never pause: every item must arrive once
// and no select may sleep through an item (the joins below would hang).
TEST(Select, LateSignalsToReusedWaitersLoseNothing) {
  Chan<int> a(8), b(8);
  constexpr int kRounds = 200;
  constexpr int kPerRound = 4;  // selecting threads per round, one item each
  std::atomic<long> sum{0};
  std::thread producer([&] {
    for (int i = 0; i < kRounds * kPerRound; i++)
      ASSERT_TRUE((i % 2 ? a : b).Put(Context::Background(), 1).ok());
  });
  for (int r = 0; r < kRounds; r++) {
    std::vector<std::thread> consumers;
    for (int c = 0; c < kPerRound; c++) {
      consumers.emplace_back([&] {
        std::optional<int> x, y;
        int idx = Select(Context::Background(), Recv(a, x), Recv(b, y));
        sum += idx == 0 ? *x : *y;
      });
    }
    for (auto& t : consumers) t.join();
  }
  producer.join();
  EXPECT_EQ(sum.load(), kRounds * kPerRound);
}

}  // namespace
}  // namespace base
