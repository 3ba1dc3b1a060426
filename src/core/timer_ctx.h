// TimerCtx: ticks, the virtual wall clock and the timer wheel of the main loop.
//
// The ticker thread puts one tick per 10 ms into GetC(); the main loop hands
// each tick's wall-clock milliseconds to HandleTicksMainLoop, which advances
// the virtual clock (GetUnixMilli) by exactly 10 ms, fires due timers and
// records the skew between tick time and virtual time. Modules start their
// intrusive CHTimerObj timers here; CHTimerAcc chains a timer so that delays
// longer than TwMaxAccurateSchedule() ticks still fire on their exact tick.
//
//   auto tctx = core::NewTimerCtx();
//   tctx->Start(myTimer, std::chrono::seconds(5));   // 500 ticks
//   // main loop: on a tick ms from tctx->GetC(): tctx->HandleTicksMainLoop(ms);
//
// Without a ticker (NewTimerCtxNoTicker) GetC() is a queue of the same
// capacity that the caller fills with FeedTick; tests/support/sim_loop.h does
// that on a simulated clock.
//
// Thread contract: everything but GetC() and FeedTick runs on the main loop
// thread: the creating thread until the loop claims it (ClaimLoopThread);
// Start, StartTicks, Stop and HandleTicksMainLoop end the process when called
// elsewhere, in every build. The ticker thread lives from NewTimerCtx until
// Close() (or destruction).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/time_source.h"
#include "core/buffered_timer.h"
#include "core/counters.h"
#include "core/histogram.h"
#include "core/thread.h"
#include "core/timerw.h"

namespace core {

inline constexpr std::chrono::milliseconds kTickInterval{10};
inline constexpr int kTickQueueCapacity = 50;

class TimerCtx {
 public:
  // Use NewTimerCtx. Without a ticker, the caller feeds HandleTicksMainLoop itself.
  TimerCtx(const base::TimeSource& clock, std::unique_ptr<BufferedTimer> ticker);
  TimerCtx(const TimerCtx&) = delete;
  TimerCtx& operator=(const TimerCtx&) = delete;
  ~TimerCtx() { Close(); }

  // ticks = d / 10 ms, truncated; a negative duration ends the process.
  RCtw Start(CHTimerObj& t, base::Duration d);
  RCtw StartTicks(CHTimerObj& t, uint32_t ticks) {
    loop_.Check("TimerCtx::StartTicks");
    return timerw_.Start(t, ticks);
  }
  RCtw Stop(CHTimerObj& t) {
    loop_.Check("TimerCtx::Stop");
    return timerw_.Stop(t);
  }
  bool IsRunning(const CHTimerObj& t) const { return t.IsRunning(); }

  int64_t GetUnixMilli() const { return unixMilli_; }
  int64_t GetUnixSec() const { return unixSec_; }
  double TicksInSec() const { return static_cast<double>(Ticks) * 0.01; }
  uint32_t TwMaxAccurateSchedule() const { return timerw_.WheelSize() - 1; }
  uint64_t ActiveTimers() const { return timerw_.ActiveTimers(); }
  uint64_t ProcessedEvents() const { return timerw_.ProcessedEvents(); }
  CNATimerWheel& Wheel() { return timerw_; }

  // The tick queue: the ticker's, or the one FeedTick fills.
  base::Chan<int64_t> GetC() const;
  // Without a ticker: queues a tick with its wall-clock milliseconds, for the
  // loop to take from GetC(). False when full, closed, or with a ticker. Any thread.
  bool FeedTick(int64_t wallMs);
  // Stops the ticker thread (or closes the fed queue); later calls do nothing.
  void Close();

  // The calling thread becomes the main loop thread (CThreadCtx::MainLoop).
  void ClaimLoopThread() { loop_.Claim(); }
  bool OnLoopThread() const { return loop_.OnLoop(); }

  // One tick, given its wall-clock time in milliseconds since 1970.
  void HandleTicksMainLoop(int64_t wallMs);

  // The vector "timerw" with the databases "timerw" and "timerw time skew".
  const std::shared_ptr<CCounterDbVec>& Cdbv() const { return cdbv_; }

  // Ticks handled so far. Written by the main loop only; atomic so that other
  // threads (the plain HTTP paths) may read a recent value.
  std::atomic<uint64_t> Ticks{0};

 private:
  std::unique_ptr<BufferedTimer> timer_;
  base::Chan<int64_t> fedTicks_;  // without a ticker
  LoopThreadCheck loop_;
  CNATimerWheel timerw_;
  std::shared_ptr<CCounterDbVec> cdbv_;
  int64_t unixMilli_ = 0;
  int64_t unixSec_ = 0;
  Int32Log2Histogram timeSkew_;
};

// The context with its 10 ms ticker (queue of 50) reading `clock`.
std::unique_ptr<TimerCtx> NewTimerCtx(const base::TimeSource& clock = base::RealTimeSource());
// The same without a ticker thread: tests and simulations feed the ticks.
std::unique_ptr<TimerCtx> NewTimerCtxNoTicker(const base::TimeSource& clock = base::RealTimeSource());

// What the owner of a CHTimerAcc provides.
class CHTimerOnEventAndTw {
 public:
  virtual TimerCtx& GetTw() = 0;
  virtual void OnEvent(void* arg) = 0;

 protected:
  ~CHTimerOnEventAndTw() = default;
};

// A timer exact on any delay: it re-arms its inner timer with at most 29/32 of
// the remaining ticks until the target tick is reached, then calls the owner.
class CHTimerAcc {
 public:
  void SetCB(CHTimerOnEventAndTw* owner, void* arg);
  // 0 calls the owner at once, before returning.
  void StartTicks(uint64_t ticks);
  // A negative duration ends the process.
  void Start(base::Duration d);
  void Stop();
  bool IsRunning() const { return timer_.IsRunning(); }
  uint64_t TargetTicks() const { return targetTicks_; }

 private:
  static void onEvent(void* self);
  uint32_t getTicks(uint64_t n) const;

  CHTimerOnEventAndTw* cbAndTw_ = nullptr;
  void* arg_ = nullptr;
  uint64_t targetTicks_ = 0;
  CHTimerObj timer_;
};

}  // namespace core
