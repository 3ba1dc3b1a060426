// The agent plugin on a real thread context: creation from a file, and how
// payloads advance (or do not advance) the two versions.
#include "plugins/inventory_agent/agent/inventory_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/thread_ctx.h"
#include "plugins/inventory_agent/collectors/test/test_collector.h"
#include "tests/support/report_recorder.h"

namespace inventory_agent::agent {
namespace {

// A task list of test-collector tasks with the given ids; "bad" makes a task
// the tasks module refuses.
std::string taskList(const std::vector<std::string>& ids) {
  // The opening bracket is the first character, so a size above 1 means an entry is already there
  // and a comma is due. An empty id list gives "[]".
  std::string out = "[";
  for (const std::string& id : ids) {
    if (out.size() > 1) out += ",";
    // The taskType "weekly" is the only thing that sets a refused task apart; the rest of its
    // entry has the same form as an accepted one.
    const char* type = id == "bad" ? "weekly" : "periodic";
    out += R"({"taskId": ")" + id + R"(", "taskType": ")" + type +
           R"(", "cadenceSec": 60, "target": {"host": "127.0.0.1"},
               "collectionTaskList": [{"id": "c-)" +
           id + R"(", "type": "test", "params": {"outputFile": "/dev/null"}}]})";
  }
  return out + "]";
}

// Gives each test its own thread context and at most one agent at a time. Tests create the agent
// through create() or startAt(), feed it payloads with publishConfig(), and read the outcome from
// the agent and its tasks module.
class InventoryAgentTest : public ::testing::Test {
 protected:
  // The generated tasks use the collector type "test", so it is registered once before any test of
  // the suite creates an agent.
  static void SetUpTestSuite() { collectors::test::RegisterTestCollector(); }

  // The agent was built on the context's plugins, so it is taken out and destroyed before the
  // context is deleted. It can be empty here, as after a test that dropped it itself.
  void TearDown() override {
    if (agent_) agent_->OnRemove(tctx_->Plugins());
    agent_.reset();
    tctx_->Delete();
  }

  // Returns what OnCreate returns: the active configuration or the error. The agent stays in
  // agent_ even when creation fails. Passing nullopt means there is no file, and the default token
  // is non-empty because an empty one is refused.
  base::Result<InventoryAgentConfig> create(const std::optional<std::string>& file,
                                            std::string token = "tok") {
    agent_ = std::make_unique<InventoryAgent>(tctx_->Plugins());
    return agent_->OnCreate({.Tctx = tctx_.get(), .AgentId = 42, .AgentToken = std::move(token)}, file);
  }

  // A started agent at versions c1/t1 running tasks a and b.
  void startAt(const std::string& tasks = taskList({"a", "b"})) {
    auto active = create(R"({"configVersion": "c1", "tasksVersion": "t1", "tasks": )" + tasks + "}");
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(active.ok()) << active.error().message();
  }

  // Asks the tasks module and not the agent's versions, so a test can tell whether a list really
  // took effect.
  std::vector<std::string> runningTasks() {
    std::vector<std::string> ids;
    for (const auto& t : agent_->Tasks()->GetActiveConfig().second) ids.push_back(t.Id);
    return ids;
  }

  std::unique_ptr<core::CThreadCtx> tctx_ = core::NewThreadCtx(0);
  std::unique_ptr<InventoryAgent> agent_;
};

TEST_F(InventoryAgentTest, CreationTakesTheFileOverTheDefaults) {
  auto active = create(R"({"configVersion": "c0", "tasksVersion": "t0",
      "agentConfig": {"common": {"verbose": true, "jwtToken": "j"}, "configFetcher": {"pollInterval": "2m"}},
      "tasks": )" + taskList({"a"}) +
                       "}");
  ASSERT_TRUE(active.ok()) << active.error().message();
  EXPECT_EQ(active->ConfigVersion, "c0");
  EXPECT_EQ(active->TasksVersion, "t0");
  EXPECT_EQ(active->Agent->ConfigFetcher->PollInterval, "2m");
  // The file sets neither this port nor the statsPusher interval below, so both come from the
  // defaults, while the fetcher's "2m" comes from the file.
  EXPECT_EQ(active->Agent->ConfigFetcher->TargetURL->Port, 8778u);
  EXPECT_EQ(active->Agent->StatsPusher->PushInterval, "5m");
  EXPECT_TRUE(active->Agent->Common->Verbose);
  ASSERT_TRUE(active->Tasks.has_value());
  ASSERT_EQ(active->Tasks->size(), 1u);
  // Every module's database is in the one vector.
  std::vector<std::string> names;
  for (const auto& db : agent_->GetCountersDbVec()->Vec()) names.push_back(db->Name());
  // Looks for each name separately, so the order of the vector and further databases in it do not
  // matter.
  for (const char* want : {"inventoryAgent", "sentry", "configFetcher", "statsPusher", "resourceManager",
                           "tasks", "tasksPublisher"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

TEST_F(InventoryAgentTest, TheActiveListIsTheGivenOneByteForByte) {
  // The tasks module takes the file's list over and keeps one copy of the
  // parameters its tasks repeat: the list still answers as given, before and
  // after a new version of it replaces it.
  const std::string file = taskList({"b", "a", "c"});
  startAt(file);
  auto given = tasks::DecodeTaskList(file);
  ASSERT_TRUE(given.ok());
  // The active list comes back ordered by task id. The file gives b, a, c, so the expected list is
  // sorted to a, b, c before the two encodings are compared.
  std::sort(given->begin(), given->end(), [](const auto& x, const auto& y) { return x.Id < y.Id; });
  EXPECT_EQ(*base::EncodeJson(agent_->getActiveConfig().Tasks), *base::EncodeJson(*given));
  // Only tasksVersion differs from the running state, so the module replaces its list with one of
  // equal content.
  ASSERT_TRUE(
      agent_->publishConfig(R"({"configVersion": "c1", "tasksVersion": "t2", "tasks": )" + file + "}").ok());
  EXPECT_EQ(agent_->TasksVersion(), "t2");
  EXPECT_EQ(*base::EncodeJson(agent_->getActiveConfig().Tasks), *base::EncodeJson(*given));
}

TEST_F(InventoryAgentTest, CreationFailures) {
  struct Case {
    std::optional<std::string> file;
    std::string token;
    std::string want;
  };
  // The expected texts are only searched for within the message, which leaves room for wording
  // around them, such as the JSON parser's own.
  const Case cases[] = {
      {R"({"agentConfig": null})", "tok", "initial agent config is missing"},
      {"{not json", "tok", "json"},
      {std::nullopt, "", "AgentToken is empty"},
      {R"({"agentConfig": {"featuresConfig": null}})", "tok", "initial publisher configuration is missing"},
  };
  for (const Case& c : cases) {
    auto r = create(c.file, c.token);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // An agent whose creation failed is dropped without OnRemove, and TearDown then finds agent_
    // empty.
    agent_.reset();
  }
}

// One agent goes through all the payloads, so each case starts from the versions and tasks the
// case before it left. Moving, adding or removing a case changes what later cases expect and the
// counter totals at the end.
TEST_F(InventoryAgentTest, PayloadsAdvanceEachVersionOnlyWhenItsPartWasApplied) {
  startAt();
  struct Case {
    const char* name;
    std::string payload;
    const char* wantConfig;
    const char* wantTasks;
    std::vector<std::string> wantRunning;
    std::string wantReport;  // the start of the one report, or empty for none
  };
  // A part is applied when its version differs from the current one and its section is present.
  // Presence is enough: an empty agentConfig object still moves c2 to c4, and an empty task list
  // moves t2 to t3 and stops every task. A refused list is refused whole, so "c" does not start
  // next to "bad".
  const Case cases[] = {
      {"same versions change nothing",
       R"({"configVersion": "c1", "tasksVersion": "t1"})",
       "c1",
       "t1",
       {"a", "b"},
       ""},
      {"new configVersion without tasks applies the static part only",
       R"({"configVersion": "c2", "tasksVersion": "t1", "agentConfig": {"common": {"jwtToken": ""}}})",
       "c2",
       "t1",
       {"a", "b"},
       ""},
      {"new configVersion without agentConfig does not advance",
       R"({"configVersion": "c3", "tasksVersion": "t1"})",
       "c2",
       "t1",
       {"a", "b"},
       R"(agent-config|agent-config: configVersion changed to "c3" but agentConfig section is missing; )"
       "version will not advance"},
      {"new tasksVersion without tasks does not advance",
       R"({"configVersion": "c2", "tasksVersion": "t2"})",
       "c2",
       "t1",
       {"a", "b"},
       R"(agent-config|agent-config: tasksVersion changed to "t2" but tasks section is missing; )"
       "version will not advance"},
      {"a rejected list leaves the tasks and the version alone",
       R"({"configVersion": "c2", "tasksVersion": "t2", "tasks": )" + taskList({"c", "bad"}) + "}",
       "c2",
       "t1",
       {"a", "b"},
       ""},
      {"an accepted list advances",
       R"({"configVersion": "c2", "tasksVersion": "t2", "tasks": )" + taskList({"c"}) + "}",
       "c2",
       "t2",
       {"c"},
       ""},
      {"an empty list is a list",
       R"({"configVersion": "c2", "tasksVersion": "t3", "tasks": []})",
       "c2",
       "t3",
       {},
       ""},
      {"both parts in one payload",
       R"({"configVersion": "c4", "tasksVersion": "t4", "agentConfig": {}, "tasks": )" + taskList({"d"}) +
           "}",
       "c4",
       "t4",
       {"d"},
       ""},
      {"text that is not JSON",
       "<html>jwtToken=s3cr3t</html>",
       "c4",
       "t4",
       {"d"},
       "agent-config|agent-config: failed to parse configuration payload from backend: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each payload keeps the reports of earlier cases out of this count.
    testsupport::ReportRecorder reports;
    // The call succeeds even for a rejected list or for text that is not JSON; the outcome shows
    // only in the versions, the tasks, the reports and the counters.
    EXPECT_TRUE(agent_->publishConfig(c.payload).ok());
    EXPECT_EQ(agent_->ConfigVersion(), c.wantConfig);
    EXPECT_EQ(agent_->TasksVersion(), c.wantTasks);
    EXPECT_EQ(runningTasks(), c.wantRunning);
    // Only the plugin's own reports: a module may report a failed poll meanwhile.
    std::vector<std::string> mine;
    for (const std::string& r : reports.Reports()) {
      if (r.starts_with("agent-config|")) mine.push_back(r);
    }
    // Stops the test on a wrong count, since the loop below would check nothing if an expected
    // report were absent.
    ASSERT_EQ(mine.size(), c.wantReport.empty() ? 0u : 1u);
    for (const std::string& r : mine) {
      EXPECT_TRUE(r.starts_with(c.wantReport)) << r;
      // The payload that is not JSON carries this value, and the parse failure report must not
      // repeat it.
      EXPECT_EQ(r.find("s3cr3t"), std::string::npos) << r;
    }
  }
  // Nine payloads were sent and one did not parse, so each version was compared eight times: 5 + 3
  // for the configuration and 3 + 5 for the tasks. A change is counted even if it is not applied:
  // of the five tasksVersion changes one had no list and one was rejected, which leaves the three
  // that led to t2, t3 and t4.
  const InventoryAgentCounters& n = agent_->counters();
  EXPECT_EQ(n.configVersionNoChange, 5u);
  EXPECT_EQ(n.configVersionChange, 3u);
  EXPECT_EQ(n.configVersionChangedMissing, 1u);
  EXPECT_EQ(n.tasksVersionNoChange, 3u);
  EXPECT_EQ(n.tasksVersionChange, 5u);
  EXPECT_EQ(n.tasksVersionChangedMissing, 1u);
  EXPECT_EQ(n.tasksVersionChangedRejected, 1u);
  EXPECT_EQ(n.getConfigParsingFailed, 1u);
  EXPECT_EQ(n.gotConfig, 0u);  // publishConfig alone is not a fetch
}

TEST_F(InventoryAgentTest, ActiveConfigFollowsTheModulesAndAnEmptyJwtClearsTheAgentsCopy) {
  startAt(taskList({"a"}));
  ASSERT_TRUE(agent_
                  ->publishConfig(R"({"configVersion": "c2", "tasksVersion": "t1", "agentConfig": {
                      "common": {"jwtToken": "jwt-1"}, "statsPusher": {"sendInterval": "10m"}}})")
                  .ok());
  // The payload named only common and statsPusher, so the fetcher still has its default interval
  // of "1m".
  InventoryAgentConfig active = agent_->getActiveConfig();
  EXPECT_EQ(active.Agent->Common->JwtToken, "jwt-1");
  EXPECT_EQ(active.Agent->StatsPusher->PushInterval, "10m");
  EXPECT_EQ(active.Agent->ConfigFetcher->PollInterval, "1m");
  ASSERT_TRUE(active.Tasks.has_value());
  EXPECT_EQ(active.Tasks->size(), 1u);
  // Here common is present but empty, which counts as an empty token and clears "jwt-1". The
  // statsPusher section is absent altogether, so its "10m" from the previous payload stays.
  ASSERT_TRUE(
      agent_->publishConfig(R"({"configVersion": "c3", "tasksVersion": "t1", "agentConfig": {"common": {}}})")
          .ok());
  EXPECT_EQ(agent_->getActiveConfig().Agent->Common->JwtToken, "");
  EXPECT_EQ(agent_->getActiveConfig().Agent->StatsPusher->PushInterval, "10m");  // absent section keeps it
}

}  // namespace
}  // namespace inventory_agent::agent
