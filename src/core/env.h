// Environment settings of the runtime core, read at start.
//
//   const core::CoreEnv& env = core::GetCoreEnv();
//   SideJobMgrConfig{.numWorkers = env.sideJobNumWorkers, .queueCapacity = env.sideJobQueueCapacity};
//
// GetCoreEnv reads the environment once, on its first call (the process entry
// makes that call first thing), and returns the same record afterwards.
// Thread contract: safe from any thread; the record never changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// The variable's value as a signed decimal integer (optional sign, no
// blanks); `def` when it is unset, empty, not a number or out of range.
int64_t GetEnvInt(std::string_view name, int64_t def);

struct CoreEnv {
  int64_t sideJobNumWorkers = 1000;  // SIDE_JOB_NUM_WORKERS
  bool sideJobReleaseIdleMemory =
      true;  // SIDE_JOB_RELEASE_IDLE_MEMORY; 0: idle workers keep caches and stacks
  int64_t sideJobQueueCapacity = 20000;  // fixed
  int64_t pprofHttpPort = 0;             // PPROF_HTTP_PORT; <= 0: no profiling server
  int64_t pprofMutexFraction = 0;        // PPROF_MUTEX_FRACTION; <= 0: unchanged
  int64_t pprofBlockRateNs = 0;          // PPROF_BLOCK_RATE_NS; <= 0: unchanged
  std::string orvantaEnvironment;        // ORVANTA_ENVIRONMENT; empty when unset
};

// Reads the variables now.
CoreEnv ReadCoreEnv();
// The record read on the first call.
const CoreEnv& GetCoreEnv();

}  // namespace core
