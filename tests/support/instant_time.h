// InstantTime: a clock for tests of retry and interval waits. It stands at a
// chosen instant; every SleepUntil returns at once (with the context's error
// when it has ended), moves the clock to the instant waited for and records
// how long the wait would have been. Contexts from WithDeadline/WithTimeout
// end with kDeadlineExceeded when the clock reaches their instant; a sleep
// that would pass its own context's deadline stops there and returns that
// error. Wall and monotonic time move together. Thread-safe.
#pragma once

#include <chrono>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "tests/support/sim_deadlines.h"

namespace testsupport {

class InstantTime final : public base::TimeSource {
 public:
  explicit InstantTime(WallTime start = WallTime(std::chrono::hours(24 * 20000))) : start_(start) {}

  WallTime Now() const override {
    base::MutexLock l(mu_);
    return start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  MonoTime Monotonic() const override {
    base::MutexLock l(mu_);
    return MonoTime() + elapsed_;
  }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    if (ctx.Done()) return ctx.Err();
    MonoTime until = t;
    // Only a deadline of this clock cuts the sleep short; a real one is on another scale.
    if (auto d = ctx.Deadline(); d && *d < until && deadlines_.Pending(*d)) until = *d;
    {
      base::MutexLock l(mu_);
      waits_.push_back(until - (MonoTime() + elapsed_));
      if (until - MonoTime() > elapsed_) elapsed_ = until - MonoTime();
      until = MonoTime() + elapsed_;
    }
    deadlines_.ExpireDue(until);
    return ctx.Err();
  }

  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent,
                                                          MonoTime t) const override {
    return deadlines_.Add(parent, t, Monotonic());
  }

  void Advance(base::Duration d) {
    MonoTime t;
    {
      base::MutexLock l(mu_);
      elapsed_ += d;
      t = MonoTime() + elapsed_;
    }
    deadlines_.ExpireDue(t);
  }
  // The length of every wait so far, in order.
  std::vector<base::Duration> Waits() const {
    base::MutexLock l(mu_);
    return waits_;
  }

 private:
  mutable base::Mutex mu_;
  const WallTime start_;
  mutable base::Duration elapsed_ IA_GUARDED_BY(mu_){0};
  mutable std::vector<base::Duration> waits_ IA_GUARDED_BY(mu_);
  mutable SimDeadlines deadlines_;
};

}  // namespace testsupport
