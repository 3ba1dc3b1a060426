// Cost of starting and stopping a timer on the main loop's wheel, in
// nanoseconds and heap allocations per start+stop, beside a node-based
// ordered timer queue (std::multimap), the usual alternative.
// Targets: under 20 ns and no allocation per start+stop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/core_timers/alloc_counter.h"
#include "core/timerw.h"

namespace {

void noop(void*) {}

// Start+stop of one timer `ticks` ahead, on a wheel shaped like the timer
// context's, with `background` other timers running.
void BM_WheelStartStop(benchmark::State& state) {
  const auto ticks = static_cast<uint32_t>(state.range(0));
  core::CNATimerWheel wheel;
  if (!wheel.InitTW(1024, 16, 3).ok()) state.SkipWithError("InitTW");
  std::vector<core::CHTimerObj> others(1000);
  for (size_t i = 0; i < others.size(); i++) {
    others[i].SetCB(noop, nullptr);
    (void)wheel.Start(others[i], static_cast<uint32_t>(1 + i * 37 % 60000));
  }
  core::CHTimerObj t;
  t.SetCB(noop, nullptr);
  const uint64_t allocs0 = AllocCount();
  for (auto _ : state) {
    (void)wheel.Start(t, ticks);
    (void)wheel.Stop(t);
    benchmark::ClobberMemory();
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(AllocCount() - allocs0) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WheelStartStop)->Arg(100)->Arg(5000)->Arg(200000);

// The peer: an ordered multimap keyed by due tick (insert + erase).
void BM_MultimapStartStop(benchmark::State& state) {
  const auto ticks = static_cast<uint64_t>(state.range(0));
  std::multimap<uint64_t, void*> q;
  for (uint64_t i = 0; i < 1000; i++) q.emplace(1 + i * 37 % 60000, nullptr);
  const uint64_t allocs0 = AllocCount();
  for (auto _ : state) {
    auto it = q.emplace(ticks, nullptr);
    q.erase(it);
    benchmark::ClobberMemory();
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(AllocCount() - allocs0) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MultimapStartStop)->Arg(100)->Arg(5000)->Arg(200000);

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("compiler: %s %s\nbuild type: %s\ncpu: %s\n",
#if defined(__clang__)
              "clang",
#else
              "gcc",
#endif
              __VERSION__, IA_BUILD_TYPE, cpuModel().c_str());
  std::printf("targets: wheel start+stop < 20 ns, 0 allocs/op\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
