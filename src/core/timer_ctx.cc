/*
 * Turns queued ticks into the main loop's time. Each handled tick raises the tick count, moves the
 * virtual clock forward by 10 ms and then drives the timer wheel, whose callbacks run inside that
 * call. Ticks come either from a ticker or from a queue the caller feeds. The accurate timer on
 * top re-arms a wheel timer in shrinking steps and compares the shared tick count with its target
 * to know when to call its owner.
 */
#include "core/timer_ctx.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/die.h"

namespace core {

namespace {

int64_t truncatedToTick(int64_t ms) { return ms - ms % kTickInterval.count(); }

// Rounds down, so 19 ms is 1 tick and 9 ms is 0.
uint64_t ticksOf(base::Duration d) {
  if (d.count() < 0) fatal(" negative timer duration ");
  return static_cast<uint64_t>(d / kTickInterval);
}

}  // namespace

TimerCtx::TimerCtx(const base::TimeSource& clock, std::unique_ptr<BufferedTimer> ticker)
    : timer_(std::move(ticker)), cdbv_(NewCCounterDbVec("timerw")) {
  // The fed queue stays invalid when a ticker exists; FeedTick and Close rely on that to tell the
  // modes apart.
  if (!timer_) fedTicks_ = base::Chan<int64_t>(kTickQueueCapacity);
  unixMilli_ = truncatedToTick(base::UnixMilli(clock.Now()));
  unixSec_ = unixMilli_ / 1000;
  if (!timerw_.InitTW(1024, 16, 3).ok()) fatal("can't init timew");
  timeSkew_.InitWhiteList({-32, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  cdbv_->Add(NewCCounterDb(
      "timerw",
      {
          {.Counter = timerw_.ActiveTimersPtr(),
           .Name = "activeTimer",
           .Help = "active timers",
           .Unit = "timers",
           .Info = ScInfo,
           .Live = true},
          {.Counter = timerw_.ProcessedEventsPtr(),
           .Name = "processedEvents",
           .Help = "processed events",
           .Info = ScInfo},
          {.Counter = &Ticks, .Name = "ticks", .Help = "ticks", .Unit = "ops", .Info = ScInfo, .Live = true},
      }));
  cdbv_->Add(timeSkew_.GetCountersDb("timerw time skew"));
}

RCtw TimerCtx::Start(CHTimerObj& t, base::Duration d) {
  uint64_t ticks = ticksOf(d);
  return StartTicks(t,
                    static_cast<uint32_t>(std::min<uint64_t>(ticks, std::numeric_limits<uint32_t>::max())));
}

base::Chan<int64_t> TimerCtx::GetC() const { return timer_ ? timer_->GetC() : fedTicks_; }

bool TimerCtx::FeedTick(int64_t wallMs) { return fedTicks_.valid() && fedTicks_.TryPut(wallMs); }

void TimerCtx::Close() {
  if (timer_) timer_->Stop();
  if (fedTicks_.valid()) fedTicks_.Close();
}

void TimerCtx::HandleTicksMainLoop(int64_t wallMs) {
  loop_.Check("TimerCtx::HandleTicksMainLoop");
  // Count and clock move before the wheel, so callbacks see the new tick; CHTimerAcc::onEvent
  // compares Ticks with its target and needs this order.
  Ticks.fetch_add(1, std::memory_order_relaxed);
  unixMilli_ += kTickInterval.count();
  unixSec_ = unixMilli_ / 1000;
  timerw_.OnTick(32);
  timeSkew_.AddVal(static_cast<int32_t>(wallMs - unixMilli_));
}

std::unique_ptr<TimerCtx> NewTimerCtx(const base::TimeSource& clock) {
  auto ticker = NewBufferedTimer(kTickInterval, kTickQueueCapacity, clock);
  if (!ticker.ok()) fatal("can't start the ticker: {}", ticker.error());
  return std::make_unique<TimerCtx>(clock, std::move(*ticker));
}

std::unique_ptr<TimerCtx> NewTimerCtxNoTicker(const base::TimeSource& clock) {
  return std::make_unique<TimerCtx>(clock, nullptr);
}

// ---- CHTimerAcc ----

void CHTimerAcc::SetCB(CHTimerOnEventAndTw* owner, void* arg) {
  cbAndTw_ = owner;
  arg_ = arg;
  timer_.SetCB(&CHTimerAcc::onEvent, this);
}

uint32_t CHTimerAcc::getTicks(uint64_t n) const {
  const CNATimerWheel& w = cbAndTw_->GetTw().Wheel();
  // Short delays go to level 0, which is exact. Longer ones are cut to 29/32 so that the coarse
  // step ends before the target: on a fresh wheel 2000 becomes 1812, fires at tick 1793, and the
  // 207 left run exactly.
  if (n < w.WheelSize() - 1) return static_cast<uint32_t>(n);
  return static_cast<uint32_t>((n * w.NoExceedFactor()) >> 5);
}

void CHTimerAcc::StartTicks(uint64_t ticks) {
  if (ticks == 0) {
    cbAndTw_->OnEvent(arg_);
    return;
  }
  TimerCtx& tw = cbAndTw_->GetTw();
  targetTicks_ = tw.Ticks + ticks;
  tw.StartTicks(timer_, getTicks(ticks));
}

void CHTimerAcc::Start(base::Duration d) { StartTicks(ticksOf(d)); }

void CHTimerAcc::Stop() {
  if (cbAndTw_ != nullptr) cbAndTw_->GetTw().Stop(timer_);
}

void CHTimerAcc::onEvent(void* self) {
  auto* acc = static_cast<CHTimerAcc*>(self);
  TimerCtx& tw = acc->cbAndTw_->GetTw();
  if (acc->targetTicks_ == tw.Ticks) {
    acc->cbAndTw_->OnEvent(acc->arg_);
    return;
  }
  uint64_t rem = acc->targetTicks_ - tw.Ticks;
  // A target already passed makes the unsigned subtraction wrap to a huge value, so it ends here
  // too.
  if (rem > 4294967294u) fatal(" impossible timer remainder {} ", rem);
  tw.StartTicks(acc->timer_, acc->getTicks(rem));
}

}  // namespace core
