// SimLoop: the real main loop on simulated time, for tests of anything that
// runs on the loop (timers, hand-off items, side jobs and their completions,
// RPC methods, modules with periodic work).
//
// A SimLoop owns a SimTime clock and a CThreadCtx built on it without the
// ticker thread. The test's thread is the loop thread. Each simulated tick
// moves the clock 10 ms, feeds one tick into the loop's tick queue and runs
// the loop's real select until idle: every hand-off item, RPC request, packet
// and tick that is ready is handled, and while side jobs are outstanding it
// waits (in the select, not by sleeping) for their completions, which real
// worker threads deliver through the hand-off queue. Contexts made with
// Clock().WithDeadline/WithTimeout end when the simulated clock reaches their
// instant. Nothing waits for wall time to pass; a real-time guard (30 s
// without any event while jobs are outstanding) fails the test instead of
// hanging it.
//
//   testsupport::SimLoop loop;                  // 4 side-job workers
//   auto m = NewMyModule({.ThreadCtx = &loop.Tctx(), .Clock = &loop.Clock()});
//   (*m)->Start();
//   loop.RunFor(std::chrono::minutes(5));      // 30000 ticks, jobs completed
//   EXPECT_EQ(counter("pushes"), 5);
//   loop.RunUntil([&] { return done; }, 10s);  // false when 10 s passed first
//
// Rules for the code under test: take time from loop.Clock() (or
// Tctx().Clock()), never from the system clocks. A side job must not wait for
// simulated time while the loop waits for it (nobody advances the clock in
// the meantime): give such a job's waits to the owner on the loop, or run
// with SimLoop::Options::WaitForJobs false and advance time while the job
// runs. Module threads that sleep on the clock are driven with Clock() as
// usual (SimTime::AwaitSleepers tells when they wait again).
//
// Thread contract: every member on the thread that made the SimLoop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "core/sidejob_context.h"
#include "core/thread_ctx.h"
#include "core/timer_ctx.h"
#include "tests/support/sim_time.h"

namespace testsupport {

class SimLoop {
 public:
  struct Options {
    core::SideJobMgrConf SideJobs{.NumWorkers = 4, .ChannelSize = 20000};
    base::TimeSource::WallTime Start =
        base::TimeSource::WallTime(std::chrono::milliseconds(1'700'000'000'000));
    // Whether running until idle waits for outstanding side jobs.
    bool WaitForJobs = true;
    // Real time allowed without any event while waiting for side jobs.
    std::chrono::seconds Guard = std::chrono::seconds(30);
  };

  SimLoop() : SimLoop(Options{}) {}
  explicit SimLoop(Options opts)
      : opts_(opts),
        clock_(std::make_unique<SimTime>(opts.Start)),
        tctx_(core::NewThreadCtx(
            0, core::ThreadCtxOptions{.SideJobs = opts.SideJobs, .Clock = clock_.get(), .Ticker = false})) {
    tctx_->WithDummyVeth();
  }
  ~SimLoop() { tctx_->Delete(); }
  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  core::CThreadCtx& Tctx() { return *tctx_; }
  SimTime& Clock() { return *clock_; }
  // Ticks handled so far.
  uint64_t Ticks() const { return tctx_->GetTickSim(); }

  // Handles everything ready (and, with WaitForJobs, every outstanding side
  // job's completion) without moving the clock. Stops early once the
  // shutdown mark is set.
  void RunUntilIdle() {
    for (;;) {
      if (tctx_->MarkedForShutdown()) return;
      if (tctx_->RunOnce(base::Context::Background(), false)) continue;
      if (!opts_.WaitForJobs || tctx_->GetSideJobMgr().Outstanding() == 0) return;
      auto [guard, cancel] = base::WithTimeout(base::Context::Background(), opts_.Guard);
      if (!tctx_->RunOnce(guard, true)) {
        ADD_FAILURE() << "SimLoop: " << tctx_->GetSideJobMgr().Outstanding()
                      << " side job(s) outstanding and no event for " << opts_.Guard.count() << " s";
        return;
      }
    }
  }

  // One tick: the clock moves 10 ms, the loop takes the tick (firing due
  // timers) and runs until idle. False once the shutdown mark is set.
  bool Tick() {
    RunUntilIdle();
    if (tctx_->MarkedForShutdown()) return false;
    clock_->Advance(core::kTickInterval);
    if (!tctx_->GetTimerCtx().FeedTick(base::UnixMilli(clock_->Now()))) {
      ADD_FAILURE() << "SimLoop: the tick queue refused a tick";
      return false;
    }
    RunUntilIdle();
    return !tctx_->MarkedForShutdown();
  }

  // Runs d / 10 ms ticks, or fewer when the shutdown mark is set first.
  // Returns the ticks run.
  uint64_t RunFor(base::Duration d) {
    const uint64_t start = Ticks();
    const uint64_t n = static_cast<uint64_t>(d / core::kTickInterval);
    for (uint64_t i = 0; i < n && Tick(); i++) {
    }
    RunUntilIdle();
    return Ticks() - start;
  }

  // Ticks until `done` holds (checked before each tick) or `limit` of
  // simulated time has passed; returns whether `done` held.
  bool RunUntil(const std::function<bool()>& done, base::Duration limit) {
    RunUntilIdle();
    uint64_t n = static_cast<uint64_t>(limit / core::kTickInterval);
    for (uint64_t i = 0; i < n; i++) {
      if (done()) return true;
      if (!Tick()) return done();
    }
    return done();
  }

 private:
  Options opts_;
  std::unique_ptr<SimTime> clock_;
  std::unique_ptr<core::CThreadCtx> tctx_;
};

}  // namespace testsupport
