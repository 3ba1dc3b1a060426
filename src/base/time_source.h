// TimeSource: where the timers take wall and monotonic time from.
//
// Production code uses RealTimeSource(); tests pass a simulated clock so that
// the ticker and everything aligned to wall-clock multiples run without sleeping.
// Implementations are thread-safe: the ticker thread waits on it while the main
// loop reads it.
#pragma once

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TimeSource {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = Clock::time_point;

  virtual ~TimeSource() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Blocks until Monotonic() >= t (at once when already past) or `ctx` ends,
  // whose error is then returned.
  virtual base::Error SleepUntil(const base::Context& ctx, MonoTime t) const = 0;
  // A child of `parent` that also ends, with kDeadlineExceeded, once
  // Monotonic() reaches `t`.
  virtual std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime t) const = 0;
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) const {
    return WithDeadline(parent, Monotonic() + d);
  }
};

// The system clocks; lives for the whole process.
const TimeSource& RealTimeSource();

// Milliseconds since 1970 of a wall-clock instant.
inline int64_t UnixMilli(TimeSource::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace base
