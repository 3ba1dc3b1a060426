// CThreadCtx: the thread context, owner of the main loop.
//
// The program creates one thread context; every module keeps a reference to
// it. It owns the timer context (10 ms ticks), the RPC transport, the plugin
// registry, the hand-off queue to the main loop, the side-job pool, the memory
// registry and the core's counters (vector "ctx"). MainLoop() waits on the
// hand-off queue, the packet interface's queue, the tick queue and the RPC
// request queue, takes one ready event at a time (at random among the ready
// ones; hand-off items already queued are taken in short bursts) and handles
// it, until Shutdown has set the shutdown mark, which is checked after every
// event.
//
//   auto tctx = core::NewThreadCtx(rpcPort);
//   tctx->WithDummyVeth();
//   ... create plugins, start the RPC thread ...
//   tctx->MainLoop();   // until Shutdown
//   tctx->Delete();
//
// Time: the context reads wall and monotonic time from the time source of its
// options (the real clocks by default). Without the ticker thread
// (ThreadCtxOptions::Ticker false) nothing produces ticks by itself: a test
// feeds them and drives the loop one pass at a time with RunOnce, on a
// simulated clock; tests/support/sim_loop.h does both.
//
// Thread contract: the loop thread is the one that created the context, until
// MainLoop runs, and then the one running MainLoop; after the loop has
// returned, Delete makes its caller the loop thread for the teardown.
// Everything except GetCtx, Clock, the hand-off manager's SendToMain and the
// memory registry belongs to that thread and is not locked; the main-loop
// entry points (timer start and stop, side-job submission, the plugin
// registry, Shutdown, hand-off handling) end the process when called
// elsewhere, in every build (one relaxed load). SendToMain from the loop
// thread itself ends the process too: with the queue full the loop would wait
// for itself.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"
#include "core/async_handler.h"
#include "core/counters.h"
#include "core/mem_track/memory_registry.h"
#include "core/plugin_ctx.h"
#include "core/release_tracker.h"
#include "core/rpc.h"
#include "core/sidejob_context.h"
#include "core/thread.h"
#include "core/timer_ctx.h"
#include "core/timerw.h"
#include "core/veth.h"

namespace core {

class Logger;

// Checks decoded records against the rules they declare: a record type opts
// in with a member `base::Error Validate() const`; other types pass.
class RecordValidator {
 public:
  template <typename T>
  base::Error Struct(const T& record) const {
    if constexpr (requires {
                    { record.Validate() } -> std::same_as<base::Error>;
                  }) {
      return record.Validate();
    } else {
      return base::Error();
    }
  }
};

struct ThreadCtxOptions {
  SideJobMgrConf SideJobs = SideJobMgrConfFromEnv();
  // Wall and monotonic time of the timers, the virtual clock and whatever the
  // modules align to; must outlive the context.
  const base::TimeSource* Clock = &base::RealTimeSource();
  // False: no ticker thread; the ticks come from TimerCtx::FeedTick.
  bool Ticker = true;
};

class CThreadCtx {
 public:
  // Use NewThreadCtx.
  CThreadCtx(uint16_t rpcPort, ThreadCtxOptions opts);
  // Runs Delete when it has not run yet.
  ~CThreadCtx();
  CThreadCtx(const CThreadCtx&) = delete;
  CThreadCtx& operator=(const CThreadCtx&) = delete;

  // Runs the main loop until the shutdown mark is set, then flushes the
  // loggers. A crash inside is reported and ends the process.
  void MainLoop();
  // One pass of the loop, on the loop thread: takes one ready event (or a
  // burst of hand-off items) and handles it. With `wait`, waits for an event
  // until `ctx` ends. Returns whether it handled one. MainLoop is RunOnce in
  // a loop until the shutdown mark is set; tests drive it through this.
  bool RunOnce(const base::Context& ctx, bool wait);
  // Zero (or negative): set the shutdown mark at once, so the loop ends after
  // the event in hand. Positive: (re)start the shutdown timer for delay/10 ms
  // ticks. Nothing once the mark is set.
  void Shutdown(base::Duration delay);
  bool MarkedForShutdown() const { return markForShutdown_; }
  // Teardown: cancels the context, removes the packet interface, stops the
  // shutdown timer, shuts the RPC transport down, removes the plugins, closes
  // the side-job pool and stops the ticker. Later calls do nothing.
  void Delete();

  // Serves the RPC transport on a thread of its own.
  void StartRpcThread();
  void SetRpcParams(bool verbose, bool capture) { rpc_.SetParams(verbose, capture); }

  // Decodes JSON `bytes` into `target`, then validates it (RecordValidator).
  template <typename T>
  base::Error UnmarshalValidate(std::string_view bytes, T& target) const {
    base::Error err = decode(bytes, target);
    return err.ok() ? validate_.Struct(target) : err;
  }
  // The same for a collection: every element is validated.
  template <typename T>
  base::Error UnmarshalValidateDive(std::string_view bytes, T& target) const {
    base::Error err = decode(bytes, target);
    for (const auto& element : target) {
      if (!err.ok()) break;
      err = validate_.Struct(element);
    }
    return err;
  }

  // Announces a memory-hungry task for `ticks` ticks.
  void AddHighMemoryTask(uint32_t ticks);
  bool HasHighMemoryTasks() const { return highMemoryTasks_ != 0; }

  void AddMemoryUser(IMemoryUser* user) { memoryRegistry_->Register(user); }
  void DeleteMemoryUser(IMemoryUser* user) { memoryRegistry_->UnRegister(user); }
  int64_t GetMemoryUsage() const { return memoryRegistry_->GetMemoryUsage(); }

  // Installs a packet interface and adds its counter databases to "ctx".
  void SetTxRxVeth(std::unique_ptr<VethIF> veth);
  // Installs a DummyVeth without adding counters (what the process does).
  void WithDummyVeth() {
    veth_ = std::make_unique<DummyVeth>();
    packets_ = VethChan();
  }

  const base::Context& GetCtx() const { return ctx_; }
  const base::TimeSource& Clock() const { return clock_; }
  uint16_t GetRpcPort() const { return rpc_.Port(); }
  TimerCtx& GetTimerCtx() { return *timerctx_; }
  const std::shared_ptr<CCounterDbVec>& GetCounterDbVec() const { return cdbv_; }
  CHttpJsonRPC2& GetRpc() { return rpc_; }
  AsyncHandlerMgr& GetAsyncHandlerMgr() { return *asyncHandlerMgr_; }
  SideJobMgr& GetSideJobMgr() { return *sideJobMgr_; }
  const RecordValidator& GetJSONValidator() const { return validate_; }
  NotReleased GetNotReleased() const { return noReleaseTracker_.GetNotReleased(); }
  PluginCtx& Plugins() { return *pluginCtx_; }
  uint64_t GetTickSim() const { return timerctx_->Ticks; }
  double GetTickSimInSec() const { return timerctx_->TicksInSec(); }
  // The API token handed out by api_sync_v2; empty until the first call.
  const std::string& ApiHandler() const { return apiHandler_; }
  void SetApiHandler(std::string api) { apiHandler_ = std::move(api); }

  // Whether the caller runs on the loop thread; AssertOnLoopThread ends the
  // process when not, naming `entry` (every build).
  bool OnLoopThread() const { return loop_.OnLoop(); }
  void AssertOnLoopThread(std::string_view entry = "CThreadCtx") const { loop_.Check(entry); }
  // Loop thread: whether a pass of the loop (RunOnce, MainLoop) is handling an event.
  bool InLoopPass() const { return inLoopPass_; }

  const uint32_t Id = 0;

 private:
  struct HighMemoryTask {
    CThreadCtx* tctx;
    std::list<HighMemoryTask>::iterator self;
    CHTimerObj timer;
  };

  template <typename T>
  static base::Error decode(std::string_view bytes, T& target) {
    base::Result<nlohmann::json> tree = base::ParseJsonTree(bytes);
    if (!tree.ok()) return tree.error();
    try {
      tree->get_to(target);
      return base::Error();
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  }
  static constexpr int kHandOffBurst = 64;
  void runLoop();
  void claimLoopThread();
  void handleHandOffBurst(HandOff first);
  void onShutdownTimer() { markForShutdown_ = true; }
  static void onHighMemoryTaskDone(void* task);

  // Declared in construction order; destroyed in reverse.
  LoopThreadCheck loop_;
  const base::TimeSource& clock_;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  Logger& logger_;
  std::unique_ptr<TimerCtx> timerctx_;
  std::unique_ptr<PluginCtx> pluginCtx_;
  CHttpJsonRPC2 rpc_;
  std::string apiHandler_;
  std::unique_ptr<VethIF> veth_;
  RecordValidator validate_;
  std::shared_ptr<CCounterDbVec> cdbv_;
  CHTimerObj shutdownTimer_;
  bool markForShutdown_ = false;
  uint64_t highMemoryTasks_ = 0;
  std::list<HighMemoryTask> highMemoryTimers_;
  std::unique_ptr<AsyncHandlerMgr> asyncHandlerMgr_;
  std::unique_ptr<SideJobMgr> sideJobMgr_;
  std::unique_ptr<MemoryRegistry> memoryRegistry_;
  noReleaseTracker noReleaseTracker_;
  std::shared_ptr<CCounterDb> cdb_;
  Thread rpcThread_;
  // The loop's sources; a closed packet or tick queue is dropped (never ready).
  VethChan packets_;
  base::Chan<int64_t> ticks_;
  std::atomic<bool> loopRunning_{false};  // read by a misplaced Delete on another thread
  bool inLoopPass_ = false;
  bool deleted_ = false;
};

// The thread context with its RPC transport on 127.0.0.1:rpcPort (0: the
// system picks) and the side-job pool configured by `sideJobs` (by default
// from SIDE_JOB_NUM_WORKERS), on the real clocks with the ticker thread.
std::unique_ptr<CThreadCtx> NewThreadCtx(uint16_t rpcPort, SideJobMgrConf sideJobs = SideJobMgrConfFromEnv());
// The same with a time source and ticker mode of the caller's choice.
std::unique_ptr<CThreadCtx> NewThreadCtx(uint16_t rpcPort, ThreadCtxOptions opts);

}  // namespace core
