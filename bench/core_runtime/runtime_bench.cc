// Hand-off throughput into the main loop and side-job round-trip latency.
//
//   bench_core_runtime [--items N] [--jobs N]
//
// 1. Eight threads hand N items each to the main loop through the hand-off
//    manager; the loop runs each item's Handle. Beside it, the same traffic
//    over a bare bounded channel (no handler objects, no main loop) shows
//    what the queue alone costs. Target: >= 1 million items/s.
// 2. With 1000 idle side-job workers, one job at a time goes from
//    AddRemoteJob to its OnJobDone on the main loop. Target: median <= 50 us.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/thread_ctx.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSenders = 8;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double handOffThroughput(int perThread) {
  auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 0});
  const uint64_t total = uint64_t{kSenders} * static_cast<uint64_t>(perThread);
  uint64_t handled = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < perThread; i++) {
        tctx->GetAsyncHandlerMgr().SendToMain([&handled, total](core::CThreadCtx& c) {
          if (++handled == total) c.Shutdown(base::Duration::zero());
          return base::Error();
        });
      }
    });
  }
  auto start = Clock::now();
  go = true;
  tctx->MainLoop();
  double s = seconds(Clock::now() - start);
  for (auto& t : senders) t.join();
  return static_cast<double>(total) / s;
}

double bareChannelThroughput(int perThread) {
  base::Chan<uint64_t> ch(core::AsyncHandlerMgr::kQueueCapacity);
  const uint64_t total = uint64_t{kSenders} * static_cast<uint64_t>(perThread);
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  base::Context bg = base::Context::Background();
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < perThread; i++) (void)ch.Put(bg, static_cast<uint64_t>(i));
    });
  }
  auto start = Clock::now();
  go = true;
  uint64_t v = 0;
  for (uint64_t n = 0; n < total; n++) (void)ch.Take(bg, v);
  double s = seconds(Clock::now() - start);
  for (auto& t : senders) t.join();
  return static_cast<double>(total) / s;
}

// One job at a time; OnJobDone records the round trip and starts the next.
class PingJob final : public core::SideJob {
 public:
  struct Run {
    core::CThreadCtx* tctx;
    std::vector<double> micros;
    size_t wanted;
    Clock::time_point sent;
  };
  explicit PingJob(Run& run) : run_(run) {}
  base::Error DoJob(const base::Context&) override { return base::Error(); }
  void OnCancelled() override {}
  void OnError(const base::Error& err) override {
    fmt::print(stderr, "side job failed: {}\n", err.message());
    std::exit(1);
  }
  base::Error OnJobDone() override {
    run_.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - run_.sent).count());
    if (run_.micros.size() == run_.wanted) {
      run_.tctx->Shutdown(base::Duration::zero());
    } else {
      Send(run_);
    }
    return base::Error();
  }
  static void Send(Run& run) {
    run.sent = Clock::now();
    (void)run.tctx->GetSideJobMgr().AddRemoteJob(std::make_unique<PingJob>(run));
  }

 private:
  Run& run_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int intFlag(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  core::SetLoggerOutput("stdout", 10, 1);
  const int items = intFlag(argc, argv, "--items", 500000);
  const int jobs = intFlag(argc, argv, "--jobs", 20000);
  fmt::print(
      "conditions: build {}, {} hardware threads, {} senders x {} items, side jobs: 1000 workers, {} "
      "sequential jobs\n",
      IA_BUILD_TYPE, std::thread::hardware_concurrency(), kSenders, items, jobs);

  double handoff = handOffThroughput(items);
  double bare = bareChannelThroughput(items);
  fmt::print(
      "hand-off to main loop: {:.2f} M items/s (target >= 1.00)   bare channel, no loop: {:.2f} M items/s   "
      "ratio {:.2f}\n",
      handoff / 1e6, bare / 1e6, handoff / bare);

  auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 1000});
  PingJob::Run run{tctx.get(), {}, static_cast<size_t>(jobs), {}};
  run.micros.reserve(run.wanted);
  PingJob::Send(run);
  tctx->MainLoop();
  // The first jobs warm the workers' stacks and the allocator.
  std::vector<double> steady(run.micros.begin() + static_cast<long>(run.micros.size() / 10),
                             run.micros.end());
  fmt::print(
      "side-job round trip (AddRemoteJob -> OnJobDone): median {:.1f} us (target <= 50), p90 {:.1f} us, "
      "p99 {:.1f} us\n",
      percentile(steady, 0.5), percentile(steady, 0.9), percentile(steady, 0.99));
  return 0;
}
