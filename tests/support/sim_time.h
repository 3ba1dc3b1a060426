// SimTime: a simulated clock for tests of code that reads a base::TimeSource.
//
// Time stands still until the test calls Advance(); threads blocked in
// SleepUntil wake when the simulated monotonic time reaches their instant.
// Wall and monotonic time move together. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/time_source.h"

namespace testsupport {

class SimTime final : public base::TimeSource {
 public:
  explicit SimTime(WallTime wallStart = WallTime(std::chrono::milliseconds(1'700'000'000'000)))
      : wallStart_(wallStart) {}

  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  MonoTime Monotonic() const override {
    std::lock_guard lock(mu_);
    return MonoTime() + elapsed_;
  }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    // Subscribed before locking: the callback runs at once when ctx has ended.
    base::DoneSubscription sub = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return MonoTime() + elapsed_ >= t || ctx.Done(); });
    return ctx.Err();
  }

  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent, MonoTime t) const override {
    return base::WithDeadline(parent, base::Clock::now() + (t - Monotonic()));
  }

  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wallStart_;
  base::Duration elapsed_{0};
};

}  // namespace testsupport
