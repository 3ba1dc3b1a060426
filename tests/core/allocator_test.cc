// A side-job worker that goes idle hands its allocator cache back, and a thread
// gives back the stack pages below its frame. Runs in a program linked with
// tcmalloc, whose per-thread caches are the point.
#include "core/allocator.h"

#include <alloca.h>
#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/sidejob_context.h"
#include "core/thread_ctx.h"
#include "tests/support/sim_loop.h"

namespace core {
namespace {

size_t threadCacheBytes() {
  size_t bytes = 0;
  EXPECT_TRUE(
      MallocExtension::instance()->GetNumericProperty("tcmalloc.current_total_thread_cache_bytes", &bytes));
  return bytes;
}

// Allocates and frees megabytes in small blocks, as a collection does,
// and reads the caches' total from the worker before it finishes.
class ChurnJob : public SideJob {
 public:
  explicit ChurnJob(size_t& cachedDuringJob) : cachedDuringJob_(cachedDuringJob) {}
  base::Error DoJob(const base::Context&) override {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 40000; i++) blocks.push_back(std::make_unique<char[]>(96));
    blocks.clear();
    cachedDuringJob_ = threadCacheBytes();
    return base::Error();
  }
  base::Error OnJobDone() override { return base::Error(); }
  void OnError(const base::Error&) override {}
  void OnCancelled() override {}

 private:
  size_t& cachedDuringJob_;
};

TEST(AllocatorTest, IdleSideJobWorkerHandsItsCacheBack) {
  for (bool release : {false, true}) {
    testsupport::SimLoop loop(testsupport::SimLoop::Options{
        .SideJobs = SideJobMgrConf{.NumWorkers = 1, .ReleaseIdleMemory = release}});
    ReleaseThreadCache();  // the test thread's own cache out of the figure
    size_t duringJob = 0;
    ASSERT_TRUE(loop.Tctx().GetSideJobMgr().AddRemoteJob(std::make_unique<ChurnJob>(duringJob)).ok());
    loop.RunUntilIdle();
    ReleaseThreadCache();
    const size_t after = threadCacheBytes();
    ASSERT_GT(duringJob, 32u * 1024) << "the worker's cache never filled; the test shows nothing";
    if (release) {
      EXPECT_LT(after, duringJob / 4) << "released: " << after << " of " << duringJob;
    } else {
      EXPECT_GT(after, duringJob / 2) << "kept: " << after << " of " << duringJob;
    }
  }
}

// Fills `bytes` of stack below the caller's frame and gives back their sum.
__attribute__((noinline)) uint64_t touchStack(size_t bytes, uint8_t seed) {
  auto* area = static_cast<volatile uint8_t*>(alloca(bytes));
  for (size_t i = 0; i < bytes; ++i) area[i] = static_cast<uint8_t>(seed + i);
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum += area[i];
  return sum;
}

// Resident pages of the calling thread's stack below `top`.
size_t residentStackPages(uintptr_t top) {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  EXPECT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  const uintptr_t high = top & ~(page - 1);
  std::vector<unsigned char> in((high - low) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(low), high - low, in.data()), 0);
  size_t resident = 0;
  for (unsigned char v : in) resident += v & 1;
  return resident;
}

TEST(AllocatorTest, ThreadGivesBackTheStackBelowItsFrame) {
  constexpr size_t kDeep = 512 * 1024;
  uint64_t want = 0;
  for (size_t i = 0; i < kDeep; ++i) want += static_cast<uint8_t>(7 + i);
  std::thread([&] {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t below = frame - kStackKept - 4096;  // what the release may take
    EXPECT_EQ(touchStack(kDeep, 7), want);
    const size_t touched = residentStackPages(below);
    ASSERT_GE(touched, kDeep / 4096 / 2) << "the deep call left too few pages to show anything";
    ReleaseUnusedStack();
    EXPECT_LE(residentStackPages(below), 2u) << "of " << touched << " touched pages";
    // The stack works as before: the same deep call gives the same sum.
    EXPECT_EQ(touchStack(kDeep, 7), want);
  }).join();
}

}  // namespace
}  // namespace core
