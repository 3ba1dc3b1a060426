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
//
// Waking takers is chained: a put wakes a blocked Take only when the queue was
// empty, and a taker that leaves items behind wakes the next one. A burst of
// puts then costs the putter one wake-up, not one per item, and the takers
// wake each other while the putter goes on (selects are signalled on every
// put). Selects and takers are woken after the channel's lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

extern const Error kChanClosed;  // "channel closed"

namespace internal {

// A flag one thread sleeps on until another sets it to a non-zero value. Set
// is a store plus a futex wake only when the sleeper is really asleep, and
// Wait goes to sleep at once: std::atomic::wait spins and calls sched_yield
// before it sleeps, which at a hundred waits a second (the main loop's tick)
// costs more CPU than the sleep itself.
class WakeFlag {
 public:
  // `value` must be non-zero; the last one set is what Wait returns.
  void Set(uint32_t value);
  // Returns once the flag is set, with its value (acquire).
  uint32_t Wait();
  uint32_t Load() const { return v_.load(std::memory_order_acquire); }
  // By the waiting thread, before it looks at what it waits for; a Set
  // racing with it at worst wakes the next Wait for nothing.
  void Clear() { v_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kSleeping = ~uint32_t{0};
  std::atomic<uint32_t> v_{0};
};

// A select in progress, registered on every channel it waits for. One per
// thread, and never freed while the process runs (a thread's waiter passes to
// a later thread): puts signal the waiters they found registered after
// releasing the channel's lock, when the select may have returned already;
// such a late signal only makes a later select look once more. Signalling is
// a store and, when the select sleeps, a futex wake.
struct SelectWaiter {
  WakeFlag signaled;
  void Signal() { signaled.Set(1); }
  void Wait() { (void)signaled.Wait(); }
  void Clear() { signaled.Clear(); }
};
// The calling thread's waiter.
SelectWaiter& ThreadSelectWaiter();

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
    MutexLock lock(s_->mu);
    return s_->live;
  }
  // Threads blocked here in Take, in a Select or in Put on a full buffered
  // channel (a hand-over's blocked putters show in Len instead). For tests
  // that must wait until another thread waits here.
  size_t Waiting() const {
    if (!s_) return 0;
    MutexLock lock(s_->mu);
    return static_cast<size_t>(s_->take_waiting + s_->room_waiting);
  }

  // Blocks until there is room (for a hand-over: until a taker has the item),
  // the channel is closed (kChanClosed) or the context ends (its error).
  Error Put(const Context& ctx, T v) {
    State& s = *s_;
    UniqueLock lock(s.mu);
    if (s.closed) return kChanClosed;
    if (s.cap == 0) return handOver(ctx, lock, std::move(v));
    if (!s.Full()) return pushAndWake(lock, std::move(v));
    DoneSubscription sub = wakeOnDone(ctx, lock);
    s.room_waiting++;
    s.room.Wait(lock, [&] { return s.closed || !s.Full() || ctx.Done(); });
    s.room_waiting--;
    if (s.closed) return kChanClosed;
    if (s.Full()) return ctx.Err();
    if (ctx.Done()) {
      s.PassOnRoom();  // we were woken for room we will not use
      return ctx.Err();
    }
    return pushAndWake(lock, std::move(v));
  }

  // Puts without waiting; false (and `v` untouched) when full or closed. On a
  // hand-over it succeeds only while a taker is blocked in Take.
  bool TryPut(T&& v) {
    State& s = *s_;
    Wakeups w;
    {
      MutexLock lock(s.mu);
      if (s.closed || s.Full() || (s.cap == 0 && s.take_waiting <= static_cast<int>(s.live))) return false;
      s.Push(std::move(v));
      s.CollectAfterPush(w, /*wasEmpty=*/s.live == 1);
    }
    deliver(s, w);
    return true;
  }
  bool TryPut(const T& v) {
    T copy = v;
    return TryPut(std::move(copy));
  }

  // TryPut of items[0], items[1], ... under one lock, with at most one
  // wake-up; stops at the first that does not go in. Returns how many went
  // in (moved from); the others stay untouched.
  size_t TryPutAll(std::span<T> items) {
    State& s = *s_;
    size_t done = 0;
    Wakeups w;
    {
      MutexLock lock(s.mu);
      bool wasEmpty = s.live == 0;
      for (; done < items.size(); done++) {
        if (s.closed || s.Full() || (s.cap == 0 && s.take_waiting <= static_cast<int>(s.live))) break;
        s.Push(std::move(items[done]));
      }
      if (done > 0) s.CollectAfterPush(w, wasEmpty);
    }
    deliver(s, w);
    return done;
  }

  // Blocks until an item arrives; kChanClosed once closed and drained.
  Error Take(const Context& ctx, T& out) {
    State& s = *s_;
    UniqueLock lock(s.mu);
    if (s.live == 0 && !s.closed) {
      DoneSubscription sub = wakeOnDone(ctx, lock);
      s.take_waiting++;
      s.readable.Wait(lock, [&] { return s.live > 0 || s.closed || ctx.Done(); });
      s.take_waiting--;
    }
    if (s.live > 0) {
      out = s.Pop(/*wakeNext=*/false);
      bool next = s.TakerShouldWakeNext();
      lock.unlock();
      if (next) s.readable.NotifyOne();
      return Error();
    }
    return s.closed ? kChanClosed : ctx.Err();
  }

  // Takes without waiting: the item, or nothing when empty or closed.
  std::optional<T> TryTake() {
    if (!s_) return std::nullopt;
    MutexLock lock(s_->mu);
    if (s_->live == 0) return std::nullopt;
    return s_->Pop();
  }

  bool Closed() const {
    MutexLock lock(s_->mu);
    return s_->closed;
  }

  void Close() {
    State& s = *s_;
    MutexLock lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.room.NotifyAll();
    s.WakeAllTakers();
    s.WakeHandOvers();
  }

  // Declared before RecvCase, which names it (clang needs this).
 private:
  struct State;

  // Who a push wakes, collected under the channel's lock and woken once it
  // is released: a thread woken while the putter still holds the lock
  // blocks on it at once (the putter is often preempted by the thread it
  // woke), and both then sleep and wake a second time.
  struct Wakeups {
    static constexpr int kInline = 4;
    std::array<internal::SelectWaiter*, kInline> selects{};
    int n = 0;
    bool take = false;  // wake one blocked Take
  };

 public:
  // One receive case of a Select: `out` gets the item, or stays empty when the
  // channel was closed.
  class RecvCase final : public internal::SelectCaseBase {
   public:
    RecvCase(const Chan& c, std::optional<T>& out) : s_(c.s_.get()), out_(out) {}
    bool TryRecv() override {
      if (!s_) return false;
      MutexLock lock(s_->mu);
      if (s_->live > 0) {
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
      MutexLock lock(s_->mu);
      s_->waiters.push_back(w);
      s_->take_waiting++;
    }
    void RemoveWaiter(internal::SelectWaiter* w) override {
      if (!s_) return;
      MutexLock lock(s_->mu);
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
    // A hand-over keeps the item of every blocked putter in the ring, as a
    // queue of waiting senders, so a taker takes the next one at once without
    // waiting for its putter to wake up; the ring grows to the number of
    // putters. A buffered channel's ring has exactly its capacity.
    explicit State(size_t capacity) : cap(capacity), ring(capacity == 0 ? 4 : capacity) {}
    bool Full() const { return cap != 0 && count == cap; }
    // Returns the sequence number of the pushed item. `ack` (hand-overs only)
    // is set to kAckTaken when a taker has the item.
    uint64_t Push(T&& v, internal::WakeFlag* ack = nullptr) {
      if (count == ring.size()) Grow();
      Slot& slot = ring[(head + count) % ring.size()];
      slot.item.emplace(std::move(v));
      slot.ack = ack;
      count++;
      live++;
      return ++pushed;
    }
    void Grow() {
      std::vector<Slot> bigger(ring.size() * 2);
      for (size_t i = 0; i < count; i++) bigger[i] = std::move(ring[(head + i) % ring.size()]);
      ring.swap(bigger);
      head = 0;
    }
    // Removes the not yet taken hand-over item `seq`; its slot stays, empty,
    // until a taker skips it, so later sequence numbers keep their meaning.
    void Retract(uint64_t seq) {
      Slot& slot = ring[(head + (seq - taken - 1)) % ring.size()];
      slot.item.reset();
      slot.ack = nullptr;
      live--;
    }
    // `wakeNext`: wake the next blocked taker here when items are left (see
    // the header); a caller passing false wakes it itself after unlocking.
    T Pop(bool wakeNext = true) {
      while (!ring[head].item) advance();  // slots of retracted hand-overs
      Slot& slot = ring[head];
      T v = std::move(*slot.item);
      slot.item.reset();
      if (slot.ack != nullptr) SignalAck(*std::exchange(slot.ack, nullptr), kAckTaken);
      advance();
      live--;
      PassOnRoom();
      if (wakeNext && TakerShouldWakeNext()) readable.NotifyOne();
      return v;
    }
    // Wakes every blocked hand-over putter (the channel closed).
    void WakeHandOvers() {
      for (size_t i = 0; i < count; i++) {
        Slot& slot = ring[(head + i) % ring.size()];
        if (slot.ack != nullptr) SignalAck(*slot.ack, kAckWake);
      }
    }
    void advance() {
      head = (head + 1) % ring.size();
      count--;
      taken++;
    }
    void PassOnRoom() {
      if (room_waiting > 0) room.NotifyOne();
    }
    // After a push (or a burst of them, onto a queue that was empty when
    // `wasEmpty`): every select is to be signalled, and a blocked Take woken
    // for the first item of a burst only; every taker that leaves items
    // behind wakes the next (Pop), so no item waits while a taker sleeps. A
    // taker woken for an item always takes one when any is left (Take checks
    // for items before its context), so the chain cannot stop at a taker
    // that leaves.
    void CollectAfterPush(Wakeups& w, bool wasEmpty) {
      for (auto* waiter : waiters) {
        if (w.n < Wakeups::kInline) {
          w.selects[w.n++] = waiter;
        } else {
          waiter->Signal();  // more selects than kept: signalled here
        }
      }
      w.take = wasEmpty && take_waiting > 0;
    }
    // After a pop: whether items are left for a blocked taker.
    bool TakerShouldWakeNext() const { return live > 0 && take_waiting > 0; }
    void WakeAllTakers() {
      readable.NotifyAll();
      for (auto* w : waiters) w->Signal();
    }

    Mutex mu;
    // Separate waits, so that each event wakes only who can use it.
    CondVar readable;  // takers wait for an item
    CondVar room;      // putters wait for room
    const size_t cap;
    struct Slot {
      std::optional<T> item;
      internal::WakeFlag* ack = nullptr;  // a blocked hand-over putter's flag
      Slot() = default;
      Slot(Slot&& o) noexcept : item(std::move(o.item)), ack(o.ack) {}
      Slot& operator=(Slot&& o) noexcept {
        item = std::move(o.item);
        ack = o.ack;
        return *this;
      }
    };
    std::vector<Slot> ring;
    size_t head = 0;
    size_t count = 0;  // occupied slots, from head
    size_t live = 0;   // slots holding an item (count less retracted ones)
    uint64_t pushed = 0;
    uint64_t taken = 0;
    int room_waiting = 0;
    int take_waiting = 0;  // blocked takers and selects
    bool closed = false;
    std::vector<internal::SelectWaiter*> waiters;
  };

  static void deliver(State& s, const Wakeups& w) {
    for (int i = 0; i < w.n; i++) w.selects[i]->Signal();
    if (w.take) s.readable.NotifyOne();
  }

  // Pushes under the caller's lock, which it releases before waking anyone.
  // (Not analysed, as handOver.)
  Error pushAndWake(UniqueLock& lock, T&& v) IA_NO_THREAD_SAFETY_ANALYSIS {
    State& s = *s_;
    s.Push(std::move(v));
    Wakeups w;
    s.CollectAfterPush(w, /*wasEmpty=*/s.live == 1);
    lock.unlock();
    deliver(s, w);
    return Error();
  }

  // Hand-over: the item joins the queue of waiting senders, and the putter
  // sleeps on its own flag until a taker has the item (no other putter wakes).
  // If the channel closes or the context ends first, the item is taken back.
  // The flag lives on this stack: takers and Close touch it only under the
  // channel's lock, which this call holds again before it returns (the
  // analysis cannot follow a caller's lock released and retaken here).
  Error handOver(const Context& ctx, UniqueLock& lock, T&& v) IA_NO_THREAD_SAFETY_ANALYSIS {
    State& s = *s_;
    internal::WakeFlag ack;
    uint64_t seq = s.Push(std::move(v), &ack);
    Wakeups w;
    s.CollectAfterPush(w, /*wasEmpty=*/s.live == 1);
    lock.unlock();
    deliver(s, w);
    DoneSubscription sub = ctx.OnDone([&ack] { SignalAck(ack, kAckWake); });
    (void)ack.Wait();
    sub.ResetAndWait();
    lock.lock();
    if (s.taken >= seq) return Error();
    s.Retract(seq);
    return s.closed ? kChanClosed : ctx.Err();
  }

  static constexpr uint32_t kAckTaken = 1;
  static constexpr uint32_t kAckWake = 2;
  static void SignalAck(internal::WakeFlag& ack, uint32_t why) { ack.Set(why); }

  // Subscribes to the end of `ctx` so that waiters on this channel wake up.
  // The lock is released meanwhile, since the callback may run at once; the
  // caller's wait predicate re-checks the state afterwards. (Not analysed, as
  // handOver.)
  DoneSubscription wakeOnDone(const Context& ctx, UniqueLock& lock) IA_NO_THREAD_SAFETY_ANALYSIS {
    lock.unlock();
    DoneSubscription sub = ctx.OnDone([s = s_] {
      MutexLock l(s->mu);
      s->room.NotifyAll();
      s->readable.NotifyAll();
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
inline constexpr int kMaxSelectCases = 16;
int SelectImpl(const Context& ctx, SelectCaseBase* const* cases, int n, bool block);
}  // namespace internal

// Waits for one case to be ready and takes from it; returns its index, or -1
// when the context ends first.
template <typename... Cases>
int Select(const Context& ctx, Cases&&... cases) {
  static_assert(sizeof...(Cases) <= internal::kMaxSelectCases);
  internal::SelectCaseBase* list[] = {&cases...};
  return internal::SelectImpl(ctx, list, static_cast<int>(sizeof...(cases)), true);
}

// Like Select, but returns -1 at once when no case is ready.
template <typename... Cases>
int TrySelect(Cases&&... cases) {
  static_assert(sizeof...(Cases) <= internal::kMaxSelectCases);
  internal::SelectCaseBase* list[] = {&cases...};
  return internal::SelectImpl(Context::Background(), list, static_cast<int>(sizeof...(cases)), false);
}

}  // namespace base
