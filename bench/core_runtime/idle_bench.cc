// The idle cost of the runtime: a thread context with its side-job pool
// (SIDE_JOB_NUM_WORKERS, default 1000) and a main loop with nothing to do.
//
//   bench_core_runtime_idle [--idle-seconds N]   (default 60)
//
// Prints the pool's start-up time (target < 100 ms), then, after the idle
// period, the process's CPU use over it (target < 0.5 % of one core) and its
// resident memory from /proc/self/status (target < 40 MB). CPU time is the
// sum of the threads' run time in /proc/self/task/*/schedstat (exact, where
// /proc/self/stat counts in whole clock ticks). Beside it: the same figure
// for the least a 10 ms tick can cost on this machine, one thread sleeping
// to absolute 10 ms deadlines and waking a second one through a channel.
// Context switches per tick (voluntary and not, all threads) count the
// wake-ups: the least is 2, the ticker's and the loop's. run_idle.sh also
// counts the system calls per tick with strace.
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/logger.h"
#include "core/thread_ctx.h"

namespace {

using Clock = std::chrono::steady_clock;

// Context switches of all threads of the process: each voluntary one is a
// thread going to sleep, so over an idle period they count the wake-ups.
long long contextSwitches() {
  long long n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

// Run time of all threads of the process, in seconds.
double cpuSeconds() {
  long long ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    long long run = 0;
    if (in >> run) ns += run;
  }
  return static_cast<double>(ns) / 1e9;
}

// CPU use, in % of one core, of a bare 10 ms ticker: a thread sleeping to
// absolute deadlines that wakes a waiting thread through a channel.
// Sleeps to the absolute deadline `next` + 10 ms, which becomes the next one.
void sleepToNextTick(timespec& next) {
  next.tv_nsec += 10'000'000;
  if (next.tv_nsec >= 1'000'000'000) {
    next.tv_nsec -= 1'000'000'000;
    next.tv_sec++;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

struct IdleCost {
  double cpuPercent;
  double switchesPerTick;
};
IdleCost bareTickerCost(int seconds) {
  base::Chan<int64_t> ticks(50);
  base::Context bg = base::Context::Background();
  const int n = seconds * 100;
  long long tickerSwitches = 0;
  double tickerCpu = 0;
  double cpu0 = cpuSeconds();
  long long sw0 = contextSwitches();
  auto start = Clock::now();
  std::thread ticker([&] {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < n; i++) {
      sleepToNextTick(next);
      (void)ticks.Put(bg, i);
    }
    // Its own switches, read before it ends and leaves /proc/self/task.
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    tickerSwitches = ru.ru_nvcsw + ru.ru_nivcsw;
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    tickerCpu = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  });
  int64_t v = 0;
  for (int i = 0; i < n; i++) (void)ticks.Take(bg, v);
  ticker.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // The ended ticker's run time and switches are gone from /proc: it read its own.
  double cpu = cpuSeconds() - cpu0 + tickerCpu;
  return {100.0 * cpu / wall, static_cast<double>(contextSwitches() - sw0 + tickerSwitches) / n};
}

// The same for one thread alone sleeping to absolute 10 ms deadlines: what a
// tick costs when the loop itself sleeps until its next tick, with no ticker
// thread handing it over.
IdleCost loneTickerCost(int seconds) {
  const int n = seconds * 100;
  double cpu0 = cpuSeconds();
  long long sw0 = contextSwitches();
  auto start = Clock::now();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < n; i++) {
    sleepToNextTick(next);
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {100.0 * (cpuSeconds() - cpu0) / wall, static_cast<double>(contextSwitches() - sw0) / n};
}

// A "VmRSS:"-style line of /proc/self/status, in MiB.
double statusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
  }
  core::SetLoggerOutput("stdout", 10, 1);
  core::SideJobMgrConf conf = core::SideJobMgrConfFromEnv();
  fmt::print("conditions: build {}, {} side-job workers with {} KiB stacks, queue {}, idle {} s\n",
             IA_BUILD_TYPE, conf.NumWorkers, core::SideJobMgr::kWorkerStackBytes / 1024, conf.ChannelSize,
             idleSeconds);

  auto start = Clock::now();
  auto tctx = core::NewThreadCtx(0, conf);
  double startupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  tctx->WithDummyVeth();
  fmt::print("thread context start-up with its side-job pool: {:.1f} ms (target < 100)\n", startupMs);

  double cpu0 = cpuSeconds();
  long long sw0 = contextSwitches();
  auto idle0 = Clock::now();
  tctx->Shutdown(std::chrono::seconds(idleSeconds));
  tctx->MainLoop();
  double wall = std::chrono::duration<double>(Clock::now() - idle0).count();
  double cpu = cpuSeconds() - cpu0;
  double switchesPerTick = static_cast<double>(contextSwitches() - sw0) / (wall * 100.0);
  double agentPercent = 100.0 * cpu / wall;
  IdleCost bare = bareTickerCost(std::min(idleSeconds, 10));
  fmt::print(
      "idle main loop: CPU {:.3f} % of one core over {:.1f} s (target < 0.5), {:.2f} context switches per "
      "10 ms tick\nbare 10 ms ticker pair:  CPU {:.3f} %, {:.2f} context switches per tick   ratio {:.2f}\n",
      agentPercent, wall, switchesPerTick, bare.cpuPercent, bare.switchesPerTick,
      agentPercent / bare.cpuPercent);
  IdleCost lone = loneTickerCost(std::min(idleSeconds, 10));
  fmt::print("one thread alone on 10 ms deadlines: CPU {:.3f} %, {:.2f} context switches per tick\n",
             lone.cpuPercent, lone.switchesPerTick);
  fmt::print("resident memory: {:.1f} MiB now, {:.1f} MiB peak (target < 40)\n", statusMiB("VmRSS:"),
             statusMiB("VmHWM:"));
  tctx->Delete();
  return 0;
}
