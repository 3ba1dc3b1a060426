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

// The lowest address of the calling thread's stack, or null when unknown.
char* stackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? static_cast<char*>(addr) : nullptr;
}

// How far `p` lies past the start of its page.
size_t pageOffset(const char* p, size_t page) { return reinterpret_cast<uintptr_t>(p) & (page - 1); }

}  // namespace

void ReleaseUnusedStack() {
  thread_local char* const low = stackLow();
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* const frame = static_cast<char*>(__builtin_frame_address(0));
  if (low == nullptr || frame < low + kStackKept + 2 * page) return;
  char* const begin = low + (page - pageOffset(low, page)) % page;
  char* const end = frame - kStackKept - pageOffset(frame - kStackKept, page);
  if (end > begin) (void)madvise(begin, static_cast<size_t>(end - begin), MADV_DONTNEED);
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
