#include "core/buffered_timer.h"

#include <chrono>

namespace core {

BufferedTimer::BufferedTimer(base::Duration interval, int capacity, const base::TimeSource& clock)
    : BufferedTimer(interval, capacity, clock, base::WithCancel(base::Context::Background())) {}

BufferedTimer::BufferedTimer(base::Duration interval, int capacity, const base::TimeSource& clock,
                             std::pair<base::Context, base::CancelFunc> done)
    : clock_(clock),
      interval_(interval),
      ticksChan_(static_cast<size_t>(capacity)),
      done_(std::move(done.first)),
      signalDone_(std::move(done.second)) {
  // Armed here, not on the thread, so that the grid starts at creation.
  base::TimeSource::MonoTime first = clock_.Monotonic() + interval_;
  thread_ = Thread::Start("ticker", [this, first] { run(first); });
}

void BufferedTimer::run(base::TimeSource::MonoTime next) {
  // Fire times are start + k * interval, whatever the delays in between: a late
  // wake-up only shortens the next wait, and overdue ticks follow at once.
  while (clock_.SleepUntil(done_, next).ok()) {
    int64_t t = base::UnixMilli(clock_.Now());
    next += interval_;
    if (!ticksChan_.Put(done_, t).ok()) break;
  }
  ticksChan_.Close();
}

void BufferedTimer::Stop() {
  if (!thread_.joinable()) return;
  signalDone_();
  int64_t discard = 0;
  while (ticksChan_.Take(base::Context::Background(), discard).ok()) {
  }
  thread_.Join();
}

base::Result<std::unique_ptr<BufferedTimer>> NewBufferedTimer(base::Duration interval, int capacity,
                                                              const base::TimeSource& clock) {
  if (capacity <= 0) return base::Error::New("invalid capacity parameter");
  return std::make_unique<BufferedTimer>(interval, capacity, clock);
}

}  // namespace core
