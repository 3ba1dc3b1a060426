// SimDeadlines: the deadline contexts of a test clock (SimTime, InstantTime).
//
// A clock that keeps its own time registers each context it derives with
// Add and calls ExpireDue whenever its time moves; a context then ends with
// kDeadlineExceeded exactly when the clock reaches its instant, and its
// Deadline() reports that instant on the clock's monotonic scale. The real
// clock never ends these contexts. Thread-safe; call ExpireDue without holding
// the clock's own lock (the contexts' callbacks may read the clock).
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"

namespace testsupport {

class SimDeadlines {
 public:
  using MonoTime = base::TimeSource::MonoTime;

  // A child of `parent` that ends at `t`; at once when `t` <= `now`.
  std::pair<base::Context, base::CancelFunc> Add(const base::Context& parent, MonoTime t, MonoTime now) {
    base::ExternalDeadline d = base::WithExternalDeadline(parent, t);
    if (t <= now) {
      d.expire();
    } else {
      base::MutexLock lock(mu_);
      due_.emplace(t, d.expire);
    }
    return {d.ctx, d.cancel};
  }

  // Whether a context of this clock still waits for instant `t`.
  bool Pending(MonoTime t) {
    base::MutexLock lock(mu_);
    return due_.contains(t);
  }

  // Ends every context whose instant is at or before `now`.
  void ExpireDue(MonoTime now) {
    std::vector<base::CancelFunc> expired;
    {
      base::MutexLock lock(mu_);
      auto end = due_.upper_bound(now);
      for (auto it = due_.begin(); it != end; ++it) expired.push_back(std::move(it->second));
      due_.erase(due_.begin(), end);
    }
    for (auto& expire : expired) expire();
  }

 private:
  base::Mutex mu_;
  std::multimap<MonoTime, base::CancelFunc> due_ IA_GUARDED_BY(mu_);
};

}  // namespace testsupport
