// SimTime: a simulated clock for tests of code that reads a base::TimeSource.
//
// Time stands still until the test calls Advance(); threads blocked in
// SleepUntil wake when the simulated monotonic time reaches their instant, and
// contexts from WithDeadline/WithTimeout end with kDeadlineExceeded when it
// reaches theirs (the real clock never ends them). Wall and monotonic time
// move together. AwaitSleepers lets a test wait, without sleeping, until a
// worker has done what the last Advance allowed and waits on the clock again.
// Thread-safe.
//
//   testsupport::SimTime clock;
//   auto [ctx, cancel] = clock.WithTimeout(base::Context::Background(), 5s);
//   clock.Advance(5s);            // ctx.Err() is now kDeadlineExceeded
//   clock.AwaitSleepers(1);       // the worker sleeps on its next instant
#pragma once

#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "tests/support/sim_deadlines.h"

namespace testsupport {

class SimTime final : public base::TimeSource {
 public:
  explicit SimTime(WallTime wallStart = WallTime(std::chrono::milliseconds(1'700'000'000'000)))
      : wallStart_(wallStart) {}

  WallTime Now() const override {
    base::MutexLock lock(mu_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  MonoTime Monotonic() const override {
    base::MutexLock lock(mu_);
    return now();
  }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    // Subscribed before locking: the callback runs at once when ctx has ended.
    base::DoneSubscription sub = ctx.OnDone([this] {
      base::MutexLock l(mu_);
      cv_.NotifyAll();
    });
    base::UniqueLock lock(mu_);
    auto pos = sleepers_.insert(t);
    cv_.NotifyAll();  // AwaitSleepers may be waiting for this sleeper
    cv_.Wait(lock, [&] { return reached(t) || ctx.Done(); });
    sleepers_.erase(pos);
    return ctx.Err();
  }

  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent,
                                                          MonoTime t) const override {
    return deadlines_.Add(parent, t, Monotonic());
  }

  // Moves the clock forward; sleepers and deadlines due by then end.
  void Advance(base::Duration d) {
    MonoTime t;
    {
      base::MutexLock lock(mu_);
      elapsed_ += d;
      t = now();
    }
    deadlines_.ExpireDue(t);
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  // Blocks until at least `n` threads sleep on an instant still ahead of the
  // clock. Gives up (false) after `giveUp` of real time, so that a fault
  // fails the test instead of hanging it.
  bool AwaitSleepers(size_t n, std::chrono::seconds giveUp = std::chrono::seconds(30)) const {
    base::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, giveUp, [&] { return sleepersAhead() >= n; });
  }

 private:
  MonoTime now() const IA_REQUIRES(mu_) { return MonoTime() + elapsed_; }
  // Called with mu_ held, from wait predicates (lambdas the analysis sees as
  // unlocked).
  bool reached(MonoTime t) const IA_NO_THREAD_SAFETY_ANALYSIS { return now() >= t; }
  size_t sleepersAhead() const IA_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<size_t>(std::distance(sleepers_.upper_bound(now()), sleepers_.end()));
  }

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  const WallTime wallStart_;
  base::Duration elapsed_ IA_GUARDED_BY(mu_){0};
  // Instants the threads in SleepUntil wait for.
  mutable std::multiset<MonoTime> sleepers_ IA_GUARDED_BY(mu_);
  mutable SimDeadlines deadlines_;
};

}  // namespace testsupport
