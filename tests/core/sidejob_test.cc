#include "core/sidejob_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/thread_ctx.h"

namespace core {
namespace {

const bool kLogToStdout = (SetLoggerOutput("stdout", 10, 1), true);

// Outcomes as the main loop saw them: "done", "error:<text>", "cancelled".
using Outcomes = std::vector<std::string>;

// A job whose work and completion result the test chooses. Every callback
// records itself; the loop stops once `expected` outcomes are in.
class ProbeJob : public SideJob {
 public:
  using Work = std::function<base::Error(const base::Context&)>;
  ProbeJob(CThreadCtx& tctx, Outcomes& out, size_t expected, Work work, base::Error doneErr = {})
      : tctx_(tctx), out_(out), expected_(expected), work_(std::move(work)), doneErr_(std::move(doneErr)) {}

  base::Error DoJob(const base::Context& ctx) override { return work_(ctx); }
  void OnCancelled() override { record("cancelled"); }
  void OnError(const base::Error& err) override { record("error:" + err.message()); }
  base::Error OnJobDone() override {
    record("done");
    return doneErr_;
  }

 private:
  void record(std::string what) {
    EXPECT_TRUE(tctx_.OnLoopThread()) << what;
    out_.push_back(std::move(what));
    if (out_.size() >= expected_) tctx_.Shutdown(base::Duration::zero());
  }
  CThreadCtx& tctx_;
  Outcomes& out_;
  size_t expected_;
  Work work_;
  base::Error doneErr_;
};

base::Error succeed(const base::Context&) { return base::Error(); }

// Work that waits until `open` is set or its context ends, then returns `err`.
ProbeJob::Work gate(std::atomic<bool>& open, std::atomic<int>* running = nullptr, base::Error err = {}) {
  return [&open, running, err](const base::Context& ctx) {
    if (running) ++*running;
    while (!open && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return err;
  };
}

class SideJobTest : public ::testing::Test {
 protected:
  void start(int64_t workers) { tctx_ = NewThreadCtx(0, SideJobMgrConf{.NumWorkers = workers}); }
  base::Result<JobHandle> add(size_t expected, ProbeJob::Work work, base::Error doneErr = {}) {
    return tctx_->GetSideJobMgr().AddRemoteJob(
        std::make_unique<ProbeJob>(*tctx_, out_, expected, std::move(work), std::move(doneErr)));
  }
  uint64_t errHandling() { return tctx_->GetAsyncHandlerMgr().ErrHandling(); }

  std::unique_ptr<CThreadCtx> tctx_;
  Outcomes out_;
};

TEST_F(SideJobTest, OutcomesOfAJobThatRuns) {
  struct Case {
    const char* name;
    ProbeJob::Work work;
    base::Error doneErr;
    Outcomes want;
    uint64_t errHandling;
  };
  const Case cases[] = {
      {"success", succeed, {}, {"done"}, 0},
      {"DoJob fails", [](const base::Context&) { return base::Errorf("device unreachable"); }, {},
       {"error:device unreachable"}, 1},
      {"OnJobDone fails", succeed, base::Errorf("result rejected"), {"done", "error:result rejected"}, 1},
  };
  for (const Case& c : cases) {
    start(4);
    out_.clear();
    ASSERT_TRUE(add(c.want.size(), c.work, c.doneErr).ok()) << c.name;
    tctx_->MainLoop();
    EXPECT_EQ(out_, c.want) << c.name;
    EXPECT_EQ(errHandling(), c.errHandling) << c.name;
    tctx_.reset();
  }
}

TEST_F(SideJobTest, JobCancelledWhileQueuedGetsOnCancelled) {
  start(1);
  std::atomic<bool> open{false};
  std::atomic<int> running{0};
  ASSERT_TRUE(add(2, gate(open, &running)).ok());  // occupies the only worker
  while (running == 0) std::this_thread::yield();
  bool ran = false;
  auto queued = add(2, [&ran](const base::Context&) {
    ran = true;  // DoJob still runs, with its context cancelled
    return base::Error();
  });
  ASSERT_TRUE(queued.ok());
  queued->Cancel();
  open = true;
  tctx_->MainLoop();
  EXPECT_EQ(out_, (Outcomes{"done", "cancelled"}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(errHandling(), 1u);
}

// A probe that also ends the loop when destroyed: the pool destroys a job on
// the loop once its outcome has been handled or dropped.
class LastProbeJob final : public ProbeJob {
 public:
  LastProbeJob(CThreadCtx& tctx, Outcomes& out, Work work) : ProbeJob(tctx, out, 1, std::move(work)), tctx_(tctx) {}
  ~LastProbeJob() override { tctx_.Shutdown(base::Duration::zero()); }

 private:
  CThreadCtx& tctx_;
};

TEST_F(SideJobTest, EndedScopeCancelsItsJobsAndDropsTheirOutcomes) {
  start(1);
  std::atomic<bool> never{false};
  std::atomic<int> running{0};
  auto scope = std::make_unique<JobScope>(*tctx_);
  ASSERT_TRUE(scope->Add(std::make_unique<LastProbeJob>(*tctx_, out_, gate(never, &running))).ok());
  while (running == 0) std::this_thread::yield();
  scope->End();  // the running job sees its context end; nobody hears of its outcome
  EXPECT_FALSE(scope->Add(std::make_unique<ProbeJob>(*tctx_, out_, 9, succeed)).ok());
  EXPECT_EQ(out_, (Outcomes{"error:side job scope has ended"}));
  scope.reset();
  tctx_->MainLoop();
  EXPECT_EQ(out_, (Outcomes{"error:side job scope has ended"}));
  EXPECT_EQ(errHandling(), 0u);
}

TEST_F(SideJobTest, ErrorReturnedAfterCancellationCountsAsCancelled) {
  start(1);
  std::atomic<bool> never{false};
  std::atomic<int> running{0};
  auto h = add(1, gate(never, &running, base::Errorf("read: connection reset")));
  ASSERT_TRUE(h.ok());
  while (running == 0) std::this_thread::yield();
  h->Cancel();
  tctx_->MainLoop();
  EXPECT_EQ(out_, (Outcomes{"cancelled"}));
  EXPECT_EQ(errHandling(), 1u);
}

TEST_F(SideJobTest, WithoutWorkersOnErrorRunsBeforeAddRemoteJobReturns) {
  start(0);
  auto r = add(1, succeed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kSideJobNoWorkers);
  EXPECT_EQ(r.error().message(), "adding side job when no workers");
  EXPECT_EQ(out_, (Outcomes{"error:adding side job when no workers"}));
}

TEST_F(SideJobTest, FullQueueRefusesTheNextJob) {
  start(2);
  std::atomic<bool> open{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 2; i++) ASSERT_TRUE(add(100000, gate(open, &running)).ok());
  while (running < 2) std::this_thread::yield();
  const size_t capacity = tctx_->GetSideJobMgr().Conf().ChannelSize;
  ASSERT_EQ(capacity, 20000u);
  for (size_t i = 0; i < capacity; i++) ASSERT_TRUE(add(100000, succeed).ok()) << i;
  EXPECT_EQ(tctx_->GetSideJobMgr().Queued(), capacity);

  auto r = add(100000, succeed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "channel from main to side job is full");
  EXPECT_EQ(out_, (Outcomes{"error:channel from main to side job is full"}));
  tctx_->Delete();  // queued jobs are dropped without callbacks
  EXPECT_EQ(out_.size(), 1u);
}

TEST_F(SideJobTest, CancellingAFinishedJobChangesNothing) {
  start(2);
  auto first = add(1, succeed);
  ASSERT_TRUE(first.ok());
  tctx_->MainLoop();
  ASSERT_EQ(out_, (Outcomes{"done"}));
  first->Cancel();
  JobHandle().Cancel();  // a default handle is harmless too
  // The pool still works, and nothing more arrives for the first job.
  tctx_ = nullptr;
  start(2);
  ASSERT_TRUE(add(2, succeed).ok());
  tctx_->MainLoop();
  EXPECT_EQ(out_, (Outcomes{"done", "done"}));
  EXPECT_EQ(errHandling(), 0u);
}

TEST_F(SideJobTest, ManyJobsCompleteExactlyOnceOnTheLoop) {
  start(16);
  constexpr size_t kJobs = 2000;
  std::atomic<int> concurrent{0};
  std::atomic<int> peak{0};
  for (size_t i = 0; i < kJobs; i++) {
    ASSERT_TRUE(add(kJobs, [&](const base::Context&) {
      int now = ++concurrent;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::yield();
      --concurrent;
      return base::Error();
    }).ok());
  }
  tctx_->MainLoop();
  EXPECT_EQ(out_.size(), kJobs);
  EXPECT_LE(peak.load(), 16);  // the worker count bounds the jobs running at once
}

}  // namespace
}  // namespace core
