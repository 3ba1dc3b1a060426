#include "core/timerw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace core {
namespace {

// A wheel configured like the timer context's, a tick counter, and timers
// that record the tick they fired on.
class WheelTest : public ::testing::Test {
 public:
  struct Probe {
    WheelTest* test = nullptr;
    CHTimerObj timer;
    std::vector<uint64_t> fired;
    void onTimer() { fired.push_back(test->now); }
  };

  void SetUp() override { ASSERT_EQ(wheel.InitTW(1024, 16, 3), RC_HTW_OK); }

  CNATimerWheel wheel;
  uint64_t now = 0;

  std::unique_ptr<Probe> probe() {
    auto p = std::make_unique<Probe>();
    p->test = this;
    p->timer.Bind<&Probe::onTimer>(p.get());
    return p;
  }
  void tick(uint64_t n = 1) {
    for (uint64_t i = 0; i < n; i++) {
      now++;
      wheel.OnTick(32);
    }
  }
  // Ticks until `p` fired or `limit` ticks passed; the tick of the first fire, relative to now.
  uint64_t ticksUntilFired(Probe& p, uint64_t limit) {
    uint64_t start = now;
    while (p.fired.empty() && now - start < limit) tick();
    return p.fired.empty() ? 0 : p.fired.front() - start;
  }
};

TEST_F(WheelTest, InitDerivesLevelParameters) {
  EXPECT_EQ(wheel.WheelSize(), 1024u);
  EXPECT_EQ(wheel.WheelLevel1Shift(), 6u);
  EXPECT_EQ(wheel.WheelLevel1Err(), 63u);
  EXPECT_EQ(wheel.NoExceedFactor(), 29u);
  EXPECT_EQ(wheel.CntDiv(), 64u);
  EXPECT_EQ(wheel.ExData(1).cntDiv, 64u);
  EXPECT_EQ(wheel.ExData(2).cntDiv, 4096u);
  EXPECT_EQ(wheel.MaxLevels(), 3u);
}

TEST(WheelInit, RefusesBadShapes) {
  struct Case {
    uint32_t size, div;
    uint8_t levels;
    RCtw want;
  } cases[] = {
      {1000, 16, 3, RC_HTW_ERR_NO_LOG2},
      {1024, 3, 3, RC_HTW_ERR_NO_LOG2},
      {1024, 16, 5, RC_HTW_ERR_MAX_WHEELS},
      {1024, 16, 0, RC_HTW_ERR_MAX_WHEELS},
      {1024, 2048, 3, RC_HTW_ERR_NOT_ENOUGH_BITS},
      {1u << 20, 1, 3, RC_HTW_ERR_NOT_ENOUGH_BITS},
      {1024, 16, 4, RC_HTW_OK},
      {256, 256, 1, RC_HTW_OK},
  };
  for (const auto& c : cases) {
    CNATimerWheel w;
    EXPECT_EQ(w.InitTW(c.size, c.div, c.levels), c.want) << c.size << " " << c.div << " " << int{c.levels};
  }
}

TEST(RCtwText, NamesEveryCode) {
  struct Case {
    int32_t v;
    const char* text;
  } cases[] = {
      {0, "RC_HTW_OK"},           {-1, "RC_HTW_ERR_NO_RESOURCES"}, {-2, "RC_HTW_ERR_TIMER_IS_ON"},
      {-3, "RC_HTW_ERR_NO_LOG2"}, {-4, "RC_HTW_ERR_MAX_WHEELS"},   {-5, "RC_HTW_ERR_NOT_ENOUGH_BITS"},
      {-6, "Unknown RC_HTW_ERR"}, {7, "Unknown RC_HTW_ERR"}};
  for (const auto& c : cases) EXPECT_STREQ(RCtw(c.v).String(), c.text);
}

// Level 0 is exact, also across the wrap of the position (start offsets).
TEST_F(WheelTest, ShortTimersFireOnTheirExactTick) {
  for (uint64_t offset : {0u, 1u, 700u, 1023u}) {
    for (uint32_t n : {0u, 1u, 2u, 63u, 64u, 65u, 512u, 1022u, 1023u}) {
      tick(offset);
      auto p = probe();
      ASSERT_EQ(wheel.Start(p->timer, n), RC_HTW_OK);
      EXPECT_EQ(p->timer.Wheel(), 0);
      EXPECT_EQ(wheel.ActiveTimers(), 1u);
      EXPECT_EQ(ticksUntilFired(*p, 2000), std::max(n, 1u)) << "n=" << n << " offset=" << offset;
      EXPECT_EQ(p->fired.size(), 1u);
      EXPECT_FALSE(p->timer.IsRunning());
      EXPECT_EQ(wheel.ActiveTimers(), 0u);
    }
  }
}

// Upper levels fire within the level's error bound and never late, whatever
// the phase of the level when the timer starts.
TEST_F(WheelTest, LongTimersFireEarlyWithinTheLevelBound) {
  struct Case {
    uint32_t ticks;
    uint8_t level;
    uint64_t maxEarly;
  } cases[] = {
      {1024, 1, 126},  {1087, 1, 126},   {1088, 1, 126},   {5000, 1, 126},
      {65472, 1, 126}, {65473, 2, 8190}, {70000, 2, 8190}, {1'000'000, 2, 8190},
  };
  for (uint64_t phase : {0u, 1u, 33u, 63u, 64u + 17u, 4095u}) {
    for (const auto& c : cases) {
      tick(phase);
      auto p = probe();
      ASSERT_EQ(wheel.Start(p->timer, c.ticks), RC_HTW_OK);
      EXPECT_EQ(p->timer.Wheel(), c.level) << c.ticks;
      uint64_t at = ticksUntilFired(*p, c.ticks + 1);
      ASSERT_NE(at, 0u) << "never fired: " << c.ticks << " phase " << phase;
      EXPECT_LE(at, c.ticks) << "late: " << c.ticks << " phase " << phase;
      EXPECT_GE(at + c.maxEarly, c.ticks) << "too early: " << c.ticks << " phase " << phase;
    }
  }
}

// Beyond the reach of the top level a timer waits a full revolution and is
// re-placed with the ticks it still has to wait.
TEST_F(WheelTest, TimerBeyondTopLevelIsReplacedWithItsRemainder) {
  const uint32_t n = 1023u * 4096u + 20000u;
  auto p = probe();
  ASSERT_EQ(wheel.Start(p->timer, n), RC_HTW_OK);
  EXPECT_EQ(p->timer.Wheel(), 2);
  EXPECT_EQ(p->timer.TicksLeft(), 20000u);
  uint64_t at = ticksUntilFired(*p, n + 1);
  ASSERT_NE(at, 0u);
  EXPECT_LE(at, n);
  EXPECT_GE(at + 2 * 4096, n);
  EXPECT_EQ(wheel.ActiveTimers(), 0u);
  EXPECT_EQ(wheel.ProcessedEvents(), 1u);
}

TEST_F(WheelTest, CallbackRestartingItsOwnTimerFiresOnSchedule) {
  struct Self {
    WheelTest* t;
    CHTimerObj timer;
    std::vector<uint64_t> fired;
    void onTimer() {
      fired.push_back(t->now);
      if (fired.size() < 4) (void)t->wheel.Start(timer, 7);
    }
  } s{this, {}, {}};
  s.timer.Bind<&Self::onTimer>(&s);
  ASSERT_EQ(wheel.Start(s.timer, 7), RC_HTW_OK);
  tick(100);
  EXPECT_EQ(s.fired, (std::vector<uint64_t>{7, 14, 21, 28}));
  EXPECT_EQ(wheel.ActiveTimers(), 0u);
}

TEST_F(WheelTest, StopFromAnotherCallbackInTheSameBucket) {
  auto victim = probe();
  struct Killer {
    CNATimerWheel* w;
    CHTimerObj* victim;
    CHTimerObj timer;
    void onTimer() { (void)w->Stop(*victim); }
  } k{&wheel, &victim->timer, {}};
  k.timer.Bind<&Killer::onTimer>(&k);
  ASSERT_EQ(wheel.Start(k.timer, 5), RC_HTW_OK);        // first in the bucket
  ASSERT_EQ(wheel.Start(victim->timer, 5), RC_HTW_OK);  // behind it
  tick(10);
  EXPECT_TRUE(victim->fired.empty());
  EXPECT_EQ(wheel.ActiveTimers(), 0u);
  EXPECT_EQ(wheel.ProcessedEvents(), 1u);
}

TEST_F(WheelTest, StopOfIdleTimerIsHarmlessAndStoppedTimerNeverFires) {
  auto p = probe();
  EXPECT_EQ(wheel.Stop(p->timer), RC_HTW_OK);
  ASSERT_EQ(wheel.Start(p->timer, 2000), RC_HTW_OK);
  EXPECT_EQ(wheel.Stop(p->timer), RC_HTW_OK);
  EXPECT_EQ(wheel.Stop(p->timer), RC_HTW_OK);
  EXPECT_EQ(wheel.ActiveTimers(), 0u);
  tick(3000);
  EXPECT_TRUE(p->fired.empty());
}

TEST_F(WheelTest, DestroyingARunningTimerStopsIt) {
  {
    auto p = probe();
    ASSERT_EQ(wheel.Start(p->timer, 10), RC_HTW_OK);
    EXPECT_EQ(wheel.ActiveTimers(), 1u);
  }
  EXPECT_EQ(wheel.ActiveTimers(), 0u);
  tick(20);  // the freed timer must not be touched
  EXPECT_EQ(wheel.ProcessedEvents(), 0u);
}

// A crowded upper-level bucket is spread over its period: at least 32 per
// tick, at most max(32, ceil(count / 64)), all within the 64 ticks.
TEST_F(WheelTest, CrowdedUpperBucketIsDrainedWithinItsPeriod) {
  for (size_t count : {100u, 3000u}) {
    std::vector<std::unique_ptr<Probe>> ps;
    for (size_t i = 0; i < count; i++) {
      ps.push_back(probe());
      ASSERT_EQ(wheel.Start(ps.back()->timer, 2000), RC_HTW_OK);
      ASSERT_EQ(ps.back()->timer.Wheel(), 1);
    }
    std::vector<uint64_t> perTick;
    uint64_t before = wheel.ProcessedEvents();
    while (wheel.ActiveTimers() > 0) {
      tick();
      uint64_t fired = wheel.ProcessedEvents() - before;
      before = wheel.ProcessedEvents();
      if (fired > 0 || !perTick.empty()) perTick.push_back(fired);
    }
    while (!perTick.empty() && perTick.back() == 0) perTick.pop_back();
    const uint64_t cap = std::max<uint64_t>(32, (count + 63) / 64);
    EXPECT_LE(perTick.size(), 64u) << count;
    for (size_t i = 0; i + 1 < perTick.size(); i++) EXPECT_EQ(perTick[i], cap) << count << " tick " << i;
    EXPECT_LE(perTick.back(), cap);
  }
}

using WheelDeathTest = WheelTest;

// Programming errors end the process the one way core::fatal does: the
// fixed message on one line of standard error, status 1.
TEST_F(WheelDeathTest, ImpossibleStartsEndTheProcess) {
  auto p = probe();
  ASSERT_EQ(wheel.Start(p->timer, 3), RC_HTW_OK);
  EXPECT_EXIT((void)wheel.Start(p->timer, 3), ::testing::ExitedWithCode(1),
              "^ can't start a running timer \n$");
  CHTimerObj noCb;
  EXPECT_EXIT((void)wheel.Start(noCb, 3), ::testing::ExitedWithCode(1), "without a callback");
}

}  // namespace
}  // namespace core
