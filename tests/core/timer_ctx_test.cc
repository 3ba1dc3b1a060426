/*
 * Drives a timer context by hand and checks its virtual clock, tick queue, plain and chained
 * timers, and counters. The context has no ticker, so time moves only when a test calls the
 * fixture's tick helper, which feeds wall-clock values into the main-loop handler. The fixture is
 * also the owner of the chained timers: they reach the context through it and report back to it,
 * and it records the tick and argument of each call. That makes exact firing ticks comparable.
 */
#include "core/timer_ctx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/support/sim_time.h"

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A timer context fed by hand, on a simulated clock that starts off a 10 ms
// boundary, with an owner for chained timers.
class TimerCtxTest : public ::testing::Test, public CHTimerOnEventAndTw {
 public:
  TimerCtx& GetTw() override { return *tctx; }
  void OnEvent(void* arg) override { calls.push_back({tctx->Ticks, arg}); }

 protected:
  struct Call {
    uint64_t tick;
    void* arg;
    bool operator==(const Call&) const = default;
  };

  // Declared before tctx because members are initialised in order and the context is built on this
  // clock. The odd 7 ms show that virtual time starts rounded down to a multiple of 10.
  testsupport::SimTime clock{base::TimeSource::WallTime(milliseconds(1'700'000'000'007))};
  std::unique_ptr<TimerCtx> tctx = NewTimerCtxNoTicker(clock);
  std::vector<Call> calls;

  // One tick whose wall time is the virtual time plus `skewMs`.
  void tick(uint64_t n = 1, int64_t skewMs = 0) {
    // The virtual time after this tick is the current one plus 10 ms, so a skew of 0 means the
    // tick arrived on time.
    for (uint64_t i = 0; i < n; i++) tctx->HandleTicksMainLoop(tctx->GetUnixMilli() + 10 + skewMs);
  }
};

TEST_F(TimerCtxTest, VirtualClockAdvancesTenMillisecondsPerTick) {
  EXPECT_EQ(tctx->GetUnixMilli(), 1'700'000'000'000);
  EXPECT_EQ(tctx->GetUnixSec(), 1'700'000'000);
  // 99 ticks make 990 ms, so the second has not changed yet; the next tick completes it.
  tick(99);
  EXPECT_EQ(tctx->GetUnixMilli(), 1'700'000'000'990);
  EXPECT_EQ(tctx->GetUnixSec(), 1'700'000'000);
  tick();
  EXPECT_EQ(tctx->GetUnixSec(), 1'700'000'001);
  EXPECT_EQ(tctx->Ticks, 100u);
  EXPECT_DOUBLE_EQ(tctx->TicksInSec(), 1.0);
  EXPECT_EQ(tctx->TwMaxAccurateSchedule(), 1023u);
}

// Without a ticker the tick queue is the one FeedTick fills, with the
// ticker's capacity.
TEST_F(TimerCtxTest, FedTicksQueueLikeTheTickersAndCloseEndsThem) {
  base::Chan<int64_t> c = tctx->GetC();
  for (int i = 0; i < kTickQueueCapacity; i++) ASSERT_TRUE(tctx->FeedTick(1000 + i));
  EXPECT_FALSE(tctx->FeedTick(2000));  // full
  // Takes the oldest tick and frees a slot, so the refusal after Close is due to the closing and
  // not to a full queue.
  EXPECT_EQ(c.TryTake(), 1000);
  tctx->Close();
  EXPECT_FALSE(tctx->FeedTick(2001));
  EXPECT_TRUE(c.Closed());
  auto ticking = NewTimerCtx(clock);
  EXPECT_FALSE(ticking->FeedTick(1));  // the ticker owns its queue
}

TEST_F(TimerCtxTest, StartConvertsDurationsToTicks) {
  struct Case {
    base::Duration d;
    // Durations are cut to whole 10 ms ticks with a minimum of one: 19 ms and 0 ms both give 1,
    // and 10230 ms gives 1023, the longest delay a plain timer keeps exactly.
    uint64_t tick;
  } cases[] = {{seconds(5), 500}, {milliseconds(19), 1}, {milliseconds(0), 1}, {milliseconds(10230), 1023}};
  for (const auto& c : cases) {
    uint64_t start = tctx->Ticks;
    CHTimerObj t;
    std::vector<uint64_t> fired;
    struct Rec {
      TimerCtx* tc;
      std::vector<uint64_t>* fired;
      void on() { fired->push_back(tc->Ticks); }
    } rec{tctx.get(), &fired};
    t.Bind<&Rec::on>(&rec);
    ASSERT_EQ(tctx->Start(t, c.d), RC_HTW_OK);
    EXPECT_TRUE(tctx->IsRunning(t));
    EXPECT_EQ(tctx->ActiveTimers(), 1u);
    // Runs five ticks past the due one, so a late or repeated firing would show up in the list.
    tick(c.tick + 5);
    EXPECT_EQ(fired, std::vector<uint64_t>{start + c.tick}) << c.d.count();
  }
  EXPECT_EQ(tctx->ProcessedEvents(), 4u);
}

// 1024 ticks: the inner timer first waits (1024 * 29) >> 5 = 928 ticks, then
// the remaining 96, and the owner is called on tick 1024 exactly.
TEST_F(TimerCtxTest, ChainedTimerFiresExactlyOnLongDelays) {
  CHTimerAcc acc;
  int arg = 0;
  acc.SetCB(this, &arg);
  acc.StartTicks(1024);
  EXPECT_EQ(acc.TargetTicks(), 1024u);
  tick(927);
  EXPECT_EQ(tctx->ProcessedEvents(), 0u);
  tick();
  EXPECT_EQ(tctx->ProcessedEvents(), 1u);  // first link of the chain, at 928
  EXPECT_TRUE(acc.IsRunning());
  tick(95);
  EXPECT_TRUE(calls.empty());
  tick();
  EXPECT_EQ(calls, (std::vector<Call>{{1024, &arg}}));

  // Delays on both sides of the 1023-tick limit. The context is not reset between rounds, so each
  // delay also starts from a different wheel position.
  for (uint64_t n : {1u, 1022u, 1023u, 5000u, 70000u, 300000u}) {
    calls.clear();
    uint64_t start = tctx->Ticks;
    acc.StartTicks(n);
    tick(n + 10);
    EXPECT_EQ(calls, (std::vector<Call>{{start + n, &arg}})) << n;
  }
}

TEST_F(TimerCtxTest, ChainedTimerZeroCallsSynchronouslyAndStopIsHarmless) {
  CHTimerAcc acc;
  acc.SetCB(this, nullptr);
  acc.Stop();  // never started
  // A zero delay calls the owner from within StartTicks, so the call is recorded at tick 0 before
  // any tick has run.
  acc.StartTicks(0);
  EXPECT_EQ(calls, (std::vector<Call>{{0, nullptr}}));
  acc.Start(seconds(30));
  acc.Stop();
  acc.Stop();
  // 30 s is 3000 ticks, so 3100 would have covered the stopped timer's due time.
  tick(3100);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(tctx->ActiveTimers(), 0u);
}

TEST_F(TimerCtxTest, CountersAndTimeSkew) {
  Json meta = tctx->Cdbv()->MarshalMetaJson();
  EXPECT_EQ(tctx->Cdbv()->Name(), "timerw");
  ASSERT_EQ(tctx->Cdbv()->Vec().size(), 2u);
  EXPECT_EQ(tctx->Cdbv()->Vec()[0]->Name(), "timerw");
  EXPECT_EQ(tctx->Cdbv()->Vec()[1]->Name(), "timerw time skew");
  EXPECT_EQ(
      meta["timerw"]["meta"].dump(),
      R"([{"name":"activeTimer","help":"active timers","unit":"timers","no_clear":false,"zero":false,"info":18,"skip_obs":false},)"
      R"({"name":"processedEvents","help":"processed events","unit":"","no_clear":false,"zero":false,"info":18,"skip_obs":false},)"
      R"({"name":"ticks","help":"ticks","unit":"ops","no_clear":false,"zero":false,"info":18,"skip_obs":false}])");
  // Six ticks in all: three on time, two 12 ms late and one 5 ms early. They land in the ranges
  // 0:7, 8:15 and the negative one.
  tick(3);
  tick(2, 12);
  tick(1, -5);
  Json v = tctx->Cdbv()->MarshalValues(false);
  // Counters that are zero are left out of the values, so only ticks appears here.
  EXPECT_EQ(v["timerw"].dump(), R"({"ticks":6})");
  EXPECT_EQ(v["timerw time skew"]["0:7"], 3);
  EXPECT_EQ(v["timerw time skew"]["8:15"], 2);
  EXPECT_EQ(v["timerw time skew"]["-2147483648:-1"], 1);
  // Only three ranges were hit, so the skew table, unlike the counters above, also lists empty
  // ranges.
  EXPECT_EQ(v["timerw time skew"].size(), 13u);
}

using TimerCtxDeathTest = TimerCtxTest;

TEST_F(TimerCtxDeathTest, NegativeDurationsEndTheProcess) {
  CHTimerObj t;
  t.SetCB([](void*) {}, nullptr);
  EXPECT_DEATH((void)tctx->Start(t, milliseconds(-10)), "negative timer duration");
  CHTimerAcc acc;
  acc.SetCB(this, nullptr);
  // Cutting -1 ms to whole ticks would give 0, a valid delay, so the sign has to be checked on the
  // duration itself.
  EXPECT_DEATH(acc.Start(milliseconds(-1)), "negative timer duration");
}

}  // namespace
}  // namespace core
