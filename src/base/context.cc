#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace base {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

namespace internal {

struct ContextState {
  std::atomic<bool> done{false};
  Mutex mu;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  // Keyed by id: a context such as the thread's root has thousands of
  // children at once (one per side job), each removing its entry when it ends.
  std::unordered_map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by the cancelling thread, so that ResetAndWait can
  // wait for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  CondVar callback_done;
  // Link to the parent, so a child that ends first stops listening to it.
  std::shared_ptr<ContextState> parent;
  uint64_t parent_sub = 0;
  // Position in the deadline service's queue, when the context has its own deadline.
  bool queued = false;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>>::iterator queue_pos;
};

}  // namespace internal

namespace {

using internal::ContextState;

void cancelState(const std::shared_ptr<ContextState>& s, const Error& err);

// One process-wide thread that cancels contexts whose deadline has passed.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* service = new DeadlineService();  // lives for the whole process
    return *service;
  }

  void Add(const std::shared_ptr<ContextState>& s, Clock::time_point t) {
    MutexLock lock(mu_);
    s->queue_pos = queue_.emplace(t, s);
    s->queued = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.NotifyOne();
  }

  void Remove(ContextState& s) {
    MutexLock lock(mu_);
    if (s.queued) {
      queue_.erase(s.queue_pos);
      s.queued = false;
    }
  }

 private:
  void run() {
    UniqueLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // A copy: the entry may be removed while the lock is released.
        const Clock::time_point due = first->first;
        cv_.WaitUntil(lock, due);
        continue;
      }
      std::shared_ptr<ContextState> s = first->second.lock();
      if (s) s->queued = false;
      queue_.erase(first);
      lock.unlock();
      if (s) cancelState(s, kDeadlineExceeded);
      lock.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  bool started_ = false;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

uint64_t addCallback(ContextState& s, std::function<void()>& fn, bool& already_done) {
  MutexLock lock(s.mu);
  if (!s.err.ok()) {
    already_done = true;
    return 0;
  }
  uint64_t id = s.next_id++;
  s.callbacks.emplace(id, std::move(fn));
  return id;
}

// Unregisters callback `id`. With `wait`, a callback already running on
// another thread has finished when this returns.
void removeCallback(ContextState& s, uint64_t id, bool wait = false) {
  UniqueLock lock(s.mu);
  if (s.callbacks.erase(id) != 0) return;
  if (wait && s.running_id == id && s.running_thread != std::this_thread::get_id()) {
    s.callback_done.Wait(lock, [&] { return s.running_id != id; });
  }
}

// Runs the callbacks of an ended context one by one, in no particular order.
void runCallbacks(ContextState& s) {
  UniqueLock lock(s.mu);
  while (!s.callbacks.empty()) {
    auto first = s.callbacks.begin();
    uint64_t id = first->first;
    std::function<void()> fn = std::move(first->second);
    s.callbacks.erase(first);
    s.running_id = id;
    s.running_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    s.running_id = 0;
    s.callback_done.NotifyAll();
  }
}

void cancelState(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::shared_ptr<ContextState> parent;
  uint64_t parent_sub = 0;
  {
    MutexLock lock(s->mu);
    if (!s->err.ok()) return;
    s->err = err;
    s->done.store(true, std::memory_order_release);
    parent.swap(s->parent);
    parent_sub = s->parent_sub;
  }
  if (parent) removeCallback(*parent, parent_sub);
  DeadlineService::Get().Remove(*s);
  runCallbacks(*s);
}

std::shared_ptr<ContextState> newChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  if (!parent) return child;  // child of Background
  {
    MutexLock lock(parent->mu);
    child->deadline = parent->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  std::function<void()> fn = [weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) {
      Error err;
      {
        MutexLock lock(parent_raw->mu);
        err = parent_raw->err;
      }
      cancelState(c, err);
    }
  };
  bool already_done = false;
  uint64_t id = addCallback(*parent, fn, already_done);
  if (already_done) {
    MutexLock lock(parent->mu);
    child->err = parent->err;
    child->done.store(true);
    return child;
  }
  child->parent = parent;
  child->parent_sub = id;
  return child;
}

}  // namespace

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneSubscription::reset(bool wait) {
  if (id_ != 0) {
    if (auto s = state_.lock()) removeCallback(*s, id_, wait);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!state_ || !state_->done.load(std::memory_order_acquire)) return Error();
  MutexLock lock(state_->mu);
  return state_->err;
}

bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  MutexLock lock(state_->mu);
  return state_->deadline;
}

DoneSubscription Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  bool already_done = false;
  uint64_t id = addCallback(*state_, fn, already_done);
  if (already_done) {
    fn();
    return {};
  }
  return DoneSubscription(state_, id);
}

Error Context::Sleep(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return Error();
  }
  // One per thread: ResetAndWait below guarantees the callback no longer
  // touches it when this call returns.
  struct Wake {
    Mutex mu;
    CondVar cv;
    bool fired = false;
  };
  thread_local Wake wake;
  {
    MutexLock lock(wake.mu);
    wake.fired = false;
  }
  DoneSubscription sub = OnDone([w = &wake] {
    MutexLock lock(w->mu);
    w->fired = true;
    w->cv.NotifyAll();
  });
  bool fired;
  {
    UniqueLock lock(wake.mu);
    wake.cv.WaitFor(lock, d, [&] { return wake.fired; });
    fired = wake.fired;
  }
  sub.ResetAndWait();
  return fired ? Err() : Error();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.state_);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) cancelState(c, kCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  {
    MutexLock lock(s->mu);
    if (s->deadline && *s->deadline <= t) return {ctx, cancel};  // parent ends first anyway
    s->deadline = t;
  }
  if (t <= Clock::now()) {
    cancelState(s, kDeadlineExceeded);
  } else if (!ctx.Done()) {
    DeadlineService::Get().Add(s, t);
  }
  return {ctx, cancel};
}

ExternalDeadline WithExternalDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock lock(ctx.state_->mu);
    if (!ctx.state_->deadline || t < *ctx.state_->deadline) ctx.state_->deadline = t;
  }
  std::weak_ptr<ContextState> weak = ctx.state_;
  return {ctx, cancel, [weak] {
            if (auto c = weak.lock()) cancelState(c, kDeadlineExceeded);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace base
