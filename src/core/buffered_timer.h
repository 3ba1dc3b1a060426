// BufferedTimer: the ticker thread behind the main loop's 10 ms tick.
//
// A thread puts the wall-clock time (milliseconds since 1970) of each tick into
// a bounded channel. Fire times follow start + k * interval without drift; when
// the consumer falls behind, up to `capacity` ticks queue, the thread waits,
// and the overdue ticks follow back to back afterwards, so no tick is lost.
//
//   auto t = core::NewBufferedTimer(10ms, 50);
//   if (!t.ok()) ...;
//   int64_t ms; (*t)->GetC().Take(ctx, ms);
//   (*t)->Stop();
//
// Thread contract: GetC() may be read from any thread; Stop() (also run by the
// destructor) is called from the owner's thread. The ticker thread runs inside
// the crash catcher (core::Thread).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time_source.h"
#include "core/thread.h"

namespace core {

class BufferedTimer {
 public:
  BufferedTimer(base::Duration interval, int capacity, const base::TimeSource& clock);
  BufferedTimer(const BufferedTimer&) = delete;
  BufferedTimer& operator=(const BufferedTimer&) = delete;
  ~BufferedTimer() { Stop(); }

  base::Chan<int64_t> GetC() const { return ticksChan_; }
  // Ends the thread: signals it, discards queued ticks until the channel is
  // closed and waits for it. Later calls do nothing.
  void Stop();

 private:
  BufferedTimer(base::Duration interval, int capacity, const base::TimeSource& clock,
                std::pair<base::Context, base::CancelFunc> done);
  void run(base::TimeSource::MonoTime next);

  const base::TimeSource& clock_;
  base::Duration interval_;
  base::Chan<int64_t> ticksChan_;
  base::Context done_;
  base::CancelFunc signalDone_;
  Thread thread_;
};

// Refuses a capacity of 0 or less with "invalid capacity parameter".
base::Result<std::unique_ptr<BufferedTimer>> NewBufferedTimer(
    base::Duration interval, int capacity, const base::TimeSource& clock = base::RealTimeSource());

}  // namespace core
