// Bounded channels and select: how the agent's threads meet.
//
// Chan<T> is a copyable handle to a shared queue of fixed capacity; capacity 0
// is a hand-over, where Put returns only once a taker has the item. Put/Take
// block and honour a Context; TryPut/TryTake never block. Close() wakes every
// waiter: later puts fail, takes drain what is left and then fail. A
// default-constructed Chan is "no channel" and is never ready.
//
// Select(ctx, Recv(a, x), Recv(b, y), ...) waits until one of the channels has
// an item (or is closed) and takes from exactly one, picking at random among
// the ready ones. All operations are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

extern const Error kChanClosed;  // "channel closed"

namespace internal {

// A select in progress, registered on every channel it waits for. One per
// thread; signalling is a store and a futex wake, with no lock to contend for.
struct SelectWaiter {
  std::atomic<uint32_t> signaled{0};
  void Signal() {
    signaled.store(1, std::memory_order_release);
    signaled.notify_one();
  }
  void Wait() {
    while (signaled.load(std::memory_order_acquire) == 0) signaled.wait(0, std::memory_order_acquire);
  }
  void Clear() { signaled.store(0, std::memory_order_relaxed); }
};

class SelectCaseBase {
 public:
  virtual bool TryRecv() = 0;  // takes an item (or notes closure) when ready
  virtual void AddWaiter(SelectWaiter* w) = 0;
  virtual void RemoveWaiter(SelectWaiter* w) = 0;

 protected:
  ~SelectCaseBase() = default;
};

uint32_t FastRandom();

}  // namespace internal

template <typename T>
class Chan {
 public:
  Chan() = default;
  explicit Chan(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  bool valid() const { return s_ != nullptr; }
  size_t Cap() const { return s_ ? s_->cap : 0; }
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->count;
  }

  // Blocks until there is room (for a hand-over: until a taker has the item),
  // the channel is closed (kChanClosed) or the context ends (its error).
  Error Put(const Context& ctx, T v) {
    State& s = *s_;
    std::unique_lock lock(s.mu);
    if (s.closed) return kChanClosed;
    if (!s.Full()) return s.cap == 0 ? awaitTaken(ctx, lock, s.Push(std::move(v))) : pushAndWake(std::move(v));
    DoneSubscription sub = wakeOnDone(ctx, lock);
    s.room_waiting++;
    s.room.wait(lock, [&] { return s.closed || !s.Full() || ctx.Done(); });
    s.room_waiting--;
    if (s.closed) return kChanClosed;
    if (s.Full()) return ctx.Err();
    if (ctx.Done()) {
      s.PassOnRoom();  // we were woken for room we will not use
      return ctx.Err();
    }
    if (s.cap == 0) {
      sub.Reset();
      return awaitTaken(ctx, lock, s.Push(std::move(v)));
    }
    return pushAndWake(std::move(v));
  }

  // Puts without waiting; false (and `v` untouched) when full or closed. On a
  // hand-over it succeeds only while a taker is blocked in Take.
  bool TryPut(T&& v) {
    State& s = *s_;
    std::lock_guard lock(s.mu);
    if (s.closed || s.Full() || (s.cap == 0 && s.take_waiting == 0)) return false;
    s.Push(std::move(v));
    s.WakeTakers();
    return true;
  }
  bool TryPut(const T& v) {
    T copy = v;
    return TryPut(std::move(copy));
  }

  // Blocks until an item arrives; kChanClosed once closed and drained.
  Error Take(const Context& ctx, T& out) {
    State& s = *s_;
    std::unique_lock lock(s.mu);
    if (s.count == 0 && !s.closed) {
      DoneSubscription sub = wakeOnDone(ctx, lock);
      s.take_waiting++;
      s.readable.wait(lock, [&] { return s.count > 0 || s.closed || ctx.Done(); });
      s.take_waiting--;
    }
    if (s.count > 0) {
      out = s.Pop();
      return Error();
    }
    return s.closed ? kChanClosed : ctx.Err();
  }

  // Takes without waiting: the item, or nothing when empty or closed.
  std::optional<T> TryTake() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    if (s_->count == 0) return std::nullopt;
    return s_->Pop();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  void Close() {
    State& s = *s_;
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.room.notify_all();
    s.taken_cv.notify_all();
    s.WakeTakers(true);
  }

  // Declared before RecvCase, which names it (clang needs this).
 private:
  struct State;

 public:
  // One receive case of a Select: `out` gets the item, or stays empty when the
  // channel was closed.
  class RecvCase final : public internal::SelectCaseBase {
   public:
    RecvCase(const Chan& c, std::optional<T>& out) : s_(c.s_.get()), out_(out) {}
    bool TryRecv() override {
      if (!s_) return false;
      std::lock_guard lock(s_->mu);
      if (s_->count > 0) {
        out_ = s_->Pop();
        return true;
      }
      if (s_->closed) {
        out_.reset();
        return true;
      }
      return false;
    }
    void AddWaiter(internal::SelectWaiter* w) override {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      s_->waiters.push_back(w);
      s_->take_waiting++;
    }
    void RemoveWaiter(internal::SelectWaiter* w) override {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      for (auto it = s_->waiters.begin(); it != s_->waiters.end(); ++it) {
        if (*it == w) {
          *it = s_->waiters.back();
          s_->waiters.pop_back();
          break;
        }
      }
      s_->take_waiting--;
    }

   private:
    typename Chan::State* s_;
    std::optional<T>& out_;
  };

 private:
  struct State {
    explicit State(size_t capacity) : cap(capacity), ring(capacity == 0 ? 1 : capacity) {}
    bool Full() const { return count == ring.size(); }
    // Returns the sequence number of the pushed item.
    uint64_t Push(T&& v) {
      ring[(head + count) % ring.size()].emplace(std::move(v));
      count++;
      return ++pushed;
    }
    T Pop() {
      T v = std::move(*ring[head]);
      ring[head].reset();
      head = (head + 1) % ring.size();
      count--;
      taken++;
      PassOnRoom();
      if (handover_waiting > 0) taken_cv.notify_all();
      return v;
    }
    void PassOnRoom() {
      if (room_waiting > 0) room.notify_one();
    }
    void WakeTakers(bool all = false) {
      if (all) {
        readable.notify_all();
      } else if (take_waiting > 0) {
        readable.notify_one();
      }
      for (auto* w : waiters) w->Signal();
    }

    std::mutex mu;
    // Separate waits, so that each event wakes only who can use it.
    std::condition_variable readable;  // takers wait for an item
    std::condition_variable room;      // putters wait for room
    std::condition_variable taken_cv;  // a hand-over's putter waits for its item to be taken
    const size_t cap;
    std::vector<std::optional<T>> ring;
    size_t head = 0;
    size_t count = 0;
    uint64_t pushed = 0;
    uint64_t taken = 0;
    int room_waiting = 0;
    int handover_waiting = 0;
    int take_waiting = 0;  // blocked takers and selects
    bool closed = false;
    std::vector<internal::SelectWaiter*> waiters;
  };

  Error pushAndWake(T&& v) {
    s_->Push(std::move(v));
    s_->WakeTakers();
    return Error();
  }

  // Hand-over: wait until the item with sequence `seq` has been taken. If the
  // context ends first and the item is still there, take it back.
  Error awaitTaken(const Context& ctx, std::unique_lock<std::mutex>& lock, uint64_t seq) {
    State& s = *s_;
    s.WakeTakers();
    if (s.taken >= seq) return Error();
    DoneSubscription sub = wakeOnDone(ctx, lock);
    s.handover_waiting++;
    s.taken_cv.wait(lock, [&] { return s.taken >= seq || s.closed || ctx.Done(); });
    s.handover_waiting--;
    if (s.taken >= seq) return Error();
    s.ring[s.head].reset();  // a hand-over holds at most our one item
    s.count = 0;
    s.taken++;  // keeps the sequence of later hand-overs in step
    s.PassOnRoom();
    return s.closed ? kChanClosed : ctx.Err();
  }

  // Subscribes to the end of `ctx` so that waiters on this channel wake up.
  // The lock is released meanwhile, since the callback may run at once; the
  // caller's wait predicate re-checks the state afterwards.
  DoneSubscription wakeOnDone(const Context& ctx, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    DoneSubscription sub = ctx.OnDone([s = s_] {
      std::lock_guard l(s->mu);
      s->room.notify_all();
      s->taken_cv.notify_all();
      s->readable.notify_all();
    });
    lock.lock();
    return sub;
  }

  std::shared_ptr<State> s_;
};

template <typename T>
typename Chan<T>::RecvCase Recv(const Chan<T>& c, std::optional<T>& out) {
  return typename Chan<T>::RecvCase(c, out);
}

namespace internal {
int SelectImpl(const Context& ctx, SelectCaseBase* const* cases, int n, bool block);
}

// Waits for one case to be ready and takes from it; returns its index, or -1
// when the context ends first.
template <typename... Cases>
int Select(const Context& ctx, Cases&&... cases) {
  internal::SelectCaseBase* list[] = {&cases...};
  return internal::SelectImpl(ctx, list, static_cast<int>(sizeof...(cases)), true);
}

// Like Select, but returns -1 at once when no case is ready.
template <typename... Cases>
int TrySelect(Cases&&... cases) {
  internal::SelectCaseBase* list[] = {&cases...};
  return internal::SelectImpl(Context::Background(), list, static_cast<int>(sizeof...(cases)), false);
}

}  // namespace base
