// The figures the resource monitor reads about its own process.
//
// ReadProcStats/ParseProcStat read CPU times and the resident set from a
// /proc/<pid>/stat text; CpuWindow turns successive CPU readings into a usage
// figure averaged over the last ten of them; TakeRuntimeSample asks the
// allocator and /proc/self/status for heap, stack and thread figures.
//
//   auto st = ReadProcStats("/proc/self/stat");     // Result<ProcStats>
//   CpuWindow w;
//   if (auto pm = w.Record(now, st->UserNs + st->SysNs, core::WorkerThreadLimit())) use(*pm);
//
// Thread contract: the free functions are reentrant; a CpuWindow belongs to
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace inventory_agent::resource_manager {

inline constexpr const char* kProcSelfStat = "/proc/self/stat";
inline constexpr const char* kProcSelfStatus = "/proc/self/status";

struct ProcStats {
  uint64_t UserNs = 0;
  uint64_t SysNs = 0;
  uint64_t RssBytes = 0;
};

// Parses the text of a stat file; `path` only names it in errors. The
// command name may hold blanks and parentheses: fields start after the last ')'.
base::Result<ProcStats> ParseProcStat(std::string_view text, std::string_view path);
// Reads and parses the stat file at `path`.
base::Result<ProcStats> ReadProcStats(const std::string& path);

// Ring of the last ten CPU readings (instant, user + system ns).
class CpuWindow {
 public:
  static constexpr size_t kSize = 10;

  // Records a reading. Once more than kSize readings were recorded, returns
  // the CPU use since the reading kSize ago in thousandths of a percent of
  // `procs` processors (100000: all of them busy); nothing during warm-up or
  // when no time or a backwards CPU figure separates the two readings.
  std::optional<uint64_t> Record(base::Clock::time_point t, uint64_t cpuTotalNs, int procs);

 private:
  struct Sample {
    base::Clock::time_point t{};
    uint64_t cpuTotalNs = 0;
  };
  std::array<Sample, kSize> ring_{};
  size_t nextIdx_ = 0;
  uint64_t writes_ = 0;
};

// Figures of the language runtime. The program runs no garbage collector, so
// the collector figures stay 0; the heap figures come from tcmalloc when the
// program runs on it, from the sanitizer's allocator in sanitized builds, else
// from the C library's malloc statistics. None of them counts live objects.
struct RuntimeSample {
  uint64_t Threads = 1;          // threads of the process, at least 1
  uint64_t HeapAllocBytes = 0;   // bytes handed out to the program
  uint64_t HeapInuseBytes = 0;   // bytes of heap the allocator holds in use (not free, not returned)
  uint64_t HeapObjects = 0;      // allocated objects: 0, no allocator here counts them
  uint64_t StackInuseBytes = 0;  // the main thread's stack as the kernel reports it (VmStk)
  uint64_t GcCount = 0;
  uint64_t GcPauseTotalNs = 0;
};

// Which allocator answers TakeRuntimeSample: "tcmalloc", "sanitizer" or "libc".
std::string_view RuntimeAllocatorName();
// Reads the runtime figures now; `statusPath` is /proc/self/status outside tests.
RuntimeSample TakeRuntimeSample(const std::string& statusPath = kProcSelfStatus);

}  // namespace inventory_agent::resource_manager
