/*
 * Keeps the token balance up to date without a timer: each Wait credits the time passed since the
 * last refill, takes its tokens at once and only then sleeps off any shortage. The balance may
 * therefore be negative during a sleep, and later refills make it up.
 */
#include "plugins/inventory_agent/collectors/snmp/limiter.h"

#include <algorithm>
#include <cmath>

namespace inventory_agent::collectors::snmp {

TokenBucket::TokenBucket(int64_t rate, int64_t burst, const base::TimeSource& time)
    : rate_(static_cast<double>(rate)),
      burst_(burst),
      time_(time),
      tokens_(static_cast<double>(burst)),
      last_(time.Monotonic()) {}

void TokenBucket::refill(base::Clock::time_point now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  last_ = now;
}

base::Error TokenBucket::Wait(const base::Context& ctx, int64_t n) {
  if (n > burst_) return base::Errorf("rate: Wait(n={}) exceeds limiter's burst {}", n, burst_);
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  const base::Clock::time_point now = time_.Monotonic();
  refill(now);
  // At 1000 tokens per second, asking for 700 with 200 left is 500 short, so the wait is half a
  // second and the balance drops to -500.
  const double need = static_cast<double>(n) - tokens_;
  base::Duration wait{0};
  if (need > 0) {
    wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(need / rate_));
    // Round up, so the tokens are really there when the sleep ends.
    wait += base::Duration(1);
  }
  if (auto deadline = ctx.Deadline(); deadline && wait.count() > 0 && now + wait > *deadline) {
    return base::Errorf("rate: Wait(n={}) would exceed context deadline", n);
  }
  tokens_ -= static_cast<double>(n);
  if (wait.count() == 0) return {};
  if (base::Error err = time_.SleepUntil(ctx, now + wait); !err.ok()) {
    tokens_ += static_cast<double>(n);
    return err;
  }
  return {};
}

}  // namespace inventory_agent::collectors::snmp
