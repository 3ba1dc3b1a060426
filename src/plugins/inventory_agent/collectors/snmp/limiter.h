// Token-bucket rate limiter for the SNMP query client's outgoing byte budget.
//
// A bucket fills at `rate` tokens per second up to `burst` and starts full.
// Wait(ctx, n) takes n tokens, sleeping until they are available; it fails at
// once, taking nothing, when n exceeds the burst or when the context's
// deadline would pass before the tokens are there, and returns the context's
// error (giving the tokens back) when the context ends during the wait.
// A limiter belongs to one client and is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/context.h"

namespace inventory_agent::collectors::snmp {

// Time source of the limiter; tests substitute a simulated one.
class LimiterClock {
 public:
  virtual ~LimiterClock() = default;
  virtual base::Clock::time_point Now() = 0;
  // Waits `d` or until `ctx` ends (then returns its error).
  virtual base::Error Sleep(const base::Context& ctx, base::Duration d) = 0;
  // The real monotonic clock.
  static LimiterClock& Real();
};

class TokenBucket {
 public:
  // `clock` must outlive the bucket.
  TokenBucket(int64_t rate, int64_t burst, LimiterClock& clock = LimiterClock::Real());

  base::Error Wait(const base::Context& ctx, int64_t n);
  int64_t burst() const { return burst_; }

 private:
  void refill(base::Clock::time_point now);

  double rate_;
  int64_t burst_;
  LimiterClock& clock_;
  double tokens_;
  base::Clock::time_point last_;
};

}  // namespace inventory_agent::collectors::snmp
