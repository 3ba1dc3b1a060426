/*
 * Reads the cgroup limit files and publishes the results in two process-wide atomics. Both limits
 * take the same path: choose the v2 or v1 layout, look up the process's group, list the
 * directories from there up to the mount, and let Tightest run a file reader over them. A reader
 * answers a missing file or an unlimited value with an empty optional, and a malformed number with
 * an error. On an error the published figure stays as it was; without a limit the CPU figure is
 * kept and the memory figure falls back to the machine's total.
 */
#include "core/sizing.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include "base/file.h"

namespace core {
namespace {

// The affinity mask holds only the CPUs this process may run on, so it is preferred. The call
// fails when the kernel's mask is larger than cpu_set_t, and then the count of online CPUs serves.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Sampled once during static initialisation; a later change of the affinity mask is not noticed.
std::atomic<int> g_workerThreads{UsableCpus()};
// INT64_MAX stands for "no limit", and ApplyMemorySizing prints it that way.
std::atomic<int64_t> g_softMemory{INT64_MAX};

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The whole word must be a number that fits int64_t, so "12k" or an overflowing value is an error
// naming the file. A minus sign is accepted: the -1 that cgroup v1 uses for an unlimited quota
// gets through, and CfsFiles sorts it out.
base::Result<int64_t> ParseInt(const std::string& path, std::string_view word) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) {
    return base::Errorf("{}: bad value {:?}", path, std::string(word));
  }
  return v;
}

// The process's group path in a hierarchy: the v2 line "0::/path", or the v1
// line naming `controller` ("4:cpu,cpuacct:/path"). "/" when not listed.
std::string GroupPath(const CgroupSource& src, std::string_view controller) {
  auto text = base::ReadFile(src.selfCgroup);
  // With "/" GroupDirs yields the mount directory alone, so limits are still looked for there.
  if (!text.ok()) return "/";
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view ctrls = std::string_view(line).substr(a + 1, b - a - 1);
    bool match = controller.empty() ? ctrls.empty() : false;
    // Compares whole comma-separated entries, so "cpu" does not match "cpuset" or "cpuacct". For
    // "cpu,cpuacct" the entries start at 0 and 4, and pos = 12 then passes the size of 11 and ends
    // the loop.
    for (size_t pos = 0; !controller.empty() && pos <= ctrls.size();) {
      size_t end = ctrls.find(',', pos);
      if (end == std::string_view::npos) end = ctrls.size();
      if (ctrls.substr(pos, end - pos) == controller) match = true;
      pos = end + 1;
    }
    // Only the first two colons split the line, so a path that contains colons stays whole.
    if (match) return line.substr(b + 1);
  }
  return "/";
}

// Directories from the process's group up to the hierarchy's root, keeping
// those that exist under `base` (inside a container the group's own path is
// often not visible, and the root then is the container's group).
std::vector<std::string> GroupDirs(const std::string& base, const std::string& groupPath) {
  std::vector<std::string> dirs;
  std::string p = groupPath;
  // "/a/b" gives base/a/b, base/a and then base. Existence is not tested here; the readers report
  // a missing file as no limit.
  while (!p.empty() && p != "/") {
    dirs.push_back(base + p);
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
  }
  dirs.push_back(base);
  return dirs;
}

// The smallest of the values `read` finds along the group's path; nullopt
// when none of the files exists or every one says "no limit".
template <typename T, typename Read>
base::Result<std::optional<T>> Tightest(const std::vector<std::string>& dirs, Read read) {
  std::optional<T> best;
  for (const std::string& dir : dirs) {
    base::Result<std::optional<T>> v = read(dir);
    // One malformed file fails the whole lookup, even when another directory has already given a
    // limit.
    if (!v.ok()) return v.error();
    if (*v && (!best || **v < *best)) best = *v;
  }
  return best;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A v2 hierarchy has this file at its root. Where v1 controllers are mounted below the root
// instead, it is absent there and the v1 path is taken.
bool IsV2(const CgroupSource& src) { return Exists(src.root + "/cgroup.controllers"); }

std::string V1Base(const CgroupSource& src, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (Exists(src.root + "/" + n)) return src.root + "/" + n;
  }
  return "";
}

base::Result<std::optional<double>> CpuMaxFile(const std::string& dir) {
  std::string path = dir + "/cpu.max";
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::optional<double>();
  auto w = Words(*text);
  if (w.empty() || w[0] == "max") return std::optional<double>();
  auto quota = ParseInt(path, w[0]);
  if (!quota.ok()) return quota.error();
  // Used when the file holds a quota alone: "200000" then means 2.0 CPUs.
  int64_t period = 100000;
  if (w.size() > 1) {
    auto p = ParseInt(path, w[1]);
    if (!p.ok()) return p.error();
    period = *p;
  }
  // Also keeps a zero period out of the division.
  if (*quota <= 0 || period <= 0) return std::optional<double>();
  return std::optional<double>(static_cast<double>(*quota) / static_cast<double>(period));
}

// Needs both files; if either cannot be read, the directory counts as unlimited. A quota of 50000
// with a period of 100000 gives 0.5, and a quota of -1 means no limit.
base::Result<std::optional<double>> CfsFiles(const std::string& dir) {
  auto quotaText = base::ReadFile(dir + "/cpu.cfs_quota_us");
  auto periodText = base::ReadFile(dir + "/cpu.cfs_period_us");
  if (!quotaText.ok() || !periodText.ok()) return std::optional<double>();
  auto qw = Words(*quotaText), pw = Words(*periodText);
  if (qw.empty() || pw.empty()) return base::Errorf("{}: empty cfs files", dir);
  auto quota = ParseInt(dir + "/cpu.cfs_quota_us", qw[0]);
  if (!quota.ok()) return quota.error();
  auto period = ParseInt(dir + "/cpu.cfs_period_us", pw[0]);
  if (!period.ok()) return period.error();
  if (*quota <= 0 || *period <= 0) return std::optional<double>();
  return std::optional<double>(static_cast<double>(*quota) / static_cast<double>(*period));
}

// Serves both layouts: v2 spells out "max", while v1 is recognised by the size of its number.
base::Result<std::optional<int64_t>> MemoryFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::optional<int64_t>();
  auto w = Words(*text);
  if (w.empty() || w[0] == "max") return std::optional<int64_t>();
  auto v = ParseInt(path, w[0]);
  if (!v.ok()) return v.error();
  // cgroup v1 writes "no limit" as a huge page-rounded number.
  if (*v <= 0 || *v >= (int64_t{1} << 62)) return std::optional<int64_t>();
  return std::optional<int64_t>(*v);
}

}  // namespace

// Relaxed order is enough because each figure stands alone and publishes no other data.
int WorkerThreadLimit() { return g_workerThreads.load(std::memory_order_relaxed); }
void SetWorkerThreadLimit(int n) { g_workerThreads.store(std::max(1, n), std::memory_order_relaxed); }
int64_t SoftMemoryLimit() { return g_softMemory.load(std::memory_order_relaxed); }

void SetSoftMemoryLimit(int64_t bytes) { g_softMemory.store(bytes, std::memory_order_relaxed); }

base::Result<std::optional<double>> ReadCgroupCpuQuota(const CgroupSource& src) {
  if (IsV2(src)) return Tightest<double>(GroupDirs(src.root, GroupPath(src, "")), CpuMaxFile);
  // The joint cpu and cpuacct hierarchy may appear under either order of the names, or as plain
  // "cpu"; the first directory that exists is used.
  std::string base = V1Base(src, {"cpu,cpuacct", "cpu", "cpuacct,cpu"});
  if (base.empty()) return std::optional<double>();
  return Tightest<double>(GroupDirs(base, GroupPath(src, "cpu")), CfsFiles);
}

base::Result<std::optional<int64_t>> ReadCgroupMemoryLimit(const CgroupSource& src) {
  if (IsV2(src)) {
    return Tightest<int64_t>(GroupDirs(src.root, GroupPath(src, "")),
                             [](const std::string& dir) { return MemoryFile(dir + "/memory.max"); });
  }
  std::string base = V1Base(src, {"memory"});
  if (base.empty()) return std::optional<int64_t>();
  return Tightest<int64_t>(GroupDirs(base, GroupPath(src, "memory")),
                           [](const std::string& dir) { return MemoryFile(dir + "/memory.limit_in_bytes"); });
}

int64_t MachineMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // Widened before multiplying, so the product does not overflow where long has 32 bits. 0 means
  // unknown, which ApplyMemorySizing reports as an error.
  return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : 0;
}

void ApplyCpuSizing(const CgroupSource& src, std::FILE* out) {
  auto quota = ReadCgroupCpuQuota(src);
  if (!quota.ok()) {
    std::fprintf(out, "CPU limit error: %s\n", quota.error().message().c_str());
    return;
  }
  if (!*quota) return;
  int old = WorkerThreadLimit();
  // Rounding up lets a fractional quota be used in full: 1.5 gives 2 threads and 0.2 gives 1.
  int now = std::max(1, static_cast<int>(std::ceil(**quota)));
  if (now == old) return;
  SetWorkerThreadLimit(now);
  std::fprintf(out, "Worker-thread limit set to %d (was %d) from the CPU quota\n", now, old);
}

void ApplyMemorySizing(const CgroupSource& src, std::FILE* out) {
  auto limit = ReadCgroupMemoryLimit(src);
  if (!limit.ok()) {
    std::fprintf(out, "Mem limit error: %s\n", limit.error().message().c_str());
    return;
  }
  int64_t total = *limit ? **limit : MachineMemoryBytes();
  if (total <= 0) {
    std::fprintf(out, "Mem limit error: no memory limit found\n");
    return;
  }
  int64_t old = SoftMemoryLimit();
  // The fraction of a byte is cut off: 1073741824 gives 1020054732.
  auto now = static_cast<int64_t>(static_cast<double>(total) * 0.95);
  if (now == old) return;
  SetSoftMemoryLimit(now);
  std::string was = old == INT64_MAX ? "no limit" : std::to_string(old) + " bytes";
  std::fprintf(out, "Soft memory limit set to %lld bytes (was %s)\n", static_cast<long long>(now),
               was.c_str());
}

}  // namespace core
