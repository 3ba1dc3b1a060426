// agentctl against a running agent: the agent process with its identity,
// configuration file and RPC port, backend-sim as its backend, and agentctl run
// as the operator runs it. Also agentctl's answers when no agent listens or
// another server answers in its place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/agent/agent_process.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/local_peers.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using inventory_agent::testing::AgentProcess;
using inventory_agent::testing::BackendSimProcess;
using test::FreeTcpPort;
using Json = nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAgentToken = "it-agent-token-5150";
// Each poll of the status test starts a new agentctl process, so the interval also limits how many
// are launched.
constexpr std::chrono::milliseconds kPoll{100};

// Runs agentctl with `args`.
test::RunResult agentctl(const std::vector<std::string>& args) {
  // The binary's path goes first as argv[0], followed by the arguments as given; no shell quoting
  // is involved.
  std::vector<std::string> argv{IA_AGENTCTL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv);
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// One test task at the 10 s cadence the agent's tick allows.
Json document(const fs::path& dir) {
  return {{"configVersion", "it-config-1"},
          {"tasksVersion", "it-tasks-1"},
          {"agentConfig", {{"common", Json::object()}}},
          {"tasks",
           {{{"taskId", "it-test"},
             {"taskName", "trace"},
             {"taskType", "periodic"},
             {"cadenceSec", 10},
             {"target", {{"host", "127.0.0.1"}, {"port", 0}, {"protocol", "none"}}},
             {"auth", {{"type", "none"}}},
             {"collectionTaskList",
              {{{"name", "line"},
                {"id", "it-test-1"},
                {"type", "test"},
                {"params", {{"outputFile", (dir / "trace.jsonl").string()}}}}}}}}}};
}

// Gives each test a backend-sim and an agent of its own. Members are destroyed in reverse order,
// so the agent is killed before the backend it talks to goes away.
class AgentctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid separates parallel test processes, but tests within one process share the path, so
    // SetUp clears what the test before left there.
    dir_ = fs::path(::testing::TempDir()) / ("agentctl_it_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string identity = Json{{"agent_id", 5150}, {"agent_token", kAgentToken}}.dump();
    writeFile(dir_ / "identity.json", identity);
    Json doc = document(dir_);
    writeFile(dir_ / "document.json", doc.dump());
    // backend-sim has to run before the agent's file is written, because its port and its JWT go
    // into that file.
    ASSERT_TRUE(sim_.Start({.identityFile = (dir_ / "identity.json").string(),
                            .configFile = (dir_ / "document.json").string(),
                            .recordsFile = ""})
                    .ok());

    // The agent starts with the document's tasks and versions and with the
    // JWT backend-sim hands out, so its first cycle and its first result do
    // not wait for the first configuration fetch.
    auto url = [&](const char* base) {
      return Json{{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", sim_.port()}, {"basePath", base}};
    };
    Json local = doc;
    // Replaces the whole section in the agent's copy only. The document served by backend-sim
    // keeps an empty "common" and names no endpoints.
    local["agentConfig"] = {
        {"common", {{"jwtToken", sim_.Jwt()}}},
        {"configFetcher", {{"targetUrl", url("/control")}, {"pollInterval", "30s"}}},
        {"statsPusher", {{"targetUrl", url("/control")}}},
        {"sentry", {{"targetUrl", url("/control")}}},
        {"featuresConfig", {{"tasksConfig", {{"publisher", {{"targetUrl", url("/data")}}}}}}}};
    writeFile(dir_ / "agent.json", local.dump());
    // The tick of 10 s equals the cadence of the task in document(); the two have to be changed
    // together.
    ASSERT_TRUE(agent_
                    .Start({.dir = dir_,
                            .identityFile = (dir_ / "identity.json").string(),
                            .configFile = (dir_ / "agent.json").string(),
                            .env = {"INVENTORY_AGENT_SCHEDULER_TICK_SEC=10"}})
                    .ok());
    // Kept as text because it is only used as a command-line argument.
    port_ = std::to_string(agent_.rpcPort());
  }

  // A failed request or an answer that is not a list counts as no records, so the caller's
  // comparison fails instead of an exception ending the test.
  size_t dataRecords() {
    base::Result<Json> recs = sim_.Control("GET", "/sim/records?endpoint=data");
    return recs.ok() && recs->is_array() ? recs->size() : 0;
  }

  // Shared by both processes: it holds the identity file they both read, the two configuration
  // documents and the agent's output.
  fs::path dir_;
  BackendSimProcess sim_;
  AgentProcess agent_;
  std::string port_;
};

// Waits for the first published result, then checks status, counters and config against that same
// running agent, and last that none of the three outputs shows a credential.
TEST_F(AgentctlTest, StatusCountersAndConfigOfARunningAgent) {
  // The publisher counts a result once backend-sim has answered it.
  test::RunResult status;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        status = agentctl({"--port", port_, "status"});
        // The digit after the semicolon is the published count and may not start with 0: "0
        // waiting (queue of 5000); 1 published" ends the wait, "; 0 published" does not. The last
        // output stays in status for the checks below and for the failure message.
        return ::testing::Value(status.out, ContainsRegex(R"([0-9]+ waiting \(queue of 5000\); [1-9])"));
      },
      kPoll))
      << "no task result was published:\n"
      << status.out << status.err;
  // Checks the agent's own count against what backend-sim stored, so a counter raised without a
  // delivery would be caught.
  ASSERT_GE(dataRecords(), 1u);
  ASSERT_EQ(status.exitCode, 0) << status.err;
  // Each pattern is searched for within the whole output. Column spacing is literal, so a change
  // to agentctl's layout has to be repeated here. Counts that depend on timing accept any number,
  // and [1-9][0-9]* demands at least one.
  for (const char* line : {
           R"(agent        http://127\.0\.0\.1:[0-9]+/rpc)",
           R"(version      [^ ]+ \(commit [^ ]+, built .+\))",
           R"(uptime       [0-9]+[smhd])",
           R"(resources    RSS [0-9]+\.[0-9] MiB, CPU [0-9]+\.[0-9]{3} %)",
           R"(config       configVersion "it-config-1", tasksVersion "it-tasks-1")",
           R"(backend      (not contacted yet|reachable).*; stats pushes [0-9]+ ok, [0-9]+ failed)",
           R"(tasks        1 periodic, 0 trigger)",
           R"(  every 10s    layer 0   it-test +trace +test)",
           R"(             periodic [1-9][0-9]* ok, 0 failed, 0 cancelled; trigger 0 ok)",
           R"(collections  [1-9][0-9]* ok, 0 failed, 0 cancelled)",
           R"(publisher    [0-9]+ waiting \(queue of 5000\); [1-9][0-9]* published, 0 failed, 0 dropped)",
           R"(events       [0-9]+ waiting \(queue of 256\); [0-9]+ sent)",
       }) {
    EXPECT_THAT(status.out, ContainsRegex(line));
  }

  test::RunResult counters = agentctl({"--port", port_, "--json", "counters", "--all"});
  ASSERT_EQ(counters.exitCode, 0) << counters.err;
  // parse throws on anything but JSON, so with --json no other text may appear on standard output.
  Json values = Json::parse(counters.out);
  for (const char* db : {"inventoryAgent", "tasks", "tasksPublisher"}) EXPECT_TRUE(values.contains(db)) << db;
  EXPECT_GE(values["tasksPublisher"].value("publishOk", 0), 1);
  test::RunResult table = agentctl({"--port", port_, "counters", "tasksPublisher"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  // Anchored at the start: the group name must be the first line, with its counters indented by
  // two spaces beneath it.
  EXPECT_THAT(table.out, ContainsRegex("^tasksPublisher\n"));
  EXPECT_THAT(table.out, ContainsRegex("\n  publishOk +[1-9][0-9]*\n"));
  // Naming a group must leave the others out.
  EXPECT_THAT(table.out, Not(HasSubstr("configFetcher")));

  test::RunResult config = agentctl({"--port", port_, "--json", "config"});
  ASSERT_EQ(config.exitCode, 0) << config.err;
  Json active = Json::parse(config.out);
  // The active configuration must show the task and version that both the local file and
  // backend-sim carry, so the result does not depend on whether a fetch has happened yet.
  EXPECT_EQ(active["tasks"][0]["taskId"], "it-test");
  EXPECT_EQ(active["configVersion"], "it-config-1");

  // Neither the agent token nor the JWT backend-sim handed out reaches the operator.
  std::string jwt = sim_.Jwt();
  // An empty string is found in any text, so without a JWT the checks below would fail for a
  // misleading reason.
  ASSERT_FALSE(jwt.empty());
  for (const test::RunResult* o : {&status, &counters, &config}) {
    EXPECT_THAT(o->out, Not(HasSubstr(kAgentToken)));
    EXPECT_THAT(o->out, Not(HasSubstr(jwt)));
  }
}

// Each agentctl call is a process of its own, so a level set by one and listed by the next must
// have been kept by the agent.
TEST_F(AgentctlTest, LoggerLevelsAndTraces) {
  test::RunResult set = agentctl({"--port", port_, "log-level", "tasks", "DEBUG"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "logger tasks: level DEBUG\n");
  test::RunResult loggers = agentctl({"--port", port_, "loggers"});
  ASSERT_EQ(loggers.exitCode, 0) << loggers.err;
  // The level was given as DEBUG and is listed in lower case; the newlines around the pattern tie
  // it to a complete line.
  EXPECT_THAT(loggers.out, ContainsRegex("\ntasks +debug\n"));

  // A bad level and an unknown logger both exit with 1 and not 2, the status for a command line
  // agentctl cannot use.
  test::RunResult bad = agentctl({"--port", port_, "log-level", "tasks", "verbose"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("unrecognized level: \"verbose\""));
  test::RunResult unknown = agentctl({"--port", port_, "log-level", "no-such-logger", "info"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.err, HasSubstr("can't find logger for service no-such-logger"));

  // The arguments that follow --port and the exact standard output expected for them.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The cases run in order against one agent, and each trace is switched off again after it was
  // on. With --json the reply is printed as an object indented by two spaces instead of a
  // sentence.
  for (const Case& c :
       std::vector<Case>{{{"trace", "backend", "on"}, "backend trace on\n"},
                         {{"trace", "snmp", "on"}, "snmp trace on\n"},
                         {{"trace", "backend", "off"}, "backend trace off\n"},
                         {{"--json", "trace", "snmp", "off"}, "{\n  \"enabled\": false\n}\n"}}) {
    std::vector<std::string> args = {"--port", port_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::RunResult o = agentctl(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

// Uses no fixture, since no agent may run here. Exit status 1 stands for a command that got no
// usable answer, 2 for a command line that is wrong in itself.
TEST(AgentctlErrors, NoAgentOrAnotherServerAnswering) {
  BackendSimProcess sim;
  ASSERT_TRUE(sim.Start().ok());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Nothing listens on the first port, so the connection fails. On the second, backend-sim speaks
  // HTTP but answers the agent's path with 404.
  const std::string closed = std::to_string(FreeTcpPort());
  const std::string other = std::to_string(sim.port());
  // Three of the cases with status 2 use the closed port as well. They must report the bad command
  // and not the missing listener, so the mistake in the arguments takes precedence.
  for (const Case& c : std::vector<Case>{
           {{"--port", closed, "status"}, 1, "no agent is listening on 127.0.0.1:" + closed},
           {{"--port", closed, "--json", "counters"}, 1, "no agent is listening"},
           {{"--port", other, "status"}, 1, "the agent answered HTTP status 404"},
           {{"--port", "0", "status"}, 2, "bad port 0"},
           {{"--port", closed}, 2, "no command given"},
           {{"--port", closed, "frobnicate"}, 2, "unknown command or wrong arguments: frobnicate"},
           {{"--port", closed, "trace", "x", "on"}, 2, "unknown command"},
       }) {
    test::RunResult o = agentctl(c.args);
    // The expected text is added to the message to show which case failed.
    EXPECT_EQ(o.exitCode, c.status) << c.err;
    EXPECT_THAT(o.err, HasSubstr(c.err));
    // Errors go to standard error only, so a script that reads standard output gets nothing it
    // could mistake for a result.
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
