#include "core/allocator.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace core {
namespace {

// tcmalloc's C entry points, or null when the program runs on another allocator.
struct TcmallocCalls {
  void (*releaseFreeMemory)() = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT,
                                                                   "MallocExtension_ReleaseFreeMemory"));
  void (*markThreadIdle)() = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT,
                                                                "MallocExtension_MarkThreadIdle"));
};

const TcmallocCalls& tcmalloc() {
  static const TcmallocCalls calls;
  return calls;
}

// The lowest address of the calling thread's stack, or 0 when unknown.
uintptr_t stackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : 0;
}

}  // namespace

void ReleaseUnusedStack() {
  thread_local const uintptr_t low = stackLow();
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || frame < low + kStackKept) return;
  const uintptr_t begin = (low + page - 1) & ~(page - 1);
  const uintptr_t end = (frame - kStackKept) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ReleaseFreeMemory() {
  if (tcmalloc().releaseFreeMemory != nullptr) {
    tcmalloc().releaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

void ReleaseThreadCache() {
  if (tcmalloc().markThreadIdle != nullptr) tcmalloc().markThreadIdle();
}

}  // namespace core
