/*
 * Turns SIGTERM and SIGINT into a shutdown request for the main thread. The watcher's thread polls
 * a signal descriptor and an event descriptor: a signal sends a handler to the main loop, and the
 * event, written by the destructor, ends the thread.
 */
#include "main/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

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

// Threads inherit this mask, so it must be set before any is created. A blocked signal stays
// pending, so one that arrives during start-up is read once the watcher runs.
void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(core::CThreadCtx& tctx) {
  sigset_t set = stopSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because run() polls both descriptors at once.
  thread_ = std::thread([this, &tctx] { core::SentryRecover("stop-signals", [&] { run(tctx); }); });
}

StopSignalWatcher::~StopSignalWatcher() {
  const uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  // Joined before the descriptors are closed, since the thread may still be polling them.
  thread_.join();
  close(signalFd_);
  close(stopFd_);
}

void StopSignalWatcher::run(core::CThreadCtx& tctx) {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    core::GetOrCreateLogger("main", core::Level::kInfo)
        .Infof("Received signal {}, shutting down", info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
    tctx.GetAsyncHandlerMgr().SendToMain([](core::CThreadCtx& t) {
      t.Shutdown(std::chrono::seconds(0));
      return base::Error();
    });
  }
}

}  // namespace agent_main
