#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/sidejob_context.h"
#include "core/thread_ctx.h"
#include "tests/support/sim_loop.h"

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

// A gate for jobs: Work() waits until Open() or its context ends, then
// returns `err`; AwaitRunning(n) waits until n such jobs have begun.
class Gate {
 public:
  ProbeJob::Work Work(base::Error err = {}) {
    return [open = open_, running = running_, err](const base::Context& ctx) mutable {
      (void)running.TryPut(1);
      std::optional<int> none;
      (void)base::Select(ctx, base::Recv(open, none));  // closed when opened
      return err;
    };
  }
  void Open() { open_.Close(); }
  void AwaitRunning(int n) {
    auto [guard, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    int one = 0;
    for (int i = 0; i < n; i++) ASSERT_TRUE(running_.Take(guard, one).ok()) << "job " << i << " never ran";
  }

 private:
  base::Chan<int> open_{1};
  base::Chan<int> running_{64};
};

// Each test runs the real loop on simulated time; running until idle waits
// for every outstanding job's completion.
class SideJobTest : public ::testing::Test {
 protected:
  void start(int64_t workers) {
    loop_.reset();
    loop_ = std::make_unique<testsupport::SimLoop>(
        testsupport::SimLoop::Options{.SideJobs = SideJobMgrConf{.NumWorkers = workers}});
    tctx_ = &loop_->Tctx();
  }
  base::Result<JobHandle> add(size_t expected, ProbeJob::Work work, base::Error doneErr = {}) {
    return tctx_->GetSideJobMgr().AddRemoteJob(
        std::make_unique<ProbeJob>(*tctx_, out_, expected, std::move(work), std::move(doneErr)));
  }
  uint64_t errHandling() { return tctx_->GetAsyncHandlerMgr().ErrHandling(); }

  std::unique_ptr<testsupport::SimLoop> loop_;
  CThreadCtx* tctx_ = nullptr;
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
      {"DoJob fails",
       [](const base::Context&) { return base::Errorf("device unreachable"); },
       {},
       {"error:device unreachable"},
       1},
      {"OnJobDone fails", succeed, base::Errorf("result rejected"), {"done", "error:result rejected"}, 1},
  };
  for (const Case& c : cases) {
    start(4);
    out_.clear();
    ASSERT_TRUE(add(c.want.size(), c.work, c.doneErr).ok()) << c.name;
    EXPECT_EQ(tctx_->GetSideJobMgr().Outstanding(), 1u);
    loop_->RunUntilIdle();
    EXPECT_EQ(out_, c.want) << c.name;
    EXPECT_EQ(errHandling(), c.errHandling) << c.name;
    EXPECT_EQ(tctx_->GetSideJobMgr().Outstanding(), 0u);
  }
}

TEST_F(SideJobTest, JobCancelledWhileQueuedGetsOnCancelled) {
  start(1);
  Gate gate;
  ASSERT_TRUE(add(2, gate.Work()).ok());  // occupies the only worker
  gate.AwaitRunning(1);
  bool ran = false;
  auto queued = add(2, [&ran](const base::Context&) {
    ran = true;  // DoJob still runs, with its context cancelled
    return base::Error();
  });
  ASSERT_TRUE(queued.ok());
  queued->Cancel();
  gate.Open();
  loop_->RunUntilIdle();
  EXPECT_EQ(out_, (Outcomes{"done", "cancelled"}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(errHandling(), 1u);
}

// A probe that also ends the loop when destroyed: the pool destroys a job on
// the loop once its outcome has been handled or dropped.
class LastProbeJob final : public ProbeJob {
 public:
  LastProbeJob(CThreadCtx& tctx, Outcomes& out, Work work)
      : ProbeJob(tctx, out, 1, std::move(work)), tctx_(tctx) {}
  ~LastProbeJob() override { tctx_.Shutdown(base::Duration::zero()); }

 private:
  CThreadCtx& tctx_;
};

TEST_F(SideJobTest, EndedScopeCancelsItsJobsAndDropsTheirOutcomes) {
  start(1);
  Gate never;
  auto scope = std::make_unique<JobScope>(*tctx_);
  ASSERT_TRUE(scope->Add(std::make_unique<LastProbeJob>(*tctx_, out_, never.Work())).ok());
  never.AwaitRunning(1);
  scope->End();  // the running job sees its context end; nobody hears of its outcome
  EXPECT_FALSE(scope->Add(std::make_unique<ProbeJob>(*tctx_, out_, 9, succeed)).ok());
  EXPECT_EQ(out_, (Outcomes{"error:side job scope has ended"}));
  scope.reset();
  loop_->RunUntilIdle();
  EXPECT_TRUE(tctx_->MarkedForShutdown());  // the job was destroyed
  EXPECT_EQ(out_, (Outcomes{"error:side job scope has ended"}));
  EXPECT_EQ(errHandling(), 0u);
}

// The job's context is made when a worker takes the job: it must still see a
// scope that ended while the job waited in the queue.
TEST_F(SideJobTest, ScopeEndedWhileTheJobWaitedStartsItCancelled) {
  start(1);
  Gate gate;
  ASSERT_TRUE(add(9, gate.Work()).ok());  // occupies the only worker
  gate.AwaitRunning(1);
  std::atomic<bool> sawEnded{false};
  JobScope scope(*tctx_);
  ASSERT_TRUE(scope
                  .Add(std::make_unique<ProbeJob>(*tctx_, out_, 9,
                                                  [&](const base::Context& ctx) {
                                                    sawEnded = ctx.Done() && ctx.Err() == base::kCanceled;
                                                    return base::Error();
                                                  }))
                  .ok());
  scope.End();
  gate.Open();
  loop_->RunUntilIdle();
  EXPECT_TRUE(sawEnded);
  EXPECT_EQ(out_, (Outcomes{"done"}));  // the scoped job's outcome is dropped
}

// Handles cancelled from another thread while the workers take the jobs: a
// cancellation that lands between a worker taking a job and DoJob waiting
// must still end the wait, so every job ends cancelled and none is left
// waiting (the loop's guard reports one that is).
TEST_F(SideJobTest, CancelsFromAnotherThreadReachJobsInEveryState) {
  start(8);
  constexpr size_t kJobs = 500;
  Gate never;
  std::vector<JobHandle> handles;
  for (size_t i = 0; i < kJobs; i++) {
    auto h = add(kJobs, never.Work());
    ASSERT_TRUE(h.ok());
    handles.push_back(*h);
  }
  std::thread canceller([&handles] {
    for (const JobHandle& h : handles) h.Cancel();
  });
  loop_->RunUntilIdle();
  canceller.join();
  EXPECT_EQ(out_, Outcomes(kJobs, "cancelled"));
  EXPECT_EQ(tctx_->GetSideJobMgr().Outstanding(), 0u);
}

TEST_F(SideJobTest, ErrorReturnedAfterCancellationCountsAsCancelled) {
  start(1);
  Gate never;
  auto h = add(1, never.Work(base::Errorf("read: connection reset")));
  ASSERT_TRUE(h.ok());
  never.AwaitRunning(1);
  h->Cancel();
  loop_->RunUntilIdle();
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

// In a batch the queue's room counts the jobs the batch holds, so the job
// that would not fit is refused at once, as without a batch.
TEST_F(SideJobTest, FullQueueRefusesTheNextJob) {
  for (bool batched : {false, true}) {
    start(2);
    out_.clear();
    Gate gate;
    for (int i = 0; i < 2; i++) ASSERT_TRUE(add(100000, gate.Work()).ok());
    gate.AwaitRunning(2);
    SideJobMgr& mgr = tctx_->GetSideJobMgr();
    const size_t capacity = mgr.Conf().ChannelSize;
    ASSERT_EQ(capacity, 20000u);
    {
      std::optional<SideJobMgr::Batch> batch;
      if (batched) batch.emplace(mgr);
      for (size_t i = 0; i < capacity; i++) ASSERT_TRUE(add(100000, succeed).ok()) << i;
      auto r = add(100000, succeed);
      ASSERT_FALSE(r.ok()) << batched;
      EXPECT_EQ(r.error().message(), "channel from main to side job is full");
      EXPECT_EQ(out_, (Outcomes{"error:channel from main to side job is full"}));
    }
    EXPECT_EQ(mgr.Queued(), capacity) << batched;
    EXPECT_EQ(tctx_->GetCounterDbVec()->Vec().back()->MarshalValues(true)["sideJobsQueued"], capacity);
    EXPECT_EQ(mgr.Outstanding(), capacity + 2) << batched;
    tctx_->Delete();  // queued jobs are dropped without callbacks
    EXPECT_EQ(out_.size(), 1u);
  }
}

TEST_F(SideJobTest, BatchedJobsWaitForTheOutermostBatchThenCompleteOnce) {
  start(4);
  SideJobMgr& mgr = tctx_->GetSideJobMgr();
  constexpr size_t kJobs = 300;
  {
    SideJobMgr::Batch outer(mgr);
    for (size_t i = 0; i < kJobs / 2; i++) ASSERT_TRUE(add(kJobs, succeed).ok());
    {
      SideJobMgr::Batch inner(mgr);
      for (size_t i = kJobs / 2; i < kJobs; i++) ASSERT_TRUE(add(kJobs, succeed).ok());
    }
    EXPECT_EQ(mgr.Queued(), 0u);  // still held: no worker has any of them
    EXPECT_EQ(mgr.Outstanding(), kJobs);
  }
  loop_->RunUntilIdle();
  EXPECT_EQ(out_, Outcomes(kJobs, "done"));
  EXPECT_EQ(mgr.Outstanding(), 0u);
}

TEST_F(SideJobTest, CancellingAFinishedJobChangesNothing) {
  start(2);
  auto first = add(1, succeed);
  ASSERT_TRUE(first.ok());
  loop_->RunUntilIdle();
  ASSERT_EQ(out_, (Outcomes{"done"}));
  first->Cancel();
  JobHandle().Cancel();  // a default handle is harmless too
  // A new pool works, and nothing more arrives for the first job.
  start(2);
  ASSERT_TRUE(add(2, succeed).ok());
  loop_->RunUntilIdle();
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
  loop_->RunUntilIdle();
  EXPECT_EQ(out_.size(), kJobs);
  EXPECT_LE(peak.load(), 16);  // the worker count bounds the jobs running at once
}

}  // namespace
}  // namespace core
