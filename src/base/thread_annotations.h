// Thread-safety annotations for the few locked structures. clang checks them
// (-Wthread-safety); under GCC they expand to nothing.
#pragma once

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

}  // namespace base
