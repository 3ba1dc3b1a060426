// Thread-safety annotations for the few locked structures. clang checks them
// (-Wthread-safety); under GCC they expand to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define IA_TSA(x) __attribute__((x))
#else
#define IA_TSA(x)
#endif

#define IA_CAPABILITY(x) IA_TSA(capability(x))
#define IA_SCOPED_CAPABILITY IA_TSA(scoped_lockable)
#define IA_GUARDED_BY(x) IA_TSA(guarded_by(x))
#define IA_PT_GUARDED_BY(x) IA_TSA(pt_guarded_by(x))
#define IA_REQUIRES(...) IA_TSA(requires_capability(__VA_ARGS__))
#define IA_EXCLUDES(...) IA_TSA(locks_excluded(__VA_ARGS__))
#define IA_ACQUIRE(...) IA_TSA(acquire_capability(__VA_ARGS__))
#define IA_RELEASE(...) IA_TSA(release_capability(__VA_ARGS__))
// For a function the analysis cannot follow (it releases and retakes a lock
// its caller holds through a UniqueLock); say why beside each use.
#define IA_NO_THREAD_SAFETY_ANALYSIS IA_TSA(no_thread_safety_analysis)

namespace base {

// std::mutex with capability annotations, so clang can check IA_GUARDED_BY.
class IA_CAPABILITY("mutex") Mutex {
 public:
  void lock() IA_ACQUIRE() { m_.lock(); }
  void unlock() IA_RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class IA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) IA_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() IA_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A scoped lock that a condition variable can release while waiting, and that
// the holder may unlock and lock again.
class IA_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) IA_ACQUIRE(m) : l_(m.native()) {}
  ~UniqueLock() IA_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() IA_ACQUIRE() { l_.lock(); }
  void unlock() IA_RELEASE() { l_.unlock(); }
  std::unique_lock<std::mutex>& native() { return l_; }

 private:
  std::unique_lock<std::mutex> l_;
};

// std::condition_variable over a base::Mutex held by a UniqueLock. Predicates
// run with the lock held; the analysis cannot see that inside a lambda, so
// they read guarded state through functions marked IA_REQUIRES or unannotated
// members.
class CondVar {
 public:
  template <typename Pred>
  void Wait(UniqueLock& lock, Pred pred) {
    cv_.wait(lock.native(), std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lock.native(), d, std::move(pred));
  }
  template <typename Clock, typename Dur>
  void WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Dur>& t) {
    cv_.wait_until(lock.native(), t);
  }
  void Wait(UniqueLock& lock) { cv_.wait(lock.native()); }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
