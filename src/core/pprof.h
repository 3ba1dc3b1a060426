// Profiling aids: CPU and heap profiles (gperftools), stacks of every thread,
// and the profiling HTTP server.
//
// The RPC methods (rpc_base_cmds) and the profiling server use these.
// Profiles are written in the formats gperftools' pprof reads. A heap profile
// is tcmalloc's sample of the live heap, taken on request: nothing keeps
// running and no file is written afterwards. It needs the program linked with
// tcmalloc and started with TCMALLOC_SAMPLE_PARAMETER set (tcmalloc samples
// allocations from start-up only when that variable is set); otherwise the
// heap functions fail with a clear error.
//
// Thread contract: every function may be called from any thread; the CPU
// profiler is process-wide, so one CPU profile runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace core {

// Whether `name` names a file of the working directory: not empty, no "/",
// no NUL, not "." or "..".
bool IsBareFileName(std::string_view name);

bool CpuProfileRunning();
// Starts the CPU profiler writing into the open file `fd`; the caller keeps
// `fd` open until StopCpuProfile. Error "cpu profiling already in use" when a
// profile runs.
base::Error StartCpuProfile(int fd);
// Stops the CPU profiler and flushes its file; nothing when none runs.
void StopCpuProfile();

// tcmalloc's variable for its allocation sampling rate, read at start-up.
inline constexpr const char* kHeapSampleEnv = "TCMALLOC_SAMPLE_PARAMETER";

// A profile of the allocations live now, from tcmalloc's sample (pprof heap
// format).
base::Result<std::string> HeapProfile();

// The stack of every thread of the process, as text, cut at `maxBytes`.
std::string AllThreadStacks(size_t maxBytes);

// When PPROF_HTTP_PORT > 0: prints "Starting pprof server on port N" and
// serves "/debug/pprof/" on a background thread, at the address in
// PPROF_HTTP_ADDR (default 127.0.0.1: profiles of a process that holds
// credentials stay off the network unless an operator asks). A value above
// 65535 starts nothing and says so on standard error.
void StartPprofServerFromEnv();

}  // namespace core
