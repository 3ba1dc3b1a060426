// Side jobs: blocking work run on a pool of workers, completed on the main loop.
//
// A module derives from SideJob and hands the job to SideJobMgr::AddRemoteJob
// on the main loop. A worker runs DoJob with the job's own context (a child of
// the thread context's context, or of the job's scope, made by the worker when
// it takes the job, so that queueing a job costs the main loop no context of
// its own); the outcome travels back through the hand-off queue, and exactly
// one of these runs on the main loop:
//   OnJobDone()          DoJob succeeded (an error it returns goes to OnError)
//   OnError(err)         DoJob failed, or the job could not be queued
//   OnCancelled()        the job's context was cancelled (JobHandle::Cancel)
// A job that cannot be queued gets OnError before AddRemoteJob returns. After
// the thread context is cancelled, outcomes are dropped: the job is destroyed
// without any callback, possibly on a worker thread.
//
//   auto r = tctx.GetSideJobMgr().AddRemoteJob(std::make_unique<PushJob>(...));
//   if (r.ok()) handle_ = *r;   // handle_.Cancel() later, if needed
//
// Owners that can go away while their jobs run (a module being closed, a task
// dropped by a configuration change) add their jobs through a JobScope they
// own, never with AddRemoteJob directly: when the scope ends (End() or its
// destruction) every job it added is cancelled, and an outcome that reaches
// the main loop after that is dropped without any callback. So a callback may
// use its owner through a plain pointer: if the callback runs, the owner is
// there. AddRemoteJob alone suits owners that outlive the pool.
//
// Thread contract: AddRemoteJob, JobScope and every callback but DoJob on the
// main loop. DoJob runs on a worker, must watch its context and must not touch
// main-loop state or its owner; it talks to the main loop only through the
// job's own fields, read again in the callbacks. The manager owns the job
// until its callback ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/thread.h"

namespace core {

class CThreadCtx;
class Logger;

extern const base::Error kSideJobNoWorkers;   // "adding side job when no workers"
extern const base::Error kSideJobQueueFull;   // "channel from main to side job is full"
extern const base::Error kSideJobCancelled;   // "side job was cancelled"
extern const base::Error kSideJobScopeEnded;  // "side job scope has ended"

class SideJob {
 public:
  virtual ~SideJob() = default;
  // On a worker: the blocking work. Must return soon after `ctx` ends.
  virtual base::Error DoJob(const base::Context& ctx) = 0;
  // On the main loop, exactly one of the three below.
  virtual void OnCancelled() = 0;
  virtual void OnError(const base::Error& err) = 0;
  virtual base::Error OnJobDone() = 0;
};

namespace internal {
class JobCancel;
}

// Cancels one queued or running job; a default handle, or one of a finished
// job, does nothing. Copyable; any thread.
class JobHandle {
 public:
  JobHandle() = default;
  void Cancel() const;

 private:
  friend class SideJobMgr;
  explicit JobHandle(std::shared_ptr<internal::JobCancel> job) : job_(std::move(job)) {}
  std::shared_ptr<internal::JobCancel> job_;
};

struct SideJobMgrConf {
  int64_t NumWorkers = 1000;   // SIDE_JOB_NUM_WORKERS
  size_t ChannelSize = 20000;  // jobs waiting for a worker
  // A worker that finds no job waiting hands its allocator cache and the
  // unused depth of its stack back before it waits (SIDE_JOB_RELEASE_IDLE_MEMORY).
  bool ReleaseIdleMemory = true;
};

// The configuration the process uses: workers from SIDE_JOB_NUM_WORKERS.
SideJobMgrConf SideJobMgrConfFromEnv();

class SideJobMgr {
 public:
  // Stack size of each worker thread (see the definition for the choice).
  static const size_t kWorkerStackBytes;

  // Starts conf.NumWorkers workers (none for 0 or less).
  SideJobMgr(CThreadCtx& tctx, SideJobMgrConf conf);
  ~SideJobMgr();
  SideJobMgr(const SideJobMgr&) = delete;
  SideJobMgr& operator=(const SideJobMgr&) = delete;

  // Main loop: queues `job` without waiting. Without workers, or with the
  // queue full, the job's OnError runs at once and the same error is returned.
  base::Result<JobHandle> AddRemoteJob(std::unique_ptr<SideJob> job);

  // Waits for every worker to end, then closes the queue. Workers end only
  // once the thread context's context is cancelled, so call this after that
  // (the thread context's Delete does). Later calls do nothing.
  void Close();

  // Main loop: while a Batch lives, the jobs added (directly or through a
  // scope) are accepted or refused at once as usual, but reach the workers
  // together when the outermost Batch ends (or when the queue's room runs
  // out): one put and one wake-up for the lot instead of one per job, and no
  // worker competes with the main loop while it is still adding. Batches nest.
  // `expected`, when known, is about how many jobs the batch will hold: room
  // for them is made at once rather than as they come.
  //
  //   { core::SideJobMgr::Batch batch(mgr); for (...) scope.Add(...); }
  class Batch {
   public:
    explicit Batch(SideJobMgr& mgr, size_t expected = 0);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    SideJobMgr& mgr_;
  };

  const SideJobMgrConf& Conf() const { return conf_; }
  // Jobs waiting for a worker.
  size_t Queued() const { return jobsChannel_.Len(); }
  // Main loop: how many more jobs the queue takes now, counting those held by
  // an open batch (unbounded for a queue without room of its own).
  size_t Room() const;
  // Main loop: jobs queued or running whose outcome has not been handled on
  // the main loop yet (tests wait for them to reach zero).
  size_t Outstanding() const { return outstanding_; }

 private:
  friend class JobScope;
  // Who must still exist for a job's callbacks to run: nobody (a plain
  // AddRemoteJob), or a scope that has not ended.
  struct Owner {
    bool scoped = false;
    std::weak_ptr<const bool> alive;
    bool Gone() const { return scoped && alive.expired(); }
  };
  struct jobContext {
    std::unique_ptr<SideJob> job;
    base::Context parent = base::Context::Background();  // of the context the worker makes
    std::shared_ptr<internal::JobCancel> cancel;
    Owner owner;
  };
  class SideJobAsyncHandler;

  base::Result<JobHandle> addJob(std::unique_ptr<SideJob> job, const base::Context& parent, Owner owner);
  bool queue(jobContext& jc);
  void flushBatch();

  void worker();

  const SideJobMgrConf conf_;
  CThreadCtx& tctx_;
  Logger& logger_;
  base::Chan<jobContext> jobsChannel_;
  std::vector<Thread> workers_;
  size_t outstanding_ = 0;           // main loop only
  int batchDepth_ = 0;               // main loop only
  std::vector<jobContext> batched_;  // main loop only: accepted, not yet put
  size_t batchRoom_ = 0;             // main loop only: jobs the open batch may still hold
  bool closed_ = false;
};

// The side jobs of one main-loop owner; see the header comment. Main loop only.
//
//   class Pusher { core::JobScope jobs_{tctx}; ... };
//   auto r = jobs_.Add(std::make_unique<PushJob>(snapshot));
//   ... Close(): jobs_.End();   // no PushJob callback reaches Pusher after this
class JobScope {
 public:
  explicit JobScope(CThreadCtx& tctx);
  ~JobScope() { End(); }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

  // As SideJobMgr::AddRemoteJob; after End() the job gets OnError with
  // kSideJobScopeEnded before Add returns.
  base::Result<JobHandle> Add(std::unique_ptr<SideJob> job);
  // Cancels every job added so far and drops their later outcomes. Later calls
  // do nothing.
  void End();
  bool Ended() const { return alive_ == nullptr; }

 private:
  CThreadCtx& tctx_;
  std::shared_ptr<const bool> alive_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

}  // namespace core
