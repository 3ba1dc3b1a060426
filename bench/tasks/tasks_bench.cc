// The tasks module at scale: N periodic tasks over the twelve valid cadences,
// one placeholder ("panorama") collection each, results published to
// backend-sim on loopback. The real side-job pool and hand-off queue run; the
// timer context is fed tick by tick as fast as the machine goes, so one
// simulated hour passes in seconds. For N = 1,000, 10,000 and 100,000 it prints:
//   - main-loop time of the scheduler cycle at hh:00 (all cadences due, N
//     launches, the first wave of them at the boundary; wall time and the loop thread's run time, which other
//     load on the machine does not inflate) and at hh:01 (the 60 s cadence only), and the main-loop time of
//     handling the completions of that cycle and of the launches that waited for room in the side-job and
//     publisher queues;
//   - the mean time of a tick without a cycle (must not grow with N);
//   - resident memory per task, after every task object exists;
//   - tasks completed per second (launch to last completion) and results
//     published per second (launch to publisher drained), split into the
//     time to the first delivered result and the rate after it, with the drops;
//   - the replacement of the whole list by a new version, once with every
//     task as it was and once with every task changed: main-loop time, the
//     most the heap grew while the new list was made and applied (the list
//     itself included, as a decoded document would bring it) and what the
//     module holds more afterwards, until the next boundary puts the changed
//     tasks in place (the hh:02 cycle after it).
//
//   tasks_bench [N ...]        default: 1000 10000 100000
// Side-job workers as the agent takes them: SIDE_JOB_NUM_WORKERS (default 1000).
#include <fmt/format.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/time_format.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/collectors/panorama/panorama_collector.h"
#include "plugins/inventory_agent/tasks/tasks.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/sim_time.h"

#if TASKS_BENCH_TCMALLOC
#include <gperftools/malloc_extension.h>
#include <gperftools/malloc_hook.h>
#endif

namespace {

using namespace inventory_agent;
using Clock = std::chrono::steady_clock;

constexpr int64_t kCadences[] = {60, 120, 180, 240, 300, 360, 600, 720, 900, 1200, 1800, 3600};

double Rss() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Run time of the calling thread, in ms: unlike the wall time, it does not
// grow when other processes take the cores.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
// Page faults and context switches of the calling thread so far: what the
// loop pays in the kernel for fresh memory and for waits on locks.
struct ThreadKernelEvents {
  long faults = 0, waits = 0, preempted = 0;
  static ThreadKernelEvents Now() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {ru.ru_minflt + ru.ru_majflt, ru.ru_nvcsw, ru.ru_nivcsw};
  }
};

// Hardware counters of the calling thread (cycles, instructions, last-level
// cache misses, migrations), read around one cycle: they tell a cycle that does more
// work from one that does the same work slower. User space only where the
// kernel allows no more; absent (all zero) where the machine has none.
class ThreadPerf {
 public:
  struct Figures {
    uint64_t cycles = 0, instructions = 0, cacheMisses = 0, migrations = 0;
  };
  ThreadPerf() {
    open(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    open(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
    open(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES);
    open(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS);
  }
  ~ThreadPerf() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  ThreadPerf(const ThreadPerf&) = delete;
  ThreadPerf& operator=(const ThreadPerf&) = delete;
  Figures Read() const {
    uint64_t v[4] = {};
    for (size_t i = 0; i < 4; ++i) {
      if (fds_[i] >= 0 && ::read(fds_[i], &v[i], sizeof v[i]) != sizeof v[i]) v[i] = 0;
    }
    return {v[0], v[1], v[2], v[3]};
  }

 private:
  void open(uint32_t type, uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0) {
      attr.exclude_kernel = 1;
      attr.exclude_hv = 1;
      fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    fds_[n_++] = fd;
  }
  int fds_[4] = {-1, -1, -1, -1};
  size_t n_ = 0;
};

// The most the heap grew above its size at construction while the meter ran,
// over every thread, and the growth left at Stop: tcmalloc's hooks count each
// block made and freed. Zero without tcmalloc.
class HeapMeter {
 public:
  struct Figures {
    double peak = 0, held = 0;
  };
#if TASKS_BENCH_TCMALLOC
  HeapMeter() {
    cur_ = peak_ = 0;
    MallocHook::AddNewHook(&onNew);
    MallocHook::AddDeleteHook(&onDelete);
  }
  Figures Stop() {
    MallocHook::RemoveNewHook(&onNew);
    MallocHook::RemoveDeleteHook(&onDelete);
    return {static_cast<double>(peak_.load()), static_cast<double>(cur_.load())};
  }

 private:
  static void onNew(const void* p, size_t) {
    int64_t now = cur_ += static_cast<int64_t>(MallocExtension::instance()->GetAllocatedSize(p));
    for (int64_t peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
  }
  static void onDelete(const void* p) {
    if (p != nullptr) cur_ -= static_cast<int64_t>(MallocExtension::instance()->GetAllocatedSize(p));
  }
  static inline std::atomic<int64_t> cur_{0}, peak_{0};
#else
  Figures Stop() { return {}; }
#endif
};

// `version` goes into every task's parameters: lists of two versions differ in every task.
std::vector<tasks::TaskConfig> MakeList(size_t n, std::string_view version = "x") {
  std::vector<tasks::TaskConfig> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tasks::TaskConfig t;
    t.Id = "task-" + std::to_string(i);
    t.Name = "bench " + std::to_string(i);
    t.TaskType = "periodic";
    t.Target = {"10.0.0." + std::to_string(i % 250), 161, "udp"};
    t.Auth = {"SNMP", base::RawJson(R"({"version":"2c","community":"bench-community"})")};
    t.CadenceSec = kCadences[i % 12];
    t.Layer = static_cast<int64_t>(i % 3);
    t.CollectionItems = std::vector<tasks::CollectionItem>{
        {.Name = "placeholder",
         .Id = "c-" + std::to_string(i),
         .Type = "panorama",
         .Params = base::RawJson(
             fmt::format(R"({{"toBeDefined":"{}","note":"a placeholder collection"}})", version))}};
    list.push_back(std::move(t));
  }
  return list;
}

struct Run {
  testing::BackendSimProcess& sim;
  common::CloudHttpClient& client;
  const tasks::CollectorRegistry& registry;
  std::string jwt;

  void One(size_t n) {
    testsupport::SimTime clock(*base::ParseRFC3339("2026-12-21T09:59:00Z"));
    auto tw = core::NewTimerCtxNoTicker(clock);
    auto tctx = core::NewThreadCtx(0, core::SideJobMgrConfFromEnv());
    auto tick = [&] {
      clock.Advance(std::chrono::milliseconds(10));
      tw->HandleTicksMainLoop(tw->GetUnixMilli() + 10);
    };
    auto& mgr = tctx->GetAsyncHandlerMgr();
    auto handoff = mgr.GetC();
    // Handles one completion, or when none comes within a tick's time, runs
    // a tick (launches waiting for room go out on ticks); returns the
    // main-loop time spent.
    auto settle = [&] {
      core::HandOff item;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
      bool got = handoff.Take(ctx, item).ok();
      auto t0 = Clock::now();
      if (got) {
        (void)mgr.Handle(*tctx, std::move(item));
      } else {
        tick();
      }
      return Clock::now() - t0;
    };

    tasks::TasksConfig cfg;
    cfg.SetDefault("0");
    cfg.Publisher->TargetURL.Host = "127.0.0.1";
    cfg.Publisher->TargetURL.Port = static_cast<uint32_t>(sim.port());
    double rssBefore = Rss();
    auto made = tasks::NewTasks(
        {.Initial = tasks::ConfigUpdateMessage{common::CommonConfig{false, jwt}, cfg, MakeList(n)},
         .ThreadCtx = tctx.get(),
         .AgentId = "42",
         .HttpClient = &client,
         .TimerCtx = tw.get(),
         .Time = &clock,
         .Registry = &registry,
         .SchedulerTickSec = 60});
    if (!made.ok()) {
      std::printf("NewTasks failed: %s\n", made.error().message().c_str());
      return;
    }
    tasks::Tasks& t = **made;
    t.Start();
    const tasks::TasksCounters& c = t.counters();
    const tasks::Publisher::Counters& pc = t.publisher()->counters();
    ThreadPerf perf;

    // Quiet ticks up to the hour: no cycle, nothing due.
    auto q0 = Clock::now();
    int quiet = 0;
    while (tw->GetUnixMilli() + 10 < base::UnixMilli(*base::ParseRFC3339("2026-12-21T10:00:00Z"))) {
      tick();
      ++quiet;
    }
    double quietTickUs = Ms(Clock::now() - q0) * 1000.0 / quiet;

    auto cycle = [&](const char* label) {
      uint64_t launchedBefore = c.periodicTaskLaunchAttempts, doneBefore = c.periodicTaskCompleted,
               refusedBefore = c.periodicTaskLaunchFailed, deferredBefore = c.periodicTaskLaunchDeferred;
      uint64_t okBefore = pc.publishOk, failBefore = pc.publishFailed, reqBefore = pc.publishRequests,
               fullBefore = pc.pubFailedChanFull;
      auto t0 = Clock::now();
      double cpu0 = ThreadCpuMs();
      ThreadKernelEvents k0 = ThreadKernelEvents::Now();
      int cpuBefore = sched_getcpu();
      ThreadPerf::Figures p0 = perf.Read();
      tick();  // the boundary: the scheduler cycle and the launch of the lowest layers
      Clock::duration cycleTime = Clock::now() - t0;
      double cycleCpu = ThreadCpuMs() - cpu0;
      ThreadKernelEvents k1 = ThreadKernelEvents::Now();
      ThreadPerf::Figures p1 = perf.Read();
      int cpuAfter = sched_getcpu();
      uint64_t firstWave = c.periodicTaskLaunchAttempts - launchedBefore;
      Clock::duration completions{0};
      // Layers launch as the previous ones complete, inside the completion handling.
      // Every run is done once no launch is outstanding and none waits for room.
      // When the first result of the cycle was delivered: what comes before
      // it is the start of the cycle (launch, first collection, first
      // request), what comes after it the publisher's own pace.
      std::optional<Clock::time_point> firstPublishedAt;
      auto noteFirst = [&] {
        if (!firstPublishedAt && pc.publishOk > okBefore) firstPublishedAt = Clock::now();
      };
      while (c.periodicTaskCompleted - doneBefore < c.periodicTaskLaunchAttempts - launchedBefore ||
             c.periodicLaunchBacklog > 0) {
        completions += settle();
        noteFirst();
      }
      auto completedAt = Clock::now();
      uint64_t launched = c.periodicTaskLaunchAttempts - launchedBefore;
      auto handled = [&] {
        return (pc.publishOk - okBefore) + (pc.publishFailed - failBefore) -
               (pc.pubFailedChanFull - fullBefore);
      };
      while (handled() < pc.publishRequests - reqBefore) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        noteFirst();
      }
      auto publishedAt = Clock::now();
      uint64_t published = pc.publishOk - okBefore;
      noteFirst();
      double firstMs = firstPublishedAt ? Ms(*firstPublishedAt - t0) : 0;
      double afterFirst =
          firstPublishedAt && published > 1 && publishedAt > *firstPublishedAt
              ? static_cast<double>(published - 1) / (Ms(publishedAt - *firstPublishedAt) / 1000.0)
              : 0;
      std::printf(
          "  %-6s launches %7llu (first wave %llu)  cycle %8.2f ms (%.2f ms CPU, %ld page faults, %ld "
          "waits, %ld preemptions)  completions and waves "
          "%8.2f ms on the loop  "
          "completed "
          "%8.0f/s  "
          "published %8.0f/s (first after %.1f ms, then %.0f/s; %llu sent, %llu dropped at the queue, %llu "
          "launches refused, %llu waited for room)\n",
          label, static_cast<unsigned long long>(launched), static_cast<unsigned long long>(firstWave),
          Ms(cycleTime), cycleCpu, k1.faults - k0.faults, k1.waits - k0.waits, k1.preempted - k0.preempted,
          Ms(completions), static_cast<double>(launched) / (Ms(completedAt - t0) / 1000.0),
          static_cast<double>(published) / (Ms(publishedAt - t0) / 1000.0), firstMs, afterFirst,
          static_cast<unsigned long long>(published),
          static_cast<unsigned long long>(pc.pubFailedChanFull - fullBefore),
          static_cast<unsigned long long>(c.periodicTaskLaunchFailed - refusedBefore),
          static_cast<unsigned long long>(c.periodicTaskLaunchDeferred - deferredBefore));
      std::printf(
          "         cycle on the loop thread: %.2fM cycles, %.2fM instructions (%.2f per cycle), %.1fk "
          "cache misses, %llu migrations, cpu %d -> %d\n",
          static_cast<double>(p1.cycles - p0.cycles) / 1e6,
          static_cast<double>(p1.instructions - p0.instructions) / 1e6,
          p1.cycles > p0.cycles ? static_cast<double>(p1.instructions - p0.instructions) /
                                      static_cast<double>(p1.cycles - p0.cycles)
                                : 0.0,
          static_cast<double>(p1.cacheMisses - p0.cacheMisses) / 1e3,
          static_cast<unsigned long long>(p1.migrations - p0.migrations), cpuBefore, cpuAfter);
    };
    std::printf("N = %zu tasks (%lld workers)\n", n,
                static_cast<long long>(tctx->GetSideJobMgr().Conf().NumWorkers));
    cycle("hh:00");
    double rssPerTask = (Rss() - rssBefore) / static_cast<double>(n);
    while (tw->GetUnixMilli() + 10 < base::UnixMilli(*base::ParseRFC3339("2026-12-21T10:01:00Z"))) tick();
    cycle("hh:01");
    std::printf("  quiet tick %.3f us   resident memory %.0f B per task\n", quietTickUs, rssPerTask);
    auto replace = [&](const char* label, std::string_view version) {
      HeapMeter meter;
      auto t0 = Clock::now();
      base::Error err = t.UpdateTasks(MakeList(n, version));
      Clock::duration took = Clock::now() - t0;
      HeapMeter::Figures f = meter.Stop();
      std::printf(
          "  replace, %-9s %8.2f ms on the loop (%s)  heap peak +%.1f MB (%.0f B per task), held +%.1f MB "
          "(%.0f B per task)\n",
          label, Ms(took), err.ok() ? "applied" : err.message().c_str(), f.peak / 1e6,
          f.peak / static_cast<double>(n), f.held / 1e6, f.held / static_cast<double>(n));
    };
    replace("unchanged", "x");
    replace("changed", "v2");
    while (tw->GetUnixMilli() + 10 < base::UnixMilli(*base::ParseRFC3339("2026-12-21T10:02:00Z"))) tick();
    cycle("hh:02");
    t.Close();
    tctx->Delete();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atoll(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  // Quiet: the loggers go to a file nobody reads.
  core::SetLoggerOutput("/tmp/tasks_bench.log", 100, 1);
  testing::BackendSimProcess sim;
  testing::BackendSimOptions opts;
  opts.identityFile = testing::WriteIdentityFile("42", "bench-agent-token");
  if (base::Error err = sim.Start(opts); !err.ok()) {
    std::printf("backend-sim: %s\n", err.message().c_str());
    return 1;
  }
  common::CloudHttpClient client;
  if (!client.Init("tcp").ok()) return 1;
  tasks::CollectorRegistry registry;
  collectors::panorama::RegisterPanoramaCollector(registry);
  Run run{sim, client, registry, sim.Jwt()};
  for (size_t n : sizes) run.One(n);
  return 0;
}
