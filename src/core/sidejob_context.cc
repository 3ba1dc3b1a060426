#include "core/sidejob_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "base/thread_annotations.h"
#include "core/allocator.h"
#include "core/async_handler.h"
#include "core/env.h"
#include "core/logger.h"
#include "core/thread_ctx.h"

namespace core {

const base::Error kSideJobNoWorkers = base::Error::New("adding side job when no workers");
const base::Error kSideJobQueueFull = base::Error::New("channel from main to side job is full");
const base::Error kSideJobCancelled = base::Error::New("side job was cancelled");
const base::Error kSideJobScopeEnded = base::Error::New("side job scope has ended");

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IA_SANITIZED_BUILD 1
#endif
#endif

// A job's DoJob runs blocking client code (HTTP with TLS, SNMP, JSON
// encoding, logging) whose deepest frames stay far below 64 KiB; 256 KiB keeps
// a wide margin (programs built on C libraries with a 128 KiB thread default
// run the same libraries) while 1000 workers reserve 256 MB of address space
// instead of 8 GB. Sanitizer builds get four times as much for their larger
// frames. Only the pages a worker touches become resident.
#ifdef IA_SANITIZED_BUILD
const size_t SideJobMgr::kWorkerStackBytes = 1024 * 1024;
#else
const size_t SideJobMgr::kWorkerStackBytes = 256 * 1024;
#endif

// The cancellation of one job, shared by its handles and the worker that runs
// it. A job cancelled while it waits in the queue starts with its context
// already ended; one cancelled while DoJob runs has its context ended then,
// which wakes what DoJob waits on. The worker ends the context itself once
// DoJob returns, which also unlinks it from its parent. Whoever ends first
// runs the end function, outside the lock, since it runs the context's
// callbacks.
namespace internal {
class JobCancel {
 public:
  // Worker, before DoJob: `end` ends the job's context.
  void Start(base::CancelFunc end) IA_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!ended_) {
        running_ = std::move(end);
        return;
      }
    }
    end();
  }
  // Any thread: ends the job's context now, or as soon as a worker starts the
  // job. Later calls do nothing.
  void End() IA_EXCLUDES(mu_) {
    base::CancelFunc end;
    {
      base::MutexLock lock(mu_);
      if (ended_) return;
      ended_ = true;
      end = std::exchange(running_, nullptr);
    }
    if (end) end();
  }

 private:
  base::Mutex mu_;
  bool ended_ IA_GUARDED_BY(mu_) = false;
  base::CancelFunc running_ IA_GUARDED_BY(mu_);  // while DoJob runs
};
}  // namespace internal

void JobHandle::Cancel() const {
  if (job_) job_->End();
}

SideJobMgrConf SideJobMgrConfFromEnv() {
  const CoreEnv& env = GetCoreEnv();
  return SideJobMgrConf{.NumWorkers = env.sideJobNumWorkers,
                        .ChannelSize = static_cast<size_t>(env.sideJobQueueCapacity),
                        .ReleaseIdleMemory = env.sideJobReleaseIdleMemory};
}

// The outcome of one job on its way back to the main loop.
class SideJobMgr::SideJobAsyncHandler final : public AsyncHandler {
 public:
  SideJobAsyncHandler(SideJobMgr& mgr, std::unique_ptr<SideJob> job, base::Error err, Owner owner)
      : mgr_(mgr), job_(std::move(job)), err_(std::move(err)), owner_(std::move(owner)) {}

  base::Error Handle(CThreadCtx&) override {
    mgr_.outstanding_--;
    // The owner's scope has ended: nobody is left to call back.
    if (owner_.Gone()) return base::Error();
    if (!err_.ok()) {
      if (err_ == kSideJobCancelled) {
        job_->OnCancelled();
      } else {
        job_->OnError(err_);
      }
      return err_;
    }
    base::Error err = job_->OnJobDone();
    if (!err.ok()) job_->OnError(err);
    return err;
  }

  // Failures are logged under the job's type, not this wrapper's.
  std::string TypeName() const override {
    const SideJob& job = *job_;
    return DemangledTypeName(typeid(job));
  }

 private:
  SideJobMgr& mgr_;
  std::unique_ptr<SideJob> job_;
  base::Error err_;
  Owner owner_;
};

SideJobMgr::SideJobMgr(CThreadCtx& tctx, SideJobMgrConf conf)
    : conf_(conf),
      tctx_(tctx),
      logger_(GetOrCreateLogger("SideJobMgr", Level::kInfo, /*annotateCaller=*/true)),
      jobsChannel_(conf.ChannelSize) {
  int64_t n = conf_.NumWorkers > 0 ? conf_.NumWorkers : 0;
  workers_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    workers_.push_back(Thread::Start(
        fmt::format("sidejob-{}", i), [this] { worker(); }, kWorkerStackBytes));
  }
}

SideJobMgr::~SideJobMgr() { Close(); }

base::Result<JobHandle> SideJobMgr::AddRemoteJob(std::unique_ptr<SideJob> job) {
  return addJob(std::move(job), tctx_.GetCtx(), Owner{});
}

base::Result<JobHandle> SideJobMgr::addJob(std::unique_ptr<SideJob> job, const base::Context& parent,
                                           Owner owner) {
  tctx_.AssertOnLoopThread("SideJobMgr::AddRemoteJob");
  if (conf_.NumWorkers <= 0) {
    job->OnError(kSideJobNoWorkers);
    return kSideJobNoWorkers;
  }
  auto cancel = std::make_shared<internal::JobCancel>();
  jobContext jc{std::move(job), parent, cancel, std::move(owner)};
  if (!queue(jc)) {
    // A failed TryPut leaves the item untouched.
    jc.job->OnError(kSideJobQueueFull);  // NOLINT(bugprone-use-after-move): see above
    return kSideJobQueueFull;
  }
  outstanding_++;
  return JobHandle(std::move(cancel));
}

// Puts the job on the queue, or holds it for the open batch when the queue
// has room for it and every job held before it. The main loop is the only
// putter and the queue closes only outside a batch, so the room seen once
// only grows until the batch ends, and what it allows here the put at the end
// of the batch finds: the queue's lock is taken again only once that room is
// used up. Then the jobs held so far go to the workers at once, so that they
// free room while the batch goes on, and the job is held or refused on the
// room there is after that. False leaves `jc` untouched.
bool SideJobMgr::queue(jobContext& jc) {
  if (batchDepth_ == 0 || jobsChannel_.Cap() == 0) return jobsChannel_.TryPut(std::move(jc));
  if (batchRoom_ == 0) {
    if (!batched_.empty()) flushBatch();
    batchRoom_ = Room();
    if (batchRoom_ == 0) return false;
  }
  batched_.push_back(std::move(jc));
  batchRoom_--;
  return true;
}

size_t SideJobMgr::Room() const {
  size_t cap = jobsChannel_.Cap();
  if (cap == 0) return SIZE_MAX;
  size_t used = jobsChannel_.Len() + batched_.size();
  return used >= cap ? 0 : cap - used;
}

SideJobMgr::Batch::Batch(SideJobMgr& mgr, size_t expected) : mgr_(mgr) {
  mgr_.tctx_.AssertOnLoopThread("SideJobMgr::Batch");
  if (mgr_.batchDepth_++ == 0) mgr_.batchRoom_ = 0;
  // Never more than the queue could take, whatever the caller expects.
  size_t want = mgr_.batched_.size() + std::min(expected, mgr_.Room());
  if (mgr_.jobsChannel_.Cap() > 0 && want > mgr_.batched_.capacity()) mgr_.batched_.reserve(want);
}

SideJobMgr::Batch::~Batch() {
  if (--mgr_.batchDepth_ == 0) mgr_.flushBatch();
}

// Jobs the closed queue refuses are destroyed without a callback: the pool
// closes only after the thread context is cancelled, when outcomes are dropped.
void SideJobMgr::flushBatch() {
  size_t put = jobsChannel_.TryPutAll(std::span<jobContext>(batched_));
  outstanding_ -= batched_.size() - put;
  batched_.clear();
}

void SideJobMgr::worker() {
  const base::Context& stop = tctx_.GetCtx();
  AsyncHandlerMgr& toMain = tctx_.GetAsyncHandlerMgr();
  while (!stop.Done()) {
    jobContext jc;
    if (!jobsChannel_.Take(stop, jc).ok()) return;
    auto [ctx, end] = base::WithCancel(jc.parent);
    jc.cancel->Start(std::move(end));
    base::Error err = jc.job->DoJob(ctx);
    if (ctx.Done()) err = kSideJobCancelled;
    jc.cancel->End();
    // A worker may now wait a whole cycle for its next job; what it freed
    // goes back to the shared lists instead of staying with it, and the
    // stack pages the job touched go back to the system (before the outcome
    // leaves, so the loop never sees a finished job whose worker still holds
    // its cache).
    if (conf_.ReleaseIdleMemory && jobsChannel_.Len() == 0) {
      ReleaseThreadCache();
      ReleaseUnusedStack();
    }
    toMain.SendToMain(
        std::make_unique<SideJobAsyncHandler>(*this, std::move(jc.job), std::move(err), std::move(jc.owner)));
  }
}

void SideJobMgr::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Debugf("closing side job manager");
  for (Thread& t : workers_) t.Join();
  workers_.clear();
  jobsChannel_.Close();
}

JobScope::JobScope(CThreadCtx& tctx) : tctx_(tctx), alive_(std::make_shared<const bool>(true)) {
  std::tie(ctx_, cancel_) = base::WithCancel(tctx.GetCtx());
}

base::Result<JobHandle> JobScope::Add(std::unique_ptr<SideJob> job) {
  tctx_.AssertOnLoopThread("JobScope::Add");
  if (Ended()) {
    job->OnError(kSideJobScopeEnded);
    return kSideJobScopeEnded;
  }
  return tctx_.GetSideJobMgr().addJob(std::move(job), ctx_, SideJobMgr::Owner{true, alive_});
}

void JobScope::End() {
  if (Ended()) return;
  tctx_.AssertOnLoopThread("JobScope::End");
  alive_.reset();
  cancel_();
}

}  // namespace core
