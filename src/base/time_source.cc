/*
 * Implements TimeSource on the system clocks, leaving sleeping and deadlines to Context.
 */
#include "base/time_source.h"

namespace base {

namespace {

class RealTime final : public TimeSource {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return base::Clock::now(); }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    MonoTime now = base::Clock::now();
    // A time already reached skips the sleep but still reports the context's error.
    if (t <= now) return ctx.Err();
    return ctx.Sleep(t - now);
  }
  std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime t) const override {
    return base::WithDeadline(parent, t);
  }
};

}  // namespace

const TimeSource& RealTimeSource() {
  // Initialized once, on first use, even with concurrent callers.
  static const RealTime real;
  return real;
}

}  // namespace base
