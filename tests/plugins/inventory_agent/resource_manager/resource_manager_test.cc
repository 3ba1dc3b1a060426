/*
 * Runs the resource manager on a simulated clock, with a stat file written by the test in place of
 * the real one. The usual path is to write the file, advance the clock by one sample interval,
 * wait for the samples counter and then read the figures. That order matters, because the worker
 * reads the file on its own thread as soon as the interval is over. Other tests cover strict
 * creation, lenient later updates, and repeated Start() and Close().
 */
#include "plugins/inventory_agent/resource_manager/resource_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/sizing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_time.h"

namespace inventory_agent::resource_manager {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;

// The expected values use the same conversion as the stat parser: ticks to nanoseconds here, pages
// to bytes below.
const uint64_t kTickNs = 1'000'000'000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

common::CommonConfig Common(bool verbose) {
  common::CommonConfig c;
  c.Verbose = verbose;
  return c;
}

// A monitor on a simulated clock that reads a stat file the test writes.
class ResourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from writing to the same file.
    statPath_ = ::testing::TempDir() + fmt::format("rm_stat_{}", getpid());
    // CPU usage is a share of the available processors, and the percentages expected below assume
    // one.
    core::SetWorkerThreadLimit(1);
  }
  void TearDown() override {
    // The manager goes first: its worker may still read the stat file and must have ended before
    // the limit is restored and the file removed.
    rm_.reset();
    core::SetWorkerThreadLimit(savedLimit_);
    std::remove(statPath_.c_str());
  }

  void WriteStat(uint64_t utimeTicks, uint64_t stimeTicks, uint64_t rssPages) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a caller moves the clock. The three values land at indexes 11, 12 and 21 after the command
    // name.
    std::ofstream(statPath_, std::ios::trunc) << fmt::format(
        "77 (inventory-agent) S 1 77 77 0 -1 4194560 1 0 0 0 {} {} 0 0 20 0 9 0 100 2000000 {} 0 0\n",
        utimeTicks, stimeTicks, rssPages);
  }

  // The fixture owns the manager, so the reference is good until the next Make() or TearDown().
  ResourceManager& Make(bool verbose = false, std::function<void()> release = core::ReleaseFreeMemory) {
    auto rm = NewResourceManager({.Initial = ConfigUpdateMessage{.Common = Common(verbose)},
                                  .ParentCtx = base::Context::Background(),
                                  .Time = &sim_,
                                  .StatPath = statPath_,
                                  .ReleaseFreeMemory = std::move(release)});
    EXPECT_TRUE(rm.ok()) << rm.error().message();
    rm_ = std::move(*rm);
    return *rm_;
  }

  // Waits until the monitor has finished `n` samples; their figures are
  // stored by then.
  static bool SamplesTaken(ResourceManager& rm, uint64_t n) {
    // Equality is enough because simulated time moves only when a test advances it, so the count
    // cannot run past n.
    return Eventually([&] { return rm.counters().samples.load() == n; });
  }

  // Lets one 30 s period pass and waits for the sample that ends it.
  void NextSample(ResourceManager& rm, uint64_t utimeTicks) {
    const uint64_t before = rm.counters().samples.load();
    // Written before the clock moves, since the worker may read the file right after Advance().
    WriteStat(utimeTicks, 0, 10);
    sim_.Advance(kSampleInterval);
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(SamplesTaken(rm, before + 1));
    EXPECT_EQ(rm.counters().cpuUserNs.load(), utimeTicks * kTickNs);
  }

  // Initialised when the fixture is constructed, so it holds the limit from before SetUp() lowers
  // it.
  const int savedLimit_ = core::WorkerThreadLimit();
  testsupport::SimTime sim_;
  std::string statPath_;
  std::unique_ptr<ResourceManager> rm_;
};

TEST(NewResourceManager, InitialConfigurationIsStrict) {
  struct Case {
    std::optional<ConfigUpdateMessage> initial;
    std::string want;
  } cases[] = {
      {std::nullopt, "resource manager configuration message is nil"},
      {ConfigUpdateMessage{}, "resource manager common configuration is missing"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count of one covers this case alone.
    test::LogCapture log;
    auto rm = NewResourceManager({.Initial = c.initial, .ParentCtx = base::Context::Background()});
    ASSERT_FALSE(rm.ok());
    EXPECT_EQ(rm.error().message(), c.want);
    EXPECT_EQ(
        log.LinesContaining("Failed to parse and validate initial ResourceManager config: " + c.want).size(),
        1u);
  }
  // The configuration is valid here, which leaves the absent context as the only reason to fail.
  auto noCtx = NewResourceManager({.Initial = ConfigUpdateMessage{.Common = Common(false)}});
  ASSERT_FALSE(noCtx.ok());
  EXPECT_EQ(noCtx.error().message(), "resource manager thread context is missing");
}

TEST_F(ResourceManagerTest, CountersHaveTheirNamesAndZeroRules) {
  ResourceManager& rm = Make();
  auto vec = rm.GetCountersDbVec();
  EXPECT_EQ(vec->Name(), "resourceManager");
  ASSERT_EQ(vec->Vec().size(), 1u);
  const auto& db = vec->Vec()[0];
  EXPECT_EQ(db->Name(), "resourceManager");
  EXPECT_EQ(db->Names(),
            (std::vector<std::string>{"updateConfig", "updateConfigOk", "updateConfigFailed", "samples",
                                      "samplesFailed", "threads", "heapAllocBytes", "heapInuseBytes",
                                      "heapObjects", "stackInuseBytes", "gcCount", "gcPauseTotalNs",
                                      "cpuUserNs", "cpuSysNs", "rssBytes", "cpuPercentMilli"}));
  for (const auto& rec : db->Vec()) {
    // Only the two failure counters are warnings, and they are also the only ones dumped while
    // zero, so a reader can tell "no failures" from "not reported".
    bool warning = rec.Name == "updateConfigFailed" || rec.Name == "samplesFailed";
    EXPECT_EQ(rec.DumpZero, warning) << rec.Name;
    EXPECT_EQ(rec.Info, warning ? core::ScWarning : core::ScInfo) << rec.Name;
  }
  // Reading the values runs the pre-update hook: the runtime figures are fresh
  // although the worker has not started.
  core::Json values = db->MarshalValues(false);
  EXPECT_EQ(values["updateConfigFailed"], 0);
  EXPECT_EQ(values["samplesFailed"], 0);
  EXPECT_GE(values["threads"].get<uint64_t>(), 1u);
  EXPECT_GT(values["heapAllocBytes"].get<uint64_t>(), 0u);
  // Left out because it is still zero and has no zero dump; the two failure counters above are
  // zero as well but do appear.
  EXPECT_FALSE(values.contains("cpuUserNs")) << "no OS sample yet";
}

TEST_F(ResourceManagerTest, UsageRightAfterStartHoldsTheFirstSample) {
  // The first sample is taken at start, without any advance of the clock, so the file has to exist
  // by then.
  WriteStat(1234, 56, 789);
  ResourceManager& rm = Make();
  rm.Start();
  ASSERT_TRUE(SamplesTaken(rm, 1));
  Usage u = rm.GetUsage();
  EXPECT_EQ(u.CpuUserNs, 1234 * kTickNs);
  EXPECT_EQ(u.CpuSysNs, 56 * kTickNs);
  EXPECT_EQ(u.RssBytes, 789 * kPage);
  // Still zero: a percentage needs eleven readings and this is the first.
  EXPECT_EQ(u.CpuPercentMilli, 0u);
  EXPECT_GE(u.Threads, 2u) << "the test thread and the monitor's worker";
  EXPECT_GT(u.HeapAllocBytes, 0u);
  // GetUsage() must not have taken an OS sample of its own, so the count stays at 1.
  EXPECT_EQ(rm.counters().samples.load(), 1u);

  auto json = base::EncodeJson(u);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->rfind("{\"threads\":", 0), 0u) << *json;
  // The doubled braces stand for one literal closing brace, so this also checks that these four
  // fields come last, in this order.
  EXPECT_NE(json->find(fmt::format("\"cpuUserNs\":{},\"cpuSysNs\":{},\"rssBytes\":{},\"cpuPercentMilli\":0}}",
                                   1234 * kTickNs, 56 * kTickNs, 789 * kPage)),
            std::string::npos)
      << *json;
}

TEST_F(ResourceManagerTest, CpuUsageAppearsWithTheEleventhSample) {
  WriteStat(0, 0, 10);
  ResourceManager& rm = Make();
  rm.Start();
  ASSERT_TRUE(SamplesTaken(rm, 1));
  EXPECT_EQ(rm.counters().rssBytes.load(), 10 * kPage);
  // 300 ticks (3 s) of CPU per 30 s on one processor: 10 %.
  for (uint64_t i = 1; i < 10; ++i) {
    // Runs samples 2 to 10, with the total CPU time growing by 300 ticks each time.
    NextSample(rm, 300 * i);
    EXPECT_EQ(rm.counters().cpuPercentMilli.load(), 0u) << "sample " << i + 1;
  }
  // The eleventh sample is done by hand because its percentage is no longer zero: 3000 ticks are
  // 30 s of CPU in 300 s, which is 10 %, or 10000.
  WriteStat(3000, 0, 10);
  sim_.Advance(kSampleInterval);
  ASSERT_TRUE(SamplesTaken(rm, 11));
  EXPECT_EQ(rm.counters().cpuPercentMilli.load(), 10000u);
}

// The free memory goes back before each periodic reading, so the resident
// figure is the one after the release; the first reading at start has
// nothing to release yet.
TEST_F(ResourceManagerTest, EveryPeriodReleasesFreeMemoryBeforeReadingTheResidentSet) {
  WriteStat(0, 0, 10);
  // Shared with the worker, which the fixture stops after this body ends.
  auto releases = std::make_shared<std::atomic<int>>(0);
  ResourceManager& rm = Make(false, [this, releases] {
    // The release itself rewrites the file from 10 pages to 4, so a reading of 4 shows that the
    // release ran before the read.
    ++*releases;
    WriteStat(0, 0, 4);  // what the process holds once the pages are back
  });
  rm.Start();
  ASSERT_TRUE(SamplesTaken(rm, 1));
  EXPECT_EQ(rm.counters().rssBytes.load(), 10 * kPage);
  EXPECT_EQ(releases->load(), 0);
  for (int period = 1; period <= 2; ++period) {
    // Puts the figure back to 10 pages, so the 4 seen in the second period cannot be left over
    // from the first.
    WriteStat(0, 0, 10);
    sim_.Advance(kSampleInterval);
    ASSERT_TRUE(SamplesTaken(rm, static_cast<uint64_t>(period + 1)));
    EXPECT_EQ(releases->load(), period);
    EXPECT_EQ(rm.counters().rssBytes.load(), 4 * kPage) << "period " << period;
  }
}

TEST_F(ResourceManagerTest, FailedSampleKeepsThePreviousFigures) {
  WriteStat(500, 7, 10);
  ResourceManager& rm = Make();
  rm.Start();
  ASSERT_TRUE(SamplesTaken(rm, 1));
  ASSERT_EQ(rm.counters().cpuSysNs.load(), 7 * kTickNs);
  // Installed after the first good sample, so it catches the lines of the broken one.
  test::LogCapture log;
  // Only four fields follow the name, too few to reach the CPU times.
  std::ofstream(statPath_, std::ios::trunc) << "77 (agent) S 1 2 3\n";
  sim_.Advance(kSampleInterval);
  // A failed sample still counts in samples; samplesFailed marks it as well.
  ASSERT_TRUE(SamplesTaken(rm, 2));
  EXPECT_EQ(rm.counters().samplesFailed.load(), 1u);
  EXPECT_EQ(rm.counters().cpuUserNs.load(), 500 * kTickNs);
  EXPECT_EQ(rm.counters().cpuSysNs.load(), 7 * kTickNs);
  // Waits again because the counter can be visible before the log line has been written.
  ASSERT_TRUE(Eventually([&] { return !log.LinesContaining("readProcStats failed").empty(); }));
  auto lines = log.LinesContaining("readProcStats failed: stat line has only 4 fields after comm");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos) << lines[0];
}

TEST_F(ResourceManagerTest, LifeCycleAndLenientUpdates) {
  WriteStat(1, 1, 1);
  test::LogCapture log;
  ResourceManager& rm = Make();
  // After creation, a null message and one without a common section are both accepted, whereas
  // creation refuses them.
  rm.UpdateConfig(nullptr);
  ConfigUpdateMessage noCommon;
  rm.UpdateConfig(&noCommon);
  ConfigUpdateMessage verbose{.Common = Common(true)};
  rm.UpdateConfig(&verbose);
  // The initial configuration and the three calls above make four.
  EXPECT_EQ(rm.counters().updateConfig.load(), 4u);
  EXPECT_EQ(rm.counters().updateConfigOk.load(), 4u);
  EXPECT_EQ(rm.counters().updateConfigFailed.load(), 0u);
  // The level follows the Verbose flag of the last message that had a common section.
  EXPECT_EQ(core::GetLogger("resourceManager")->GetLevel(), core::Level::kDebug);

  rm.Start();
  // The second Start() only logs that the manager is already running, and the second Close() adds
  // no further stop line. The counts below are exact for that reason: a second worker would double
  // the sidejob lines.
  rm.Start();
  rm.Close();
  rm.Close();
  EXPECT_EQ(log.LinesContaining("Resource Manager started.").size(), 1u);
  EXPECT_EQ(log.LinesContaining("Start() called but resource manager is already started").size(), 1u);
  EXPECT_EQ(log.LinesContaining("ResourceManager sidejob started.").size(), 1u);
  EXPECT_EQ(log.LinesContaining("ResourceManager sidejob shutting down.").size(), 1u);
  EXPECT_EQ(log.LinesContaining("Resource Manager stopped gracefully.").size(), 1u);

  ConfigUpdateMessage quiet{.Common = Common(false)};
  // An update still takes effect after Close(). It also puts the logger back to info, which later
  // tests would otherwise find at debug.
  rm.UpdateConfig(&quiet);
  EXPECT_EQ(core::GetLogger("resourceManager")->GetLevel(), core::Level::kInfo);
}

}  // namespace
}  // namespace inventory_agent::resource_manager
