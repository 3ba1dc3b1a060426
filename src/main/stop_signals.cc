#include "main/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "core/logger.h"
#include "core/sentry.h"

namespace agent_main {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(core::CThreadCtx& tctx)
    : thread_([this, &tctx] { core::SentryRecover("stop-signals", [&] { run(tctx); }); }) {}

StopSignalWatcher::~StopSignalWatcher() {
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);  // ends the wait; taken as the stop
  thread_.join();
}

void StopSignalWatcher::run(core::CThreadCtx& tctx) {
  const sigset_t set = stopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_) return;
    core::GetOrCreateLogger("main", core::Level::kInfo)
        .Infof("Received signal {}, shutting down", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    tctx.GetAsyncHandlerMgr().SendToMain([](core::CThreadCtx& t) {
      t.Shutdown(std::chrono::seconds(0));
      return base::Error();
    });
  }
}

}  // namespace agent_main
