// Cancellation contexts with deadlines, carried down every blocking call.
//
// A Context is a cheap, copyable handle. Background() is never cancelled;
// WithCancel/WithTimeout/WithDeadline derive children that end when their
// parent ends, when their cancel function runs, or when their deadline passes.
// Err() then reads "context canceled" or "context deadline exceeded" (the
// sentinels kCanceled and kDeadlineExceeded). All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context;
struct ExternalDeadline;
using CancelFunc = std::function<void()>;

namespace internal {
struct ContextState;
}

// Keeps an OnDone callback registered; unregisters it when destroyed.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(DoneSubscription&& o) noexcept { *this = std::move(o); }
  DoneSubscription& operator=(DoneSubscription&& o) noexcept;
  ~DoneSubscription() { Reset(); }
  // Unregisters the callback. A callback that another thread is running at
  // this moment may still be running when Reset returns.
  void Reset() { reset(false); }
  // Unregisters the callback; when it returns, the callback is not running
  // (unless on this very thread). The caller must hold no lock the callback takes.
  void ResetAndWait() { reset(true); }

 private:
  void reset(bool wait);
  friend class Context;
  DoneSubscription(std::weak_ptr<internal::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  static Context Background();

  // Success while the context is live; kCanceled or kDeadlineExceeded after.
  Error Err() const;
  bool Done() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). `fn` runs on the cancelling thread and must not block.
  [[nodiscard]] DoneSubscription OnDone(std::function<void()> fn) const;

  // Waits `d` or until the context ends; returns Err() in the latter case.
  Error Sleep(Duration d) const;

 private:
  friend ExternalDeadline WithExternalDeadline(const Context& parent, Clock::time_point t);
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

// For clocks other than the real one (a simulated clock): a child of `parent`
// whose Deadline() reports `t` (on that clock), but which the real clock never
// ends. The clock calls `expire` once it reaches `t`, which ends the context
// with kDeadlineExceeded; `cancel` ends it with kCanceled. Both are safe to
// call at any time and from any thread, also after the context has ended.
struct ExternalDeadline {
  Context ctx;
  CancelFunc cancel;
  CancelFunc expire;
};
ExternalDeadline WithExternalDeadline(const Context& parent, Clock::time_point t);

}  // namespace base
