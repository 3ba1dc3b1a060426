/*
 * Builds throwaway cgroup trees on disk and checks the worker-thread limit and soft memory limit
 * derived from them. Each test passes a tree's paths to an Apply function as a CgroupSource, then
 * compares both the resulting limit and the text written to the stream. The limits outlive a
 * single call, so the tests set a known starting value before they apply anything. Malformed files
 * must yield an error line and leave that value in place.
 */
#include "core/sizing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace core {
namespace {

namespace fs = std::filesystem;

// A fixture cgroup tree: files given relative to the mount root, plus the
// process's /proc/self/cgroup text.
class CgroupTree {
 public:
  CgroupTree(const std::string& name, const std::map<std::string, std::string>& files,
             const std::string& self) {
    // The pid keeps test processes running at the same time apart; the name does the same for
    // trees within one process.
    dir_ = fs::path(::testing::TempDir()) / ("ia_cgroup_" + std::to_string(::getpid()) + "_" + name);
    // The case loops reuse one name, so anything left from an earlier tree would be read as part
    // of the next case.
    fs::remove_all(dir_);
    // Created even when there are no files, so the "no cgroup" case sees an existing but empty
    // mount.
    fs::create_directories(dir_ / "root");
    for (const auto& [path, text] : files) {
      // Opening an ofstream does not create directories, and keys such as "a/b/cpu.max" are
      // nested.
      fs::create_directories((dir_ / "root" / path).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // code under test opens the file.
      std::ofstream(dir_ / "root" / path) << text;
    }
    std::ofstream(dir_ / "self") << self;
  }
  ~CgroupTree() { fs::remove_all(dir_); }
  // Holds paths only: the tree must outlive each use of the result, because its destructor deletes
  // the files.
  CgroupSource Source() const { return {(dir_ / "root").string(), (dir_ / "self").string()}; }

 private:
  fs::path dir_;
};

// What Apply* wrote, read back from a memory stream.
template <typename F>
std::string Output(F apply) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  apply(out);
  // The memory stream guarantees buf and len only after a flush or close, so this must come before
  // the string is built. The buffer then belongs to the caller, hence the free.
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// The limit is the quota divided by the period, rounded up: 150000 / 100000 = 1.5 gives 2 threads,
// and 20000 / 100000 = 0.2 still gives 1. No quota leaves the limit alone.
TEST(CpuSizing, QuotaFromTheGroupTree) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string self;
    std::optional<double> quota;
    int limit;  // from a starting limit of 8
  };
  const Case cases[] = {
      {"v2 fractional rounds up",
       {{"cgroup.controllers", "cpu memory"}, {"cpu.max", "150000 100000\n"}},
       "0::/\n",
       1.5,
       2},
      {"v2 unlimited",
       {{"cgroup.controllers", "cpu"}, {"cpu.max", "max 100000\n"}},
       "0::/\n",
       std::nullopt,
       8},
      {"v2 tightest ancestor wins",
       {{"cgroup.controllers", ""}, {"a/cpu.max", "300000 100000"}, {"a/b/cpu.max", "max 100000"}},
       "0::/a/b\n",
       3.0,
       3},
      {"v2 group path not visible falls back to the root",
       {{"cgroup.controllers", ""}, {"cpu.max", "400000 100000"}},
       "0::/docker/abc\n",
       4.0,
       4},
      {"v2 small quota keeps one thread",
       {{"cgroup.controllers", ""}, {"cpu.max", "20000 100000"}},
       "0::/\n",
       0.2,
       1},
      {"v1 quota",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/\n",
       2.5,
       3},
      {"v1 unlimited",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "4:cpu:/\n",
       std::nullopt,
       8},
      {"no cgroup", {}, "", std::nullopt, 8},
  };
  for (const Case& c : cases) {
    CgroupTree tree("cpu", c.files, c.self);
    auto quota = ReadCgroupCpuQuota(tree.Source());
    ASSERT_TRUE(quota.ok()) << c.name << ": " << quota.error().message();
    EXPECT_EQ(*quota, c.quota) << c.name;

    // An earlier case may have lowered the limit, and the expected message quotes 8 as the old
    // value.
    SetWorkerThreadLimit(8);
    std::string out = Output([&](std::FILE* f) { ApplyCpuSizing(tree.Source(), f); });
    EXPECT_EQ(WorkerThreadLimit(), c.limit) << c.name;
    // A limit of 8 can stand for "unchanged" because no case has a quota that rounds up to 8.
    if (c.limit == 8) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_EQ(out, fmt::format("Worker-thread limit set to {} (was 8) from the CPU quota\n", c.limit))
          << c.name;
    }
  }
}

TEST(CpuSizing, UnreadableQuotaIsReported) {
  CgroupTree tree("cpu_bad", {{"cgroup.controllers", ""}, {"cpu.max", "lots 100000"}}, "0::/\n");
  SetWorkerThreadLimit(8);
  std::string out = Output([&](std::FILE* f) { ApplyCpuSizing(tree.Source(), f); });
  EXPECT_THAT(out, ::testing::StartsWith("CPU limit error: "));
  EXPECT_THAT(out, ::testing::HasSubstr("cpu.max: bad value \"lots\""));
  EXPECT_EQ(WorkerThreadLimit(), 8);
}

TEST(MemorySizing, NinetyFivePercentOfTheGroupElseTheMachine) {
  // The host's memory differs between machines, so the cases without a group limit compute their
  // expected value from it.
  const int64_t machine = MachineMemoryBytes();
  ASSERT_GT(machine, 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string self;
    int64_t want;
  };
  // The product is cut to whole bytes: 536870912 * 0.95 = 510027366.4 gives 510027366. In the
  // nested case the root says "max", so the limit of group s counts.
  const Case cases[] = {
      {"v2 limit", {{"cgroup.controllers", ""}, {"memory.max", "1000000000\n"}}, "0::/\n", 950000000},
      {"v2 nested",
       {{"cgroup.controllers", ""}, {"memory.max", "max"}, {"s/memory.max", "2000000000"}},
       "0::/s\n",
       1900000000},
      {"v2 unlimited",
       {{"cgroup.controllers", ""}, {"memory.max", "max\n"}},
       "0::/\n",
       static_cast<int64_t>(static_cast<double>(machine) * 0.95)},
      {"v1 limit", {{"memory/memory.limit_in_bytes", "536870912\n"}}, "9:memory:/\n", 510027366},
      {"v1 no limit",
       {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       "9:memory:/\n",
       static_cast<int64_t>(static_cast<double>(machine) * 0.95)},
      {"no cgroup", {}, "", static_cast<int64_t>(static_cast<double>(machine) * 0.95)},
  };
  for (const Case& c : cases) {
    CgroupTree tree("mem", c.files, c.self);
    // An arbitrary old value, which makes the "was" part of the message predictable and a skipped
    // update visible.
    SetSoftMemoryLimit(123);
    std::string out = Output([&](std::FILE* f) { ApplyMemorySizing(tree.Source(), f); });
    EXPECT_EQ(SoftMemoryLimit(), c.want) << c.name;
    EXPECT_EQ(out, fmt::format("Soft memory limit set to {} bytes (was 123 bytes)\n", c.want)) << c.name;
  }
}

TEST(MemorySizing, UnreadableLimitIsReported) {
  // A number with a unit suffix is refused as a whole, not read as 12.
  CgroupTree tree("mem_bad", {{"cgroup.controllers", ""}, {"memory.max", "12k"}}, "0::/\n");
  SetSoftMemoryLimit(123);
  std::string out = Output([&](std::FILE* f) { ApplyMemorySizing(tree.Source(), f); });
  EXPECT_THAT(out, ::testing::StartsWith("Mem limit error: "));
  EXPECT_EQ(SoftMemoryLimit(), 123);
}

}  // namespace
}  // namespace core
