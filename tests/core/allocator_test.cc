// A side-job worker that goes idle hands its allocator cache back. Runs in a
// program linked with tcmalloc, whose per-thread caches are the point.
#include "core/allocator.h"

#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>

#include <memory>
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
        .SideJobs = SideJobMgrConf{.NumWorkers = 1, .ReleaseThreadCache = release}});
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

}  // namespace
}  // namespace core
