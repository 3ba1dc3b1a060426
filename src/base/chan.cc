#include "base/chan.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace base {

const Error kChanClosed = Error::New("channel closed");

namespace internal {

void WakeFlag::Set(uint32_t value) {
  if (v_.exchange(value, std::memory_order_acq_rel) == kSleeping) {
    syscall(SYS_futex, &v_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

uint32_t WakeFlag::Wait() {
  uint32_t cur = v_.load(std::memory_order_acquire);
  while (cur == 0 || cur == kSleeping) {
    // Announce the sleep, so that Set knows to wake us; a Set in between
    // makes the exchange fail and hands us its value.
    if (cur == 0 && !v_.compare_exchange_strong(cur, kSleeping, std::memory_order_acquire)) continue;
    // Returns at once when the value is no longer kSleeping (EAGAIN), on a
    // wake-up, or on a signal (EINTR): the loop looks again.
    syscall(SYS_futex, &v_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    cur = v_.load(std::memory_order_acquire);
  }
  return cur;
}

namespace {

// Waiters of ended threads, for the next threads that select.
struct WaiterPool {
  Mutex mu;
  std::vector<SelectWaiter*> free IA_GUARDED_BY(mu);
};
WaiterPool& waiterPool() {
  static WaiterPool* pool = new WaiterPool;  // never destroyed: threads select during exit
  return *pool;
}

// Takes a waiter from the pool for this thread and gives it back when the
// thread ends.
struct ThreadWaiterSlot {
  SelectWaiter* waiter;
  ThreadWaiterSlot() {
    WaiterPool& p = waiterPool();
    MutexLock lock(p.mu);
    if (p.free.empty()) {
      waiter = new SelectWaiter;
    } else {
      waiter = p.free.back();
      p.free.pop_back();
    }
  }
  ~ThreadWaiterSlot() {
    WaiterPool& p = waiterPool();
    MutexLock lock(p.mu);
    p.free.push_back(waiter);
  }
  ThreadWaiterSlot(const ThreadWaiterSlot&) = delete;
  ThreadWaiterSlot& operator=(const ThreadWaiterSlot&) = delete;
};

}  // namespace

SelectWaiter& ThreadSelectWaiter() {
  thread_local ThreadWaiterSlot slot;
  return *slot.waiter;
}

uint32_t FastRandom() {
  thread_local uint64_t state = std::random_device{}() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state >> 16);
}

namespace {

constexpr int kMaxCases = kMaxSelectCases;

// Checks the cases once in a random order; the first ready one in a uniformly
// random permutation is a uniform choice among the ready ones.
int tryOnce(SelectCaseBase* const* cases, int n) {
  std::array<int, kMaxCases> order;
  for (int i = 0; i < n; i++) order[i] = i;
  for (int i = n - 1; i > 0; i--) std::swap(order[i], order[FastRandom() % (i + 1)]);
  for (int i = 0; i < n; i++) {
    if (cases[order[i]]->TryRecv()) return order[i];
  }
  return -1;
}

}  // namespace

int SelectImpl(const Context& ctx, SelectCaseBase* const* cases, int n, bool block) {
  for (;;) {
    int ready = tryOnce(cases, n);
    if (ready >= 0 || !block) return ready;
    if (ctx.Done()) return -1;

    SelectWaiter& waiter = ThreadSelectWaiter();
    waiter.Clear();
    for (int i = 0; i < n; i++) cases[i]->AddWaiter(&waiter);
    DoneSubscription sub = ctx.OnDone([w = &waiter] { w->Signal(); });
    ready = tryOnce(cases, n);
    if (ready < 0 && !ctx.Done()) waiter.Wait();
    sub.ResetAndWait();  // the callback must be done with this thread's waiter
    for (int i = 0; i < n; i++) cases[i]->RemoveWaiter(&waiter);
    if (ready >= 0) return ready;
  }
}

}  // namespace internal
}  // namespace base
