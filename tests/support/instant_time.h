// InstantTime: a clock for tests of retry and interval waits. It stands at a
// chosen instant; every SleepUntil returns at once (with the context's error
// when it has ended), moves the clock to the instant waited for and records
// how long the wait would have been. Wall and monotonic time move together.
// Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/time_source.h"

namespace testsupport {

class InstantTime final : public base::TimeSource {
 public:
  explicit InstantTime(WallTime start = WallTime(std::chrono::hours(24 * 20000))) : start_(start) {}

  WallTime Now() const override {
    std::lock_guard l(mu_);
    return start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  MonoTime Monotonic() const override {
    std::lock_guard l(mu_);
    return MonoTime() + elapsed_;
  }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    if (ctx.Done()) return ctx.Err();
    std::lock_guard l(mu_);
    waits_.push_back(t - (MonoTime() + elapsed_));
    elapsed_ = t - MonoTime();
    return {};
  }

  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent, MonoTime t) const override {
    return base::WithDeadline(parent, base::Clock::now() + (t - Monotonic()));
  }

  void Advance(base::Duration d) {
    std::lock_guard l(mu_);
    elapsed_ += d;
  }
  // The length of every wait so far, in order.
  std::vector<base::Duration> Waits() const {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  WallTime start_;
  mutable base::Duration elapsed_{0};
  mutable std::vector<base::Duration> waits_;
};

}  // namespace testsupport
