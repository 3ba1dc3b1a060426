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

// Waits (really) until the channel holds n items.
bool waitLen(const base::Chan<int64_t>& c, size_t n) {
  for (int i = 0; i < 2000 && c.Len() != n; i++) std::this_thread::sleep_for(milliseconds(1));
  return c.Len() == n;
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
    // Let the ticker see each step, so its wall readings are those of the step.
    ASSERT_TRUE(waitLen(c, static_cast<size_t>((i + 1) * 7 / 10)));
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
  ASSERT_TRUE(waitLen(c, 50));
  for (int i = 0; i < 200; i++) EXPECT_EQ(takeTick(c), kStartMs + 2000) << i;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(c.Len(), 0u);  // nothing beyond the 200 due ticks
  clock.Advance(milliseconds(10));
  EXPECT_EQ(takeTick(c), kStartMs + 2010);
  (*t)->Stop();
  EXPECT_TRUE(c.Closed());
  (*t)->Stop();  // twice is harmless
}

// The same on the real clock, through a timer context: the virtual clock ends
// where it would have been without the block.
TEST(BufferedTimer, RealClockConsumerBlockedForTwoSeconds) {
  const auto t0 = base::Clock::now();
  auto tctx = NewTimerCtx();
  base::Chan<int64_t> c = tctx->GetC();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(c.Len(), 50u);
  // Drain until a tick arrives that was produced after we started draining
  // (the ticker has caught up with the present).
  const int64_t drainStartMs = base::UnixMilli(std::chrono::system_clock::now());
  int64_t ms = 0;
  do {
    ms = takeTick(c);
    tctx->HandleTicksMainLoop(ms);
  } while (ms >= 0 && ms < drainStartMs + 50);
  const auto elapsedTicks = (base::Clock::now() - t0) / milliseconds(10);
  EXPECT_LE(tctx->Ticks, static_cast<uint64_t>(elapsedTicks));
  EXPECT_GE(tctx->Ticks + 5, static_cast<uint64_t>(elapsedTicks));
  tctx->Close();
  EXPECT_TRUE(c.Closed());
}

}  // namespace
}  // namespace core
