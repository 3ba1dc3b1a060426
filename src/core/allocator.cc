#include "core/allocator.h"

#include <dlfcn.h>
#include <malloc.h>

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

}  // namespace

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
