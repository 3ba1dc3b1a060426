// Container sizing of the process: how many CPUs it may keep busy and how
// much memory it should stay under.
//
// The process entry calls ApplyCpuSizing() and ApplyMemorySizing() once at
// start. They read the control group (v2 cpu.max / memory.max, v1
// cpu.cfs_quota_us + cpu.cfs_period_us / memory.limit_in_bytes, taking the
// tightest limit on the way from the process's group up to the root) and set
//  - the worker-thread limit: the CPUs usable by the process (its affinity
//    mask) by default, the CPU quota rounded up when there is one, at least 1;
//  - the soft memory limit: 0.95 x the group's memory limit, or of the
//    machine's total memory when the group sets none. The limit is soft: it
//    is a published figure (the resource monitor reports it) and never makes
//    an allocation fail; a hard allocator limit would turn memory pressure
//    into crashes of a daemon that must keep running.
// Each writes one line to `out` when its figure changed, and "CPU limit
// error: ..." / "Mem limit error: ..." when the group cannot be read.
//
// Thread contract: the figures are atomics, readable from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/result.h"

namespace core {

// Where the control group is read; tests point this at fixture trees.
struct CgroupSource {
  std::string root = "/sys/fs/cgroup";           // the cgroup file system mount
  std::string selfCgroup = "/proc/self/cgroup";  // the process's group membership
};

int WorkerThreadLimit();
void SetWorkerThreadLimit(int n);
int64_t SoftMemoryLimit();
void SetSoftMemoryLimit(int64_t bytes);

// The CPU quota of the group in CPUs (1.5 for "150000 100000"); nullopt when
// there is none.
base::Result<std::optional<double>> ReadCgroupCpuQuota(const CgroupSource& src);
// The memory limit of the group in bytes; nullopt when there is none.
base::Result<std::optional<int64_t>> ReadCgroupMemoryLimit(const CgroupSource& src);
// The machine's total memory in bytes.
int64_t MachineMemoryBytes();

void ApplyCpuSizing(const CgroupSource& src = {}, std::FILE* out = stdout);
void ApplyMemorySizing(const CgroupSource& src = {}, std::FILE* out = stdout);

}  // namespace core
