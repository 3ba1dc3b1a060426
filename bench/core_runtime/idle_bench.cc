// The idle cost of the runtime: a thread context with its side-job pool
// (SIDE_JOB_NUM_WORKERS, default 1000) and a main loop with nothing to do.
//
//   bench_core_runtime_idle [--idle-seconds N]   (default 60)
//
// Prints the pool's start-up time (target < 100 ms), then, after the idle
// period, the process's CPU use over it from /proc/self/stat (target < 0.5 %
// of one core) and its resident memory from /proc/self/status (target < 40 MB).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/logger.h"
#include "core/thread_ctx.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of the process, in seconds.
double cpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  fmt::print("conditions: build {}, {} side-job workers with {} KiB stacks, queue {}, idle {} s\n", IA_BUILD_TYPE,
             conf.NumWorkers, core::SideJobMgr::kWorkerStackBytes / 1024, conf.ChannelSize, idleSeconds);

  auto start = Clock::now();
  auto tctx = core::NewThreadCtx(0, conf);
  double startupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  tctx->WithDummyVeth();
  fmt::print("thread context start-up with its side-job pool: {:.1f} ms (target < 100)\n", startupMs);

  double cpu0 = cpuSeconds();
  auto idle0 = Clock::now();
  tctx->Shutdown(std::chrono::seconds(idleSeconds));
  tctx->MainLoop();
  double wall = std::chrono::duration<double>(Clock::now() - idle0).count();
  double cpu = cpuSeconds() - cpu0;
  fmt::print("idle main loop: CPU {:.3f} % of one core over {:.1f} s (target < 0.5)\n", 100.0 * cpu / wall, wall);
  fmt::print("resident memory: {:.1f} MiB now, {:.1f} MiB peak (target < 40)\n", statusMiB("VmRSS:"),
             statusMiB("VmHWM:"));
  fmt::print("threads: {}\n", static_cast<int>(statusMiB("Threads:") * 1024));
  tctx->Delete();
  return 0;
}
