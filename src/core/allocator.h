// What the program asks of its allocator beyond malloc and free: handing
// memory it no longer uses back, to the system or to the shared lists, and the
// same for the unused depth of a thread's stack.
//
// The agent runs on tcmalloc, whose C entry points are looked up at run time:
// the sanitizer builds keep their own allocator, where these calls fall back
// to glibc's or do nothing.
//
// Thread contract: every function may be called from any thread.
#pragma once

#include <cstddef>

namespace core {

// Returns free memory of the allocator to the operating system.
void ReleaseFreeMemory();

// Hands the calling thread's cache of freed blocks back to the allocator's
// shared lists. For a thread about to wait a long time: tcmalloc keeps up to
// a few megabytes per thread otherwise, and a thousand waiting workers would
// keep memory the process no longer uses. Nothing without tcmalloc.
void ReleaseThreadCache();

// Gives the pages of the calling thread's stack below its current frame back
// to the system, keeping kStackKept bytes below it (far more than the release
// itself and the system call use). A thread's touched stack pages stay
// resident until it ends, so a worker that once ran a deep job would keep them
// all the while it waits. Nothing on a thread whose stack bounds are unknown.
void ReleaseUnusedStack();
inline constexpr std::size_t kStackKept = 2 * 1024;

}  // namespace core
