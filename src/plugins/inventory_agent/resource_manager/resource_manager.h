// ResourceManager: the agent's figures about its own process, kept in counters.
//
// A worker thread reads CPU times and the resident set from /proc/self/stat at
// start and every 30 s, and averages CPU use over the last ten readings (about
// five minutes). Before each later reading it hands the allocator's free pages
// back to the system: a burst of collections leaves hundreds of megabytes free
// in the allocator, which would otherwise stay resident until the next burst.
// Heap, stack and thread figures are taken just before the counters are read
// (the database's pre-update hook) and by GetUsage. The figures reach the
// backend with the other counters.
//
//   auto rm = NewResourceManager({.Initial = ConfigUpdateMessage{.Common = common}, .ThreadCtx = &tctx});
//   (*rm)->Start();  ...  (*rm)->GetUsage();  ...  (*rm)->Close();
//
// Thread contract: UpdateConfig, GetUsage, PreUpdate and GetCountersDbVec run
// on the main loop; the worker writes the CPU and memory figures of the OS.
// Every figure is a 64-bit atomic stored and loaded on its own, so a reader
// may see figures of different samples; the sample count goes up only after
// a sample's figures are stored. The CPU window belongs to the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_source.h"
#include "core/allocator.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/thread.h"
#include "plugins/inventory_agent/common/backend_module.h"
#include "plugins/inventory_agent/common/target_url.h"
#include "plugins/inventory_agent/resource_manager/proc_stats.h"

namespace core {
class CThreadCtx;
}

namespace inventory_agent::resource_manager {

// The monitor has no section of its own; it follows `common.verbose`.
struct ConfigUpdateMessage {
  std::optional<common::CommonConfig> Common{};
};

struct Usage {
  uint64_t Threads = 0;
  uint64_t HeapAllocBytes = 0;
  uint64_t HeapInuseBytes = 0;
  uint64_t HeapObjects = 0;
  uint64_t StackInuseBytes = 0;
  uint64_t GcCount = 0;
  uint64_t GcPauseTotalNs = 0;
  uint64_t CpuUserNs = 0;
  uint64_t CpuSysNs = 0;
  uint64_t RssBytes = 0;
  uint64_t CpuPercentMilli = 0;

  friend auto JsonFields(base::JsonTag<Usage>) {
    return base::Fields(
        base::Field("threads", &Usage::Threads), base::Field("heapAllocBytes", &Usage::HeapAllocBytes),
        base::Field("heapInuseBytes", &Usage::HeapInuseBytes),
        base::Field("heapObjects", &Usage::HeapObjects),
        base::Field("stackInuseBytes", &Usage::StackInuseBytes), base::Field("gcCount", &Usage::GcCount),
        base::Field("gcPauseTotalNs", &Usage::GcPauseTotalNs), base::Field("cpuUserNs", &Usage::CpuUserNs),
        base::Field("cpuSysNs", &Usage::CpuSysNs), base::Field("rssBytes", &Usage::RssBytes),
        base::Field("cpuPercentMilli", &Usage::CpuPercentMilli));
  }
};

struct ResourceManagerArgs {
  std::optional<ConfigUpdateMessage> Initial{};
  core::CThreadCtx* ThreadCtx = nullptr;
  // Seams for tests: the worker's parent context (default: the thread
  // context's), its clock (default: the real one) and the files it reads.
  std::optional<base::Context> ParentCtx{};
  const base::TimeSource* Time = nullptr;
  std::string StatPath = kProcSelfStat;
  std::string StatusPath = kProcSelfStatus;
  // Returns the allocator's free memory to the system (tests count the calls).
  std::function<void()> ReleaseFreeMemory = core::ReleaseFreeMemory;
};

inline constexpr std::chrono::seconds kSampleInterval{30};

class ResourceManager final : public core::CCounterOp {
 public:
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  void Start();
  void Close();
  // Lenient: an absent message or common section changes nothing.
  void UpdateConfig(const ConfigUpdateMessage* msg);
  // The counter database's pre-update hook: a fresh runtime sample.
  void PreUpdate() override;
  // A fresh runtime sample, then the eleven figures as the counters hold them.
  Usage GetUsage();
  std::shared_ptr<core::CCounterDbVec> GetCountersDbVec() const { return vec_; }

  // Database "resourceManager", in this order.
  struct Counters : common::CounterList {
    using C = common::Counter;
    static constexpr common::CounterOpts kWarnShown{.warning = true, .dumpZero = true};
    static constexpr common::CounterOpts kBytes{.unit = ""};
    static constexpr common::CounterOpts kNs{.unit = "ns"};
    C updateConfig{this, "updateConfig", "ResourceManager: Number of times configuration was updated"};
    C updateConfigOk{this, "updateConfigOk",
                     "ResourceManager: Number of times configuration update succeeded"};
    C updateConfigFailed{this, "updateConfigFailed",
                         "ResourceManager: Number of times configuration update failed", kWarnShown};
    C samples{this, "samples", "Number of samples taken by the resource-manager sidejob"};
    C samplesFailed{this, "samplesFailed", "Number of samples where the /proc read failed", kWarnShown};
    C threads{this, "threads", "Number of threads of the process (concurrent tasks) at last sample time"};
    C heapAllocBytes{this, "heapAllocBytes", "Bytes of allocated heap objects at last sample time", kBytes};
    C heapInuseBytes{this, "heapInuseBytes", "Bytes in in-use heap spans at last sample time", kBytes};
    C heapObjects{this, "heapObjects", "Number of allocated heap objects at last sample time"};
    C stackInuseBytes{this, "stackInuseBytes", "Bytes in stack spans at last sample time", kBytes};
    C gcCount{this, "gcCount", "Cumulative number of completed GC cycles"};
    C gcPauseTotalNs{this, "gcPauseTotalNs", "Cumulative GC stop-the-world pause time in nanoseconds", kNs};
    C cpuUserNs{this, "cpuUserNs", "Cumulative user-mode CPU time in nanoseconds (process, Linux only)", kNs};
    C cpuSysNs{this, "cpuSysNs", "Cumulative kernel-mode CPU time in nanoseconds (process, Linux only)", kNs};
    C rssBytes{this, "rssBytes", "Resident set size in bytes (process, Linux only)", kBytes};
    C cpuPercentMilli{
        this,
        "cpuPercentMilli",
        "CPU usage as percent x 1000, averaged over the trailing ~5-minute window (divide by 1000 for "
        "percent); the denominator is the worker-thread limit, so 100000 means fully using the "
        "allotted CPU; 0 until the window has warmed up",
        {.unit = "milli-percent"}};
  };
  const Counters& counters() const { return cnt_; }

 private:
  friend base::Result<std::unique_ptr<ResourceManager>> NewResourceManager(ResourceManagerArgs args);
  explicit ResourceManager(ResourceManagerArgs args);

  base::Error onConfigChange(const ConfigUpdateMessage* msg, bool strict);
  void sampleRuntime();
  void sampleProc();
  void workerLoop();

  ResourceManagerArgs args_;
  const base::TimeSource& time_;
  core::Logger* log_;
  common::CommonSettings common_;  // only `verbose` is used
  Counters cnt_;
  std::shared_ptr<core::CCounterDb> db_;
  std::shared_ptr<core::CCounterDbVec> vec_;
  CpuWindow cpuWindow_;  // the worker's
  bool started_ = false;
  base::CancelFunc cancel_;
  core::Thread worker_;
};

base::Result<std::unique_ptr<ResourceManager>> NewResourceManager(ResourceManagerArgs args);

}  // namespace inventory_agent::resource_manager
