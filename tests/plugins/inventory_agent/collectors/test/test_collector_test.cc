/*
 * Runs the test collector and the panorama collector through their factories, the way a task
 * would, and checks the outcome and the file that is left behind. Each test has its own directory
 * and a clock that moves only when told to, so times compare exactly. Bad parameters fail in the
 * factory, while a failed write is reported inside the response.
 */
#include "plugins/inventory_agent/collectors/test/test_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/time_format.h"
#include "plugins/inventory_agent/collectors/panorama/panorama_collector.h"
#include "tests/support/instant_time.h"

namespace inventory_agent::collectors {
namespace {

namespace fs = std::filesystem;

class CollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; remove_all then clears what an
    // aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("ia-test-collector-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An error from the factory becomes the error of the Result, whereas a failure while collecting
  // sits in the outcome. target and auth live until Collect has returned, so a collector may refer
  // to them.
  base::Result<tasks::CollectOutcome> Run(const tasks::CollectorFactory& factory, tasks::CollectionItem ci) {
    tasks::Target target;
    tasks::Auth auth;
    tasks::CollectFactoryParams p{ci, target, auth, log_, nullptr, clock_};
    auto c = factory(p);
    if (!c.ok()) return c.error();
    return (*c)->Collect(base::Context::Background());
  }
  std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
  // The 120 ms end in a zero on purpose: the "ts" check expects ".12Z", with that zero cut off.
  testsupport::InstantTime clock_{*base::ParseRFC3339("2026-12-21T10:00:00.120Z")};
  core::Logger& log_ = core::GetOrCreateLogger("tasks", core::Level::kInfo);
};

TEST_F(CollectorsTest, TestCollectorAppendsNumberedLines) {
  fs::path file = dir_ / "trace.jsonl";
  // The key "unknown" must be ignored rather than refused.
  std::string params = nlohmann::json{{"outputFile", file.string()}, {"label", "a"}, {"unknown", 1}}.dump();
  auto first = Run(test::NewTestCollector, {"first", "c1", "test", base::RawJson(params)});
  clock_.Advance(std::chrono::milliseconds(5));
  auto second = Run(test::NewTestCollector, {"second", "c2", "test", base::RawJson(params)});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->Response.Status, "OK");
  EXPECT_EQ(first->Response.Id, "c1");
  EXPECT_TRUE(first->Err.ok());
  EXPECT_EQ(first->State, nullptr);

  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], first->Response.Data);
  EXPECT_EQ(lines[1], second->Response.Data);
  auto a = nlohmann::ordered_json::parse(lines[0]);
  auto b = nlohmann::ordered_json::parse(lines[1]);
  // The two runs use separate collector objects, so the number cannot live in either of them. Only
  // the step of 1 is checked, not the start value.
  EXPECT_EQ(b["seq"].get<uint64_t>(), a["seq"].get<uint64_t>() + 1);
  EXPECT_EQ(a["ts"], "2026-12-21T10:00:00.12Z");
  EXPECT_EQ(a["tsMs"].get<int64_t>(), first->Response.Time);
  EXPECT_EQ(b["tsMs"].get<int64_t>(), a["tsMs"].get<int64_t>() + 5);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as written in the line; plain json would sort them and hide a
  // change of order.
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "tsMs", "collectionId", "collectionName", "label"}));
  EXPECT_EQ(a["label"], "a");
  // The new file is readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto unlabeled =
      Run(test::NewTestCollector,
          {"n", "c3", "test", base::RawJson(nlohmann::json{{"outputFile", file.string()}}.dump())});
  EXPECT_FALSE(nlohmann::json::parse(unlabeled->Response.Data).contains("label"));
}

TEST_F(CollectorsTest, TestCollectorWriteFailures) {
  fs::path missing = dir_ / "no-such-dir" / "trace.jsonl";
  auto r = Run(test::NewTestCollector,
               {"n", "c", "test", base::RawJson(nlohmann::json{{"outputFile", missing.string()}}.dump())});
  // A failed write is still an answer: the Result and Err stay ok, and the failure travels as code
  // 594 in the response.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Response.Status, "FAILED");
  ASSERT_TRUE(r->Response.Error.has_value());
  EXPECT_EQ(r->Response.Error->Code, 594);
  EXPECT_EQ(r->Response.Error->Message,
            "test collector: file write failed: open " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(r->Err.ok());

  // A symbolic link at the last component is not followed: its target stays as it was.
  fs::path target = dir_ / "victim";
  // The temporary stream is closed at the end of this statement, so "keep" is on disk before the
  // link is used.
  std::ofstream(target) << "keep\n";
  fs::path link = dir_ / "link.jsonl";
  fs::create_symlink(target, link);
  auto viaLink = Run(test::NewTestCollector,
                     {"n", "c", "test", base::RawJson(nlohmann::json{{"outputFile", link.string()}}.dump())});
  EXPECT_EQ(viaLink->Response.Status, "FAILED");
  EXPECT_EQ(Lines(target), std::vector<std::string>{"keep"});
}

TEST_F(CollectorsTest, ParamsDecoding) {
  // Empty params: the default path is taken (the factory only is run here).
  tasks::CollectionItem empty{"n", "c", "test", base::RawJson()};
  tasks::Target target;
  tasks::Auth auth;
  // Only building the collector is checked; Collect is not called, so nothing is written to the
  // default path.
  EXPECT_TRUE(test::NewTestCollector({empty, target, auth, log_, nullptr, clock_}).ok());
  EXPECT_TRUE(panorama::NewPanoramaCollector({empty, target, auth, log_, nullptr, clock_}).ok());

  auto bad = Run(test::NewTestCollector, {"n", "c", "test", base::RawJson("not json")});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches only at the start, so this tests for the prefix and leaves the
  // parser's own text open.
  EXPECT_EQ(bad.error().message().rfind("test collector: failed to parse params: ", 0), 0u)
      << bad.error().message();
  // This is valid JSON, but label must be a string, so the factory fails on the type.
  auto badType = Run(test::NewTestCollector, {"n", "c", "test", base::RawJson(R"({"label":5})")});
  EXPECT_FALSE(badType.ok());
  auto badPanorama = Run(panorama::NewPanoramaCollector, {"n", "c", "panorama", base::RawJson("[")});
  ASSERT_FALSE(badPanorama.ok());
  EXPECT_EQ(badPanorama.error().message().find("panorama"), std::string::npos);  // returned unchanged
}

TEST_F(CollectorsTest, PanoramaAnswersTheFixedText) {
  // The contents do not matter as long as the text parses; "[" in the test above fails.
  for (const char* params : {R"({"toBeDefined":"x"})", R"({"other":[1,2]})", "{}"}) {
    auto r = Run(panorama::NewPanoramaCollector, {"n", "p1", "panorama", base::RawJson(params)});
    ASSERT_TRUE(r.ok()) << params;
    EXPECT_EQ(r->Response.Status, "OK");
    EXPECT_EQ(r->Response.Data, "panorama dummy response");
    EXPECT_EQ(r->Response.Id, "p1");
    EXPECT_EQ(r->Response.Time, base::UnixMilli(clock_.Now()));
  }
}

TEST_F(CollectorsTest, RegistrationUnderTheirTypes) {
  tasks::CollectorRegistry r;
  test::RegisterTestCollector(r);
  panorama::RegisterPanoramaCollector(r);
  ASSERT_NE(r.Find("test"), nullptr);
  ASSERT_NE(r.Find("panorama"), nullptr);
  EXPECT_EQ(r.Find("test")->counterDb, nullptr);
  EXPECT_EQ(r.Find("panorama")->counterDb, nullptr);
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 does not end this
  // test program; the text is looked for in the child's stderr.
  EXPECT_EXIT(test::RegisterTestCollector(r), ::testing::ExitedWithCode(1),
              "RegisterCollector: duplicate type test");
}

}  // namespace
}  // namespace inventory_agent::collectors
