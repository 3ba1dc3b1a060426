/*
 * Runs the main loop and owns what hangs on it. RunOnce selects among four channels (hand-offs,
 * packets, ticks and RPC requests) and handles what is ready on the loop thread; MainLoop repeats
 * that until markForShutdown_ is set. Shutdown sets the mark at once or arms a timer for it.
 * Delete may run only after the loop has returned: it cancels the shared context first, then stops
 * the parts and joins their threads.
 */
#include "core/thread_ctx.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "core/die.h"
#include "core/logger.h"
#include "core/sentry.h"

namespace core {

CThreadCtx::CThreadCtx(uint16_t rpcPort, ThreadCtxOptions opts)
    : clock_(*opts.Clock),
      ctx_(base::Context::Background()),
      logger_(GetOrCreateLogger("ThreadCtx", Level::kInfo, /*annotateCaller=*/true)) {
  // Must come before the managers below: the hand-off manager is given this context, and side jobs
  // derive theirs from it.
  std::tie(ctx_, ctxCancel_) = base::WithCancel(base::Context::Background());
  timerctx_ = opts.Ticker ? NewTimerCtx(clock_) : NewTimerCtxNoTicker(clock_);
  rpc_.Init(rpcPort, this);
  rpc_.Mr().SetCtx(this, [this] { AssertOnLoopThread(); });  // the repository's entry points are loop-only
  pluginCtx_ = std::make_unique<PluginCtx>(this);
  logger_.Debugf(
      "crash reports go through the agent's event reporter; no crash-report library is initialised");
  asyncHandlerMgr_ = std::make_unique<AsyncHandlerMgr>(ctx_, this);
  // Created after the hand-off manager, because this constructor starts the workers and their
  // outcomes travel back through the hand-off queue.
  sideJobMgr_ = std::make_unique<SideJobMgr>(*this, opts.SideJobs);
  shutdownTimer_.Bind<&CThreadCtx::onShutdownTimer>(this);
  memoryRegistry_ = std::make_unique<MemoryRegistry>();
  // The two queue depths show a backlog building up on a long run.
  cdb_ = NewCCounterDb("CThreadCtx", {{.Counter = &highMemoryTasks_,
                                       .Name = "highMemoryTasks",
                                       .Help = "announced high-memory tasks still active",
                                       .Info = ScWarning,
                                       .Live = true},
                                      {.Counter = [this] { return uint64_t{sideJobMgr_->Queued()}; },
                                       .Name = "sideJobsQueued",
                                       .Help = "side jobs waiting for a worker",
                                       .Unit = "jobs",
                                       .Info = ScInfo,
                                       .Live = true},
                                      {.Counter = [this] { return uint64_t{asyncHandlerMgr_->GetC().Len()}; },
                                       .Name = "handOffQueued",
                                       .Help = "hand-offs waiting for the main loop",
                                       .Unit = "items",
                                       .Info = ScInfo,
                                       .Live = true}});
  cdbv_ = NewCCounterDbVec("ctx");
  cdbv_->AddVec(*timerctx_->Cdbv());
  cdbv_->Add(asyncHandlerMgr_->GetCountersDb());
  cdbv_->Add(noReleaseTracker_.GetCounterDb());
  cdbv_->Add(cdb_);
}

CThreadCtx::~CThreadCtx() { Delete(); }

std::unique_ptr<CThreadCtx> NewThreadCtx(uint16_t rpcPort, SideJobMgrConf sideJobs) {
  return NewThreadCtx(rpcPort, ThreadCtxOptions{.SideJobs = sideJobs});
}

std::unique_ptr<CThreadCtx> NewThreadCtx(uint16_t rpcPort, ThreadCtxOptions opts) {
  return std::make_unique<CThreadCtx>(rpcPort, opts);
}

void CThreadCtx::MainLoop() {
  // The calling thread becomes the loop thread, even if another one built this object.
  claimLoopThread();
  loopRunning_ = true;
  SentryRecover("MainLoop", [this] { runLoop(); });
  loopRunning_ = false;
  SyncLoggers();
}

// The timer and plugin contexts are told of the loop thread separately, so all three claims have
// to move together.
void CThreadCtx::claimLoopThread() {
  loop_.Claim();
  timerctx_->ClaimLoopThread();
  pluginCtx_->ClaimLoopThread();
}

void CThreadCtx::runLoop() {
  // This context is never cancelled, so cancelling ctx_ does not end the loop; only the shutdown
  // mark does.
  const base::Context never = base::Context::Background();
  while (!markForShutdown_) (void)RunOnce(never, true);
}

// Returns true when an item was received and handled. False means that nothing was ready, the wait
// was ended by ctx, or the chosen channel was closed.
bool CThreadCtx::RunOnce(const base::Context& ctx, bool wait) {
  AssertOnLoopThread("CThreadCtx::RunOnce");
  // The Closed() test keeps a closed tick channel from being fetched again after case 2 has
  // dropped it; a closed channel would be ready on every pass.
  if (!ticks_.valid() && !timerctx_->GetC().Closed()) ticks_ = timerctx_->GetC();
  // SetTxRxVeth clears packets_, so the next pass picks up the new interface's channel here.
  if (!packets_.valid() && veth_) packets_ = veth_->GetC();
  std::optional<HandOff> handler;
  std::optional<std::any> packet;
  std::optional<int64_t> tick;
  std::optional<RpcReq> request;
  // The position in this tuple is the number the switch below tests. A chosen case whose optional
  // is still empty means that its channel was closed.
  auto cases = std::make_tuple(base::Recv(asyncHandlerMgr_->GetC(), handler), base::Recv(packets_, packet),
                               base::Recv(ticks_, tick), base::Recv(rpc_.GetC(), request));
  int ready =
      std::apply([&](auto&... c) { return wait ? base::Select(ctx, c...) : base::TrySelect(c...); }, cases);
  inLoopPass_ = true;
  // Clears the flag on every way out, including an exception from a handler. The flag is set only
  // after the select, so time spent waiting does not count as a pass.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{inLoopPass_};
  switch (ready) {
    case 0:
      if (handler) handleHandOffBurst(std::move(*handler));
      return handler.has_value();
    case 1:
      if (packet) {
        veth_->OnRxStream(std::move(*packet));
      } else {
        packets_ = VethChan();  // closed: never select it again
      }
      return packet.has_value();
    case 2:
      if (tick) {
        timerctx_->HandleTicksMainLoop(*tick);
      } else {
        ticks_ = base::Chan<int64_t>();
      }
      return tick.has_value();
    case 3:
      if (request) rpc_.HandleOnMainLoop(std::move(*request));
      return request.has_value();
    default:
      return false;
  }
}

// Once the select has picked the hand-off queue, items already waiting there
// are handled right after the first one, up to kHandOffBurst in all: a select
// per item would cost more than most handlers. The other sources wait at most
// one burst (the tick queue holds 50 ticks, so none is lost), and the
// shutdown mark is still checked after every item.
void CThreadCtx::handleHandOffBurst(HandOff first) {
  (void)asyncHandlerMgr_->Handle(*this, std::move(first));
  AsyncHandlerChan handoff = asyncHandlerMgr_->GetC();
  // Starts at 1 because the first item counts towards the burst. If that item requests shutdown,
  // the rest stay in the queue.
  for (int i = 1; i < kHandOffBurst && !markForShutdown_; i++) {
    std::optional<HandOff> next = handoff.TryTake();
    if (!next) return;
    (void)asyncHandlerMgr_->Handle(*this, std::move(*next));
  }
}

void CThreadCtx::Shutdown(base::Duration delay) {
  AssertOnLoopThread("CThreadCtx::Shutdown");
  if (markForShutdown_) return;
  if (delay <= base::Duration::zero()) {
    markForShutdown_ = true;
    return;
  }
  // A second call replaces the pending delay, so the timer must be off before it is started again.
  timerctx_->Stop(shutdownTimer_);
  // The division rounds down: with a 20 ms tick, a delay of 50 ms would be 2 ticks. The upper
  // bound keeps the cast to uint32_t from wrapping a very long delay to a short one.
  auto ticks = std::min<int64_t>(delay / kTickInterval, std::numeric_limits<uint32_t>::max());
  timerctx_->StartTicks(shutdownTimer_, static_cast<uint32_t>(ticks));
}

void CThreadCtx::onHighMemoryTaskDone(void* arg) {
  auto* task = static_cast<HighMemoryTask*>(arg);
  CThreadCtx* tctx = task->tctx;
  tctx->highMemoryTasks_--;
  // The wheel has unlinked the timer before calling back and does not touch
  // it afterwards, so the task may go away here.
  tctx->highMemoryTimers_.erase(task->self);
}

// The count rises now and falls when the task's own timer fires. Calls with 10 and 30 ticks make
// it 2, then 1 after 10 ticks and 0 after 30.
void CThreadCtx::AddHighMemoryTask(uint32_t ticks) {
  AssertOnLoopThread("CThreadCtx::AddHighMemoryTask");
  highMemoryTasks_++;
  // The timer keeps a pointer to this element and self an iterator to it, so the container must
  // not move its elements when others are added or erased.
  HighMemoryTask& task = highMemoryTimers_.emplace_back();
  task.tctx = this;
  task.self = std::prev(highMemoryTimers_.end());
  task.timer.SetCB(&CThreadCtx::onHighMemoryTaskDone, &task);
  timerctx_->StartTicks(task.timer, ticks);
}

void CThreadCtx::SetTxRxVeth(std::unique_ptr<VethIF> veth) {
  AssertOnLoopThread("CThreadCtx::SetTxRxVeth");
  // Done before the move below, which leaves veth empty.
  for (const auto& db : veth->GetCdbv()->Vec()) cdbv_->Add(db);
  veth_ = std::move(veth);
  packets_ = VethChan();
}

void CThreadCtx::StartRpcThread() {
  rpcThread_ = Thread::Start("rpc-server", [this] { rpc_.StartRxThread(); });
}

// Safe to repeat, so an explicit call followed by the destructor tears down once. The order of the
// steps matters.
void CThreadCtx::Delete() {
  if (deleted_) return;
  if (loopRunning_) fatal("CThreadCtx::Delete called while the main loop runs");
  // The loop has ended (or never ran): the teardown runs as the loop.
  claimLoopThread();
  deleted_ = true;
  // The side job workers end only once this context is cancelled; without it, Close() below would
  // wait forever.
  ctxCancel_();
  if (veth_) veth_->OnRemove();
  timerctx_->Stop(shutdownTimer_);
  rpc_.Delete();
  // The join waits for StartRxThread to return, so it follows rpc_.Delete(). It is skipped when
  // StartRpcThread was never called.
  if (rpcThread_.joinable()) rpcThread_.Join();
  pluginCtx_->OnRemove();
  sideJobMgr_->Close();
  timerctx_->Close();
}

}  // namespace core
