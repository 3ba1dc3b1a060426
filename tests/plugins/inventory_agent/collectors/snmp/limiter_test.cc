#include "plugins/inventory_agent/collectors/snmp/limiter.h"

#include <gtest/gtest.h>

#include <functional>

namespace inventory_agent::collectors::snmp {
namespace {

// Simulated time: a wait moves the clock on instead of waiting, and the test can
// end the context while the wait "sleeps". Monotonic time is on base::Clock's
// scale, so context deadlines compare with it.
class SimClock final : public base::TimeSource {
 public:
  WallTime Now() const override { return WallTime(now.time_since_epoch()); }
  MonoTime Monotonic() const override { return now; }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    slept += t - now;
    if (onSleep) onSleep();
    if (ctx.Done()) return ctx.Err();
    now = t;
    return {};
  }
  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent,
                                                          MonoTime t) const override {
    return base::WithDeadline(parent, t);
  }
  mutable base::Clock::time_point now{std::chrono::seconds(1000)};
  mutable base::Duration slept{0};
  std::function<void()> onSleep;
};

using std::chrono::milliseconds;

TEST(TokenBucketTest, StartsFullThenPacesAtRate) {
  SimClock clock;
  TokenBucket bucket(1000, 1000, clock);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(bucket.Wait(ctx, 1000).ok());
  EXPECT_EQ(clock.slept.count(), 0);
  ASSERT_TRUE(bucket.Wait(ctx, 400).ok());  // 400 tokens at 1000/s
  EXPECT_NEAR(std::chrono::duration<double>(clock.slept).count(), 0.4, 1e-6);
  clock.now += std::chrono::seconds(10);  // refills to the burst, not beyond
  clock.slept = {};
  ASSERT_TRUE(bucket.Wait(ctx, 1000).ok());
  ASSERT_TRUE(bucket.Wait(ctx, 100).ok());
  EXPECT_NEAR(std::chrono::duration<double>(clock.slept).count(), 0.1, 1e-6);
}

TEST(TokenBucketTest, RefusesAtOnceBeyondBurstOrDeadline) {
  SimClock clock;
  TokenBucket bucket(1000, 1000, clock);
  EXPECT_EQ(bucket.Wait(base::Context::Background(), 1200).message(),
            "rate: Wait(n=1200) exceeds limiter's burst 1000");

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  clock.now = *ctx.Deadline() - milliseconds(100);
  ASSERT_TRUE(bucket.Wait(base::Context::Background(), 1000).ok());
  EXPECT_EQ(bucket.Wait(ctx, 1000).message(), "rate: Wait(n=1000) would exceed context deadline");
  EXPECT_EQ(clock.slept.count(), 0);
  ASSERT_TRUE(bucket.Wait(ctx, 50).ok());  // 50 ms fit before the deadline
  EXPECT_NEAR(std::chrono::duration<double>(clock.slept).count(), 0.05, 1e-6);
  cancel();
}

TEST(TokenBucketTest, CancelledWaitGivesTokensBack) {
  SimClock clock;
  TokenBucket bucket(100, 100, clock);
  ASSERT_TRUE(bucket.Wait(base::Context::Background(), 100).ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  clock.onSleep = cancel;  // the context ends while the wait sleeps
  EXPECT_TRUE(base::Is(bucket.Wait(ctx, 50), base::kCanceled));
  EXPECT_TRUE(base::Is(bucket.Wait(ctx, 50), base::kCanceled));
  clock.onSleep = nullptr;
  clock.slept = {};
  // Had the cancelled waits kept their tokens, this one would wait a whole second.
  ASSERT_TRUE(bucket.Wait(base::Context::Background(), 50).ok());
  EXPECT_NEAR(std::chrono::duration<double>(clock.slept).count(), 0.5, 1e-6);
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
