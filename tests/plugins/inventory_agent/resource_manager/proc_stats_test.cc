/*
 * Checks the figures the resource monitor is built on: CPU times and resident size parsed from a
 * stat line, CPU usage averaged over a window of readings, and the process's thread and heap
 * figures. Parsing and averaging run on made-up input, so exact results can be compared. The live
 * process is checked only against lower bounds, because its figures differ from run to run.
 */
#include "plugins/inventory_agent/resource_manager/proc_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace inventory_agent::resource_manager {
namespace {

using std::chrono::seconds;

// A stat line with `fields` fields after the command name, each holding its
// own index, except utime, stime and rss (fields 11, 12 and 21).
std::string StatLine(std::string_view comm, std::string_view utime, uint64_t stime, uint64_t rss,
                     int fields = 44) {
  // The state letter S is field 0, so the loop starts at 1 and `fields` includes it: 21 fields end
  // at index 20, just short of rss. utime is text so that a test can pass a value such as "-1".
  std::string line = fmt::format("4242 ({}) S", comm);
  for (int i = 1; i < fields; ++i) {
    if (i == 11) {
      line += fmt::format(" {}", utime);
    } else {
      line += fmt::format(" {}", i == 12 ? stime : i == 21 ? rss : static_cast<uint64_t>(i));
    }
  }
  return line + "\n";
}

// The kernel counts CPU time in ticks; at 100 ticks per second one tick is 10,000,000 ns.
const uint64_t kTickNs = 1'000'000'000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
// The stat line gives the resident size in pages, not bytes.
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

TEST(ParseProcStat, ReadsTimesAndResidentSetAfterTheLastParenthesis) {
  struct Case {
    // A command name may itself hold spaces and parentheses, so splitting at the first ")" would
    // shift the fields that follow.
    std::string comm;
  } cases[] = {{"inventory-agent"}, {"odd) (name"}, {"a b ) c"}};
  for (const auto& c : cases) {
    auto st = ParseProcStat(StatLine(c.comm, "250", 30, 1000), "/proc/self/stat");
    ASSERT_TRUE(st.ok()) << c.comm << ": " << st.error().message();
    // With 10 ms ticks, 250 ticks are 2.5 s.
    EXPECT_EQ(st->UserNs, 250 * kTickNs) << c.comm;
    EXPECT_EQ(st->SysNs, 30 * kTickNs) << c.comm;
    EXPECT_EQ(st->RssBytes, 1000 * kPage) << c.comm;
  }
  EXPECT_EQ(kTickNs, 10'000'000u) << "Linux reports CPU times in 10 ms ticks";
}

TEST(ParseProcStat, RefusesBrokenLines) {
  struct Case {
    std::string text;
    // Empty when the line must parse. With rss at index 21, 22 fields are the fewest that do.
    std::string want;
  } cases[] = {
      {"4242 no parenthesis 1 2 3", "malformed stat line in /p/stat"},
      {"4242 (x)", "malformed stat line in /p/stat"},
      {"4242 (x) ", "malformed stat line in /p/stat"},
      {StatLine("x", "1", 2, 3, 21), "stat line has only 21 fields after comm"},
      {StatLine("x", "1", 2, 3, 22), ""},
      {StatLine("x", "-1", 2, 3), "parse utime: invalid unsigned decimal integer \"-1\""},
  };
  for (const auto& c : cases) {
    auto st = ParseProcStat(c.text, "/p/stat");
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.text;
    } else {
      ASSERT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(st.error().message(), c.want) << c.text;
    }
  }
}

TEST(ReadProcStats, NamesTheFileItCannotRead) {
  auto st = ReadProcStats("/nonexistent/stat");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read /nonexistent/stat: No such file or directory");
}

TEST(ReadProcStats, OwnProcessIsPlausible) {
  if (std::getenv("IA_EMULATOR") != nullptr)
    GTEST_SKIP() << "under " << std::getenv("IA_EMULATOR")
                 << ", whose /proc/self/stat has zero CPU times and resident size";
  // Burn a little CPU so the user time cannot be 0 ticks.
  volatile uint64_t x = 0;
  // 30 ms spans about three 10 ms ticks. The volatile counter keeps the compiler from dropping the
  // loop.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto st = ReadProcStats(kProcSelfStat);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_GT(st->UserNs + st->SysNs, 0u);
  EXPECT_GT(st->RssBytes, 1u << 20) << "a running test binary holds more than 1 MiB";
}

TEST(CpuWindow, AveragesOverTheLastTenReadingsAfterWarmUp) {
  struct Case {
    const char* name;
    uint64_t cpuNsPerStep;  // CPU used between two 30 s readings
    int procs;
    // Thousandths of a percent of all processors together. In the first case ten steps of 3 s make
    // 30 s of CPU in 300 s, which is 10 %, or 10000. In the second, 300 s of CPU out of 2 x 300 s
    // gives 50000.
    uint64_t want;
  } cases[] = {
      {"30 s of CPU per 300 s on one processor", 3'000'000'000u, 1, 10000},
      {"one of two processors busy", 30'000'000'000u, 2, 50000},
      {"all of four processors busy", 120'000'000'000u, 4, 100000},
      {"a limit below 1 counts as 1", 3'000'000'000u, 0, 10000},
  };
  for (const auto& c : cases) {
    CpuWindow w;
    base::Clock::time_point t0{};
    // Ten readings span only nine steps, so none of them yields a figure yet.
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(w.Record(t0 + seconds(30 * i), c.cpuNsPerStep * i, c.procs).has_value())
          << c.name << " #" << i;
    }
    // The eleventh reading is the first with another one 300 s before it.
    auto pm = w.Record(t0 + seconds(300), c.cpuNsPerStep * 10, c.procs);
    ASSERT_TRUE(pm.has_value()) << c.name;
    EXPECT_EQ(*pm, c.want) << c.name;
    // The ring moves on: the 12th reading compares with the 2nd.
    pm = w.Record(t0 + seconds(330), c.cpuNsPerStep * 11, c.procs);
    ASSERT_TRUE(pm.has_value()) << c.name;
    EXPECT_EQ(*pm, c.want) << c.name;
  }
}

TEST(CpuWindow, NoFigureWithoutElapsedTimeOrWithCpuGoingBack) {
  CpuWindow w;
  base::Clock::time_point t{};
  // Fills the window with readings of one instant, so the next has no elapsed time to divide by.
  for (int i = 0; i < 10; ++i) (void)w.Record(t, 1000, 1);
  EXPECT_FALSE(w.Record(t, 5000, 1).has_value()) << "no time between the readings";
  // The time span is valid here, but the CPU figure fell from 1000 to 0; an unsigned difference
  // would wrap to a huge usage.
  EXPECT_FALSE(w.Record(t + seconds(300), 0, 1).has_value()) << "CPU figure went backwards";
}

#ifndef IA_EXPECT_ALLOCATOR
// A build can set this to an allocator's name, and the test below then compares it with
// RuntimeAllocatorName().
#define IA_EXPECT_ALLOCATOR ""
#endif

TEST(TakeRuntimeSample, FiguresFollowThreadsAndAllocations) {
  if (std::string_view(IA_EXPECT_ALLOCATOR).size() > 0) {
    EXPECT_EQ(RuntimeAllocatorName(), IA_EXPECT_ALLOCATOR);
  }
  RuntimeSample before = TakeRuntimeSample();
  EXPECT_GE(before.Threads, 1u);
  EXPECT_GT(before.StackInuseBytes, 0u);
  EXPECT_EQ(before.GcCount, 0u);
  EXPECT_EQ(before.GcPauseTotalNs, 0u);

  constexpr size_t kBlock = 64u << 20;
  auto block = std::make_unique<char[]>(kBlock);
  // Writing to the block makes its pages really resident, not merely reserved.
  std::memset(block.get(), 1, kBlock);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each thread blocks until stop changes, so all three are still alive when the second sample is
  // taken.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { stop.wait(false); });
  RuntimeSample during = TakeRuntimeSample();
  // The value is set before the notification: a thread that reaches wait() late sees true and
  // returns at once.
  stop = true;
  stop.notify_all();
  for (auto& t : threads) t.join();

  // Compared only after the joins. The bounds are lower limits, as the test runtime may hold
  // threads and memory of its own.
  EXPECT_GE(during.Threads, before.Threads + 3) << RuntimeAllocatorName();
  EXPECT_GE(during.HeapAllocBytes, before.HeapAllocBytes + kBlock) << RuntimeAllocatorName();
  EXPECT_GE(during.HeapInuseBytes, kBlock) << RuntimeAllocatorName();
  EXPECT_EQ(TakeRuntimeSample("/nonexistent/status").Threads, 1u)
      << "at least 1 when the status cannot be read";
}

}  // namespace
}  // namespace inventory_agent::resource_manager
