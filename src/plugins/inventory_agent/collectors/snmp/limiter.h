// Token-bucket rate limiter for the SNMP query client's outgoing byte budget.
//
// A bucket fills at `rate` tokens per second up to `burst` and starts full.
// Wait(ctx, n) takes n tokens, sleeping until they are available; it fails at
// once, taking nothing, when n exceeds the burst or when the context's
// deadline would pass before the tokens are there, and returns the context's
// error (giving the tokens back) when the context ends during the wait.
// Time comes from a base::TimeSource (the client's). A limiter belongs to one
// client and is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/time_source.h"

namespace inventory_agent::collectors::snmp {

class TokenBucket {
 public:
  // `time` must outlive the bucket.
  TokenBucket(int64_t rate, int64_t burst, const base::TimeSource& time = base::RealTimeSource());

  base::Error Wait(const base::Context& ctx, int64_t n);
  int64_t burst() const { return burst_; }

 private:
  void refill(base::Clock::time_point now);

  double rate_;
  int64_t burst_;
  const base::TimeSource& time_;
  double tokens_;
  base::Clock::time_point last_;
};

}  // namespace inventory_agent::collectors::snmp
