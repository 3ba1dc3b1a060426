#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "tests/support/instant_time.h"
#include "tests/support/sim_time.h"

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), kCanceled));
  EXPECT_TRUE(Context::Background().Err().ok());
}

// Deadlines on a simulated clock: the context ends exactly when the clock
// reaches its instant, and its children with it.
TEST(Context, DeadlineEndsContextAndIsInherited) {
  testsupport::SimTime clock;
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), clock.Monotonic() + 30ms);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  clock.Advance(29ms);
  EXPECT_FALSE(child.Done());
  std::thread advance([&] { clock.Advance(1ms); });
  Error slept = child.Sleep(1h);  // ends with the simulated deadline
  advance.join();
  EXPECT_EQ(slept.message(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  auto [past, cancel_past] = clock.WithDeadline(Context::Background(), clock.Monotonic());
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
  auto [realPast, cancel_real] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(realPast.Err(), kDeadlineExceeded));
}

TEST(Context, SimulatedDeadlinesFollowOnlyTheirClock) {
  struct Case {
    const char* name;
    Duration timeout;
    Duration advance;
    bool cancelFirst;
    Error want;
  };
  const Case cases[] = {
      {"not reached", 5s, 4999ms, false, Error()},
      {"reached", 5s, 5s, false, kDeadlineExceeded},
      {"passed", 5s, 1h, false, kDeadlineExceeded},
      {"cancelled before", 5s, 1h, true, kCanceled},
  };
  for (const Case& c : cases) {
    testsupport::SimTime clock;
    auto [ctx, cancel] = clock.WithTimeout(Context::Background(), c.timeout);
    if (c.cancelFirst) cancel();
    clock.Advance(c.advance);
    EXPECT_EQ(ctx.Err(), c.want) << c.name;
  }
  // A real deadline far ahead does not shorten a simulated one, nor the reverse.
  testsupport::SimTime clock;
  auto [real, cancel_real] = WithTimeout(Context::Background(), 1h);
  auto [sim, cancel_sim] = clock.WithTimeout(real, 2h);
  clock.Advance(90min);
  EXPECT_FALSE(sim.Done());
  clock.Advance(30min);
  EXPECT_TRUE(Is(sim.Err(), kDeadlineExceeded));
  EXPECT_FALSE(real.Done());
}

// InstantTime jumps; a sleep past its context's deadline stops there.
TEST(Context, InstantTimeSleepStopsAtItsContextsDeadline) {
  testsupport::InstantTime clock;
  auto start = clock.Monotonic();
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(clock.SleepUntil(ctx, start + 4s).ok());
  EXPECT_TRUE(Is(clock.SleepUntil(ctx, start + 1min), kDeadlineExceeded));
  EXPECT_EQ(clock.Monotonic(), start + 10s);
  EXPECT_EQ(clock.Waits(), (std::vector<Duration>{4s, 6s}));
  // A real deadline is on another scale and does not cut the sleep.
  auto [real, cancel_real] = WithTimeout(Context::Background(), 1s);
  EXPECT_TRUE(clock.SleepUntil(real, start + 48h).ok());
  EXPECT_EQ(clock.Monotonic(), start + 48h);
}

// The real clock's deadline service: the one test where wall time runs (1 ms),
// since no other clock reaches that thread.
TEST(Context, RealDeadlineEndsTheContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  Chan<int> done(1);
  DoneSubscription sub = ctx.OnDone([done]() mutable { (void)done.TryPut(1); });
  int one = 0;
  EXPECT_TRUE(done.Take(Context::Background(), one).ok());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndSubscriptionUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, dropped{0};
  DoneSubscription keep = ctx.OnDone([&] { fired++; });
  {
    DoneSubscription gone = ctx.OnDone([&] { dropped++; });
  }
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  DoneSubscription after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_TRUE(Is(child.Err(), kCanceled));
}

}  // namespace
}  // namespace base
