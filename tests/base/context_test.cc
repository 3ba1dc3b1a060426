#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(Context, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  Error slept = child.Sleep(5s);
  EXPECT_EQ(slept.message(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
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
