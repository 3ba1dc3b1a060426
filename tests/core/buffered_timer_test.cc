#include "core/buffered_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/timer_ctx.h"
#include "tests/support/sim_time.h"

namespace core {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kStartMs = 1'700'000'000'000;

// Takes one tick, failing after a (real) second.
int64_t takeTick(base::Chan<int64_t> c) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  int64_t ms = -1;
  EXPECT_TRUE(c.Take(ctx, ms).ok()) << "no tick";
  cancel();
  return ms;
}

// Waits until the ticker thread blocks putting into the full channel.
bool awaitTickerBlocked(const base::Chan<int64_t>& c) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (c.Waiting() == 0) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BufferedTimer, RefusesCapacityBelowOne) {
  for (int cap : {0, -1}) {
    auto t = NewBufferedTimer(milliseconds(10), cap);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "invalid capacity parameter");
  }
}

// Uneven clock steps do not shift the tick grid: 100 steps of 7 ms give
// exactly the 70 ticks of start + k * 10 ms.
TEST(BufferedTimer, TicksFollowTheGridWithoutDrift) {
  testsupport::SimTime clock{base::TimeSource::WallTime(milliseconds(kStartMs))};
  auto t = NewBufferedTimer(milliseconds(10), 200, clock);
  ASSERT_TRUE(t.ok());
  base::Chan<int64_t> c = (*t)->GetC();
  for (int i = 0; i < 100; i++) {
    clock.Advance(milliseconds(7));
    // Let the ticker see each step, so its wall readings are those of the
    // step: it is done once it sleeps on an instant ahead again.
    ASSERT_TRUE(clock.AwaitSleepers(1));
    ASSERT_EQ(c.Len(), static_cast<size_t>((i + 1) * 7 / 10));
  }
  std::vector<int64_t> ticks;
  while (auto ms = c.TryTake()) ticks.push_back(*ms);
  ASSERT_EQ(ticks.size(), 70u);
  for (size_t k = 0; k < ticks.size(); k++) {
    // Tick k+1 is due at (k+1)*10 ms and seen at the first 7 ms step at or after it.
    int64_t due = static_cast<int64_t>(k + 1) * 10;
    int64_t seen = (due + 6) / 7 * 7;
    EXPECT_EQ(ticks[k], kStartMs + seen) << k;
  }
  (*t)->Stop();
}

// A consumer that falls 2 s behind finds 50 queued ticks, then gets the
// overdue ones back to back; no tick is lost.
TEST(BufferedTimer, BlockedConsumerCatchesUpWithoutLoss) {
  testsupport::SimTime clock{base::TimeSource::WallTime(milliseconds(kStartMs))};
  auto t = NewBufferedTimer(milliseconds(10), kTickQueueCapacity, clock);
  ASSERT_TRUE(t.ok());
  base::Chan<int64_t> c = (*t)->GetC();
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(awaitTickerBlocked(c));
  EXPECT_EQ(c.Len(), 50u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(takeTick(c), kStartMs + 2000) << i;
  ASSERT_TRUE(clock.AwaitSleepers(1));  // the ticker waits for tick 201
  EXPECT_EQ(c.Len(), 0u);               // nothing beyond the 200 due ticks
  clock.Advance(milliseconds(10));
  EXPECT_EQ(takeTick(c), kStartMs + 2010);
  (*t)->Stop();
  EXPECT_TRUE(c.Closed());
  (*t)->Stop();  // twice is harmless
}

}  // namespace
}  // namespace core
