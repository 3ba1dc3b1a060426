// The inventory-agent binary end to end: backend-sim serves its document and
// takes its results, the test talks to the agent's RPC port, and both run as
// real processes stopped by pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/agent/agent_process.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"

namespace inventory_agent::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTick = "INVENTORY_AGENT_SCHEDULER_TICK_SEC=1";
// Two polls of the fetcher, 30 s apart, with room for a loaded machine.
constexpr auto kPollWait = 75s;

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    identity_ = WriteFile(dir_, "identity.json", R"({"agent_id": 42, "agent_token": "agent-token-e2e"})");
    trace_ = (dir_ / "trace.jsonl").string();
    ASSERT_TRUE(sim_.Start({.identityFile = identity_, .configFile = "", .recordsFile = ""}).ok());
  }
  void TearDown() override {
    if (agent_.Running()) {
      agent_.Signal(SIGKILL);
      agent_.Wait();
    }
    sim_.Stop();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  void setDocument(const json& doc) { ASSERT_TRUE(sim_.Control("POST", "/sim/config", doc.dump()).ok()); }
  void startAgent(json file) {
    file["agentConfig"].update(AgentConfigFor(sim_.port()), true);
    std::string config = WriteFile(dir_, "agent.json", file.dump());
    base::Error err =
        agent_.Start({.dir = dir_, .identityFile = identity_, .configFile = config, .env = {kTick}});
    ASSERT_TRUE(err.ok()) << err.message();
  }

  json records(const std::string& endpoint) {
    auto r = sim_.Control("GET", "/sim/records?endpoint=" + endpoint);
    return r.ok() ? *r : json::array();
  }
  // The trace sequence numbers of `taskId`'s results, in the order backend-sim received them.
  std::vector<int64_t> seqsOf(const std::string& taskId) {
    std::vector<int64_t> seqs;
    for (const json& r : records("data")) {
      const json& body = r["body"];
      if (!body.is_object() || body.value("id", "") != taskId || !body["data"].is_array()) continue;
      for (const json& item : body["data"]) {
        json line = json::parse(item.value("data", "null"), nullptr, false);
        if (line.is_object()) seqs.push_back(line.value("seq", int64_t{-1}));
      }
    }
    return seqs;
  }
  json result(const std::string& method, const std::optional<json>& params = std::nullopt) {
    json reply = agent_.Rpc(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", json());
  }
  int64_t agentCount(const std::string& name) {
    return Count(result("get_counters", json::object()), "inventoryAgent", name);
  }
  json activeConfig() { return result("get_config"); }
  std::vector<std::string> runningTaskIds() {
    std::vector<std::string> ids;
    for (const json& t : activeConfig().value("tasks", json::array())) ids.push_back(t.value("taskId", ""));
    return ids;
  }
  // The "msg" of every log line, in order.
  std::vector<std::string> logMessages() {
    std::vector<std::string> msgs;
    for (const std::string& line : agent_.LogLines()) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) msgs.push_back(j.value("msg", ""));
    }
    return msgs;
  }
  // Whether `want` appear in this order among the log messages.
  bool loggedInOrder(const std::vector<std::string>& want) {
    std::vector<std::string> msgs = logMessages();
    auto at = msgs.begin();
    for (const std::string& w : want) {
      at = std::find(at, msgs.end(), w);
      if (at == msgs.end()) return false;
    }
    return true;
  }
  const std::vector<std::string> kTeardown = {
      "Inventory Agent Plugin is being removed", "ConfigFetcher worker stopped gracefully.",
      "Stats Pusher stopped gracefully.",        "Resource Manager stopped gracefully.",
      "Sentry module stopped gracefully.",       "Publisher stopped.",
      "Inventory Agent Plugin removed"};

  std::filesystem::path dir_;
  std::string identity_, trace_;
  BackendSimProcess sim_;
  AgentProcess agent_;
};

// Seconds past the last multiple of 30 s of backend-sim's record time
// ("2026-12-21T04:16:30.012345Z").
double secondsPastHalfMinute(const std::string& time) {
  if (time.size() < 26) return 99;
  double sec = std::stod(time.substr(17, 9));
  return sec - (sec >= 30 ? 30 : 0);
}

TEST_F(AgentE2E, FetchesAndAppliesTheBackendsDocumentsByVersionAndRunsTheTasks) {
  setDocument(
      {{"configVersion", "c1"},
       {"tasksVersion", "t1"},
       {"agentConfig", {{"common", {{"verbose", false}}}, {"statsPusher", {{"sendInterval", "30s"}}}}},
       {"tasks", {TestTask("A", 1, trace_, {{"community", "comm-e2e"}})}}});
  ASSERT_NO_FATAL_FAILURE(startAgent({{"agentConfig", json::object()}}));

  // The first poll comes on a wall-clock multiple of the poll interval.
  ASSERT_TRUE(testsupport::Eventually([&] { return activeConfig().value("configVersion", "") == "c1"; }, 50ms,
                                      kPollWait));
  json firstFetch = records("config").at(0);
  EXPECT_LT(secondsPastHalfMinute(firstFetch["time"]), 5.0) << firstFetch["time"];
  EXPECT_EQ(firstFetch["auth"], "agent");  // no JWT before the first document
  EXPECT_EQ(activeConfig()["tasksVersion"], "t1");

  // Results of the scheduled task reach the backend in the order they were collected.
  ASSERT_TRUE(testsupport::Eventually([&] { return seqsOf("A").size() >= 3; }, 50ms));
  std::vector<int64_t> seqs = seqsOf("A");
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) &&
              std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end());

  // A new document at run time: the unchanged configVersion is counted and
  // its content not applied; the changed task list is.
  setDocument({{"configVersion", "c1"},
               {"tasksVersion", "t2"},
               {"agentConfig", {{"statsPusher", {{"sendInterval", "10m"}}}}},
               {"tasks", {TestTask("A", 1, trace_), TestTask("B", 2, trace_)}}});
  ASSERT_TRUE(testsupport::Eventually([&] { return activeConfig().value("tasksVersion", "") == "t2"; }, 50ms,
                                      kPollWait));
  EXPECT_EQ(activeConfig()["agentConfig"]["statsPusher"]["sendInterval"], "30s");
  EXPECT_GE(agentCount("gotConfig"), 2);
  EXPECT_GE(agentCount("configVersionNoChange"), 1);
  EXPECT_EQ(agentCount("tasksVersionChange"), 2);
  ASSERT_TRUE(testsupport::Eventually([&] { return !seqsOf("B").empty(); }, 50ms));

  // set_config: a changed tasksVersion with a list the tasks module refuses
  // leaves the running tasks and the version alone.
  json bad = TestTask("C", 1, trace_);
  bad["taskType"] = "weekly";
  std::string rejected = WriteFile(
      dir_, "rejected.json", json{{"configVersion", "c1"}, {"tasksVersion", "t3"}, {"tasks", {bad}}}.dump());
  EXPECT_EQ(result("set_config", json{{"file", rejected}}), (json{{"file", rejected}, {"ok", true}}));
  EXPECT_EQ(activeConfig()["tasksVersion"], "t2");
  EXPECT_EQ(runningTaskIds(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(agentCount("tasksVersionChangedRejected"), 1);
  const int64_t noChangeConfig = agentCount("configVersionNoChange"),
                noChangeTasks = agentCount("tasksVersionNoChange"), got = agentCount("gotConfig");
  // The same versions as the agent's: counted, nothing applied.
  std::string same =
      WriteFile(dir_, "same.json", R"({"configVersion": "c1", "tasksVersion": "t2", "tasks": []})");
  EXPECT_EQ(result("set_config", json{{"file", same}})["ok"], true);
  EXPECT_EQ(agentCount("configVersionNoChange"), noChangeConfig + 1);
  EXPECT_EQ(agentCount("tasksVersionNoChange"), noChangeTasks + 1);
  EXPECT_EQ(agentCount("gotConfig"), got + 1);
  EXPECT_EQ(runningTaskIds(), (std::vector<std::string>{"A", "B"}));

  // set_config's refusals.
  struct Refusal {
    std::optional<json> params;
    std::string message;
  };
  const Refusal refusals[] = {
      {std::nullopt, "jsonrpc: code: -32602, message: Invalid params, data: <nil>"},
      {json{{"file", 7}}, "jsonrpc: code: -32602, message: Invalid params, data: <nil>"},
      {json{{"file", ""}}, "file parameter is required"},
      {json{{"file", "/dev/zero"}}, "failed to read file: read /dev/zero: not a regular file"},
      {json{{"file", dir_.string()}}, "failed to read file: read " + dir_.string() + ": not a regular file"},
  };
  for (const Refusal& r : refusals) {
    json reply = agent_.Rpc("set_config", r.params);
    EXPECT_EQ(reply["error"], (json{{"code", -32600}, {"message", r.message}})) << reply.dump();
  }

  // get_config masks the JWT and the task credentials.
  json config = activeConfig();
  const std::string shown = config.dump();
  EXPECT_EQ(shown.find(sim_.Jwt()), std::string::npos);
  EXPECT_NE(config["agentConfig"]["common"].value("jwtToken", "").find("<redacted>"), std::string::npos);

  // get_counters: every module's database.
  json meta = result("get_counters", json{{"meta", true}});
  for (const char* db : {"inventoryAgent", "sentry", "configFetcher", "statsPusher", "resourceManager",
                         "tasks", "tasksPublisher"}) {
    EXPECT_TRUE(meta.contains(db)) << db << " missing from " << meta.dump().substr(0, 300);
  }
  EXPECT_EQ(result("get_counters", json{{"clear", true}}), true);
  EXPECT_EQ(result("get_resource_usage").size(), 11u);

  // test_sentry_error reaches the event endpoint.
  EXPECT_EQ(result("test_sentry_error", json{{"withStack", false}}),
            (json{{"message", "test_sentry_error"}, {"ok", true}, {"withStack", false}}));
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const json& r : records("sentry")) {
      if (r["status"] == 200 && r["body"].dump().find("test_sentry_error") != std::string::npos) return true;
    }
    return false;
  }));

  // The shutdown method ends the process cleanly, in the teardown order.
  EXPECT_TRUE(agent_.RpcWithToken("shutdown").contains("result"));
  EXPECT_EQ(agent_.Wait(), 0) << agent_.Stderr();
  EXPECT_TRUE(loggedInOrder(kTeardown));
}

TEST_F(AgentE2E, SigtermEndsCleanlyAndSendsTheResultsStillQueued) {
  const std::string jwt = sim_.Jwt();
  std::vector<json> tasks;
  for (const char* id : {"A", "B", "C", "D"}) tasks.push_back(TestTask(id, 1, trace_));
  ASSERT_NO_FATAL_FAILURE(startAgent({{"configVersion", "local"},
                                      {"tasksVersion", "local"},
                                      {"agentConfig", {{"common", {{"jwtToken", jwt}}}}},
                                      {"tasks", tasks}}));
  ASSERT_TRUE(testsupport::Eventually([&] { return records("data").size() >= 4; }, 20ms));
  // A slow backend: results queue up behind the sends in progress.
  ASSERT_TRUE(
      sim_.Control("POST", "/sim/faults", R"({"endpoint": "data", "statuses": [200, 200, 200, 200, 200,
                  200, 200, 200, 200, 200, 200, 200], "delayMs": 250})")
          .ok());
  const size_t atFaults = records("data").size();
  ASSERT_TRUE(testsupport::Eventually([&] { return records("data").size() >= atFaults + 3; }, 20ms));
  const int64_t queued = Count(result("get_counters", json::object()), "tasksPublisher", "publishRequests");
  agent_.Signal(SIGTERM);
  EXPECT_EQ(agent_.Wait(), 0) << agent_.Stderr();

  size_t delivered = 0;
  for (const json& r : records("data")) delivered += r["status"] == 200 ? 1 : 0;
  EXPECT_GE(delivered, static_cast<size_t>(queued));
  EXPECT_TRUE(loggedInOrder({"Received signal SIGTERM, shutting down"}));
  EXPECT_TRUE(loggedInOrder(kTeardown));
  for (const std::string& msg : logMessages()) {
    EXPECT_EQ(msg.find("discarded"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("not sent within"), std::string::npos) << msg;
  }
}

// After a rotation the backend refuses the old JWT; the document it then
// serves has the agent's versions and the new JWT, which must still reach the
// publisher, or every later result is lost to 401 until the next configVersion.
TEST_F(AgentE2E, ARotatedJwtInADocumentOfTheSameVersionsReachesThePublisher) {
  const json task = TestTask("A", 1, trace_);
  ASSERT_NO_FATAL_FAILURE(startAgent({{"configVersion", "c1"},
                                      {"tasksVersion", "t1"},
                                      {"agentConfig", {{"common", {{"jwtToken", sim_.Jwt()}}}}},
                                      {"tasks", {task}}}));
  auto dataWith = [&](int status) {
    size_t n = 0;
    for (const json& r : records("data")) n += r["status"] == status ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return dataWith(200) >= 1; }, 20ms));
  ASSERT_TRUE(sim_.Control("POST", "/sim/jwt", "{}").ok());
  ASSERT_TRUE(testsupport::Eventually([&] { return dataWith(401) >= 1; }, 20ms));

  std::string renewed = WriteFile(dir_, "renewed.json",
                                  json{{"configVersion", "c1"},
                                       {"tasksVersion", "t1"},
                                       {"agentConfig", {{"common", {{"jwtToken", sim_.Jwt()}}}}},
                                       {"tasks", {task}}}
                                      .dump());
  EXPECT_EQ(result("set_config", json{{"file", renewed}})["ok"], true);
  const size_t accepted = dataWith(200);
  EXPECT_TRUE(testsupport::Eventually([&] { return dataWith(200) > accepted; }, 20ms))
      << "results still refused after the renewed JWT";
  EXPECT_GE(agentCount("configVersionNoChange"), 1);  // a poll may add its own
  EXPECT_EQ(activeConfig()["configVersion"], "c1");
}

TEST_F(AgentE2E, TestSentryCrashReportsTheCrashAndEndsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(startAgent({{"agentConfig", {{"common", {{"jwtToken", sim_.Jwt()}}}}}}));
  json reply = agent_.Rpc("test_sentry_crash", json{{"message", "e2e crash"}});
  if (reply.contains("result")) {
    EXPECT_EQ(reply["result"],
              (json{{"message", "e2e crash"}, {"note", "process will crash"}, {"ok", true}}));
  }
  int status = agent_.Wait();
  EXPECT_NE(status, 0);
  bool reported = false;
  for (const json& r : records("sentry")) {
    reported = reported || (r["status"] == 200 && r["body"].dump().find("e2e crash") != std::string::npos);
  }
  EXPECT_TRUE(reported) << records("sentry").dump();
}

}  // namespace
}  // namespace inventory_agent::testing
