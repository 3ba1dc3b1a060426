// SIGTERM and SIGINT end the agent the way the `shutdown` method does: the
// main loop finishes the event in hand and returns, and the thread context's
// teardown then closes every module in order.
//
//   BlockStopSignals();                 // first thing in main, before any thread
//   ...
//   StopSignalWatcher watcher(*tctx);   // once the thread context exists
//   tctx->MainLoop();
//
// The signals stay blocked in every thread; the watcher's thread reads them
// from a signal descriptor. Destroying the watcher stops and joins its thread.
#pragma once

#include <thread>

#include "core/thread_ctx.h"

namespace agent_main {

void BlockStopSignals();

class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(core::CThreadCtx& tctx);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void run(core::CThreadCtx& tctx);

  int signalFd_ = -1;
  int stopFd_ = -1;  // an event descriptor: written once to stop the thread
  std::thread thread_;
};

}  // namespace agent_main
