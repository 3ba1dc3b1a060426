// No secret of the agent's document reaches its log, banner or RPC answers,
// nor what backend-sim stores, with every trace of the agent switched on.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/agent/agent_process.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/local_peers.h"

namespace inventory_agent::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each secret is a different string and none is part of another, so a hit in the final search
// names exactly the value that leaked. They enter by different ways: the identity file, the common
// section, SNMP credentials, an endpoint header and a bearer token.
const std::string kAgentToken = "agent-token-S3CRET-1";
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.jwt-S3CRET-2.c2lnbmF0dXJl";
const std::string kCommunity = "community-S3CRET-3";
const std::string kAuthPass = "authpass-S3CRET-4";
const std::string kPrivPass = "privpass-S3CRET-5";
const std::string kHeader = "header-S3CRET-6";
const std::string kUrlToken = "urltoken-S3CRET-7";

// Plants the secrets, switches the traces on, waits until the agent has fetched, collected,
// published and pushed, then stops it and searches everything it wrote or sent for each secret.
TEST(AgentSecrets, NoSecretInLogsBannerRpcAnswersOrBackendRecords) {
  const std::filesystem::path dir = MakeTestDir("agent-secrets");
  const std::string identity =
      WriteFile(dir, "identity.json", json{{"agent_id", 7}, {"agent_token", kAgentToken}}.dump());
  BackendSimProcess sim;
  ASSERT_TRUE(sim.Start({.identityFile = identity, .configFile = "", .recordsFile = ""}).ok());
  // Set before the agent starts, so that the token backend-sim holds is the one searched for
  // below.
  ASSERT_TRUE(sim.Control("POST", "/sim/jwt", json{{"jwt", kJwt}}.dump()).ok());

  const std::string trace = (dir / "trace.jsonl").string();
  // The same two credential objects go to the test collector and to the SNMP collector, so both
  // code paths handle the community and the two pass phrases.
  json v2c = {{"version", "2c"}, {"community", kCommunity}};
  json v3 = {{"version", "3"},
             {"v3",
              {{"securityLevel", "authPriv"},
               {"securityName", "ops"},
               {"authProtocol", "SHA256"},
               {"authPass", kAuthPass},
               {"privProtocol", "AES128"},
               {"privPass", kPrivPass}}}};
  // SNMP collections against a loopback port where nothing answers: each
  // request is traced, then times out.
  const uint16_t silentPort = test::FreeUdpPort();
  // In the nested braces of "collectionTaskList" the innermost are name/value pairs, the next an
  // object and the outermost a list with one element. Dropping a level changes the JSON type.
  auto snmpTask = [&](const std::string& id, const json& credentials) {
    return json{{"taskId", id},
                {"taskName", id},
                {"taskType", "periodic"},
                {"cadenceSec", 2},
                {"target", {{"host", "127.0.0.1"}, {"port", silentPort}, {"protocol", "udp"}}},
                {"auth", {{"type", "SNMP"}, {"credentials", credentials}}},
                {"collectionTaskList",
                 {{{"name", "name"},
                   {"id", id + "-oid"},
                   {"type", "SNMP"},
                   {"params",
                    {{"type", "custom_oid"},
                     {"generalParams", {{"timeoutMs", 100}}},
                     {"typeParams", {{"oids", {{{"oid", "1.3.6.1.2.1.1.5.0"}}}}}}}}}}}};
  };
  // A URL collection with a bearer token, against backend-sim's own stats path.
  json urlTask = {{"taskId", "url-bearer"},
                  {"taskName", "url-bearer"},
                  {"taskType", "periodic"},
                  {"cadenceSec", 2},
                  {"target", {{"host", "127.0.0.1"}, {"port", sim.port()}, {"protocol", "http"}}},
                  {"auth", {{"type", "BEARER_TOKEN"}, {"credentials", kUrlToken}}},
                  {"collectionTaskList",
                   {{{"name", "stats"},
                     {"id", "url-bearer-1"},
                     {"type", "URL"},
                     {"params", {{"url", "/sim/stats"}, {"method", "GET"}}}}}}};
  json doc = {{"configVersion", "s1"},
              {"tasksVersion", "s1"},
              {"agentConfig", {{"common", {{"verbose", true}, {"jwtToken", kJwt}}}}},
              {"tasks",
               {TestTask("v2c", 1, trace, v2c), TestTask("v3", 1, trace, v3), snmpTask("snmp-v2c", v2c),
                snmpTask("snmp-v3", v3), urlTask}}};
  // Posted before the agent starts, so its first fetch already finds the tasks and secrets.
  ASSERT_TRUE(sim.Control("POST", "/sim/config", doc.dump()).ok());

  // The local file holds the same secrets, and a secret header of an endpoint.
  json file = doc;
  file["configVersion"] = "local";
  // The merge adds the endpoint sections and leaves "common", with its verbose flag and JWT, in
  // place.
  file["agentConfig"].update(AgentConfigFor(sim.port()), true);
  file["agentConfig"]["configFetcher"]["targetUrl"]["httpHeaders"] = {{"X-Api-Token", kHeader}};
  AgentProcess agent;
  base::Error started = agent.Start({.dir = dir,
                                     .identityFile = identity,
                                     .configFile = WriteFile(dir, "agent.json", file.dump()),
                                     .env = {"INVENTORY_AGENT_SCHEDULER_TICK_SEC=1"}});
  // The message carries the agent's stderr if it ended during start.
  ASSERT_TRUE(started.ok()) << started.message();

  std::vector<json> answers;
  // Keeps every answer for the search at the end. It returns a copy, since a later push_back may
  // move the vector's elements. Calls made directly through agent.Rpc are not kept.
  auto rpc = [&](const std::string& method, const std::optional<json>& params = std::nullopt) {
    answers.push_back(agent.Rpc(method, params));
    return answers.back();
  };
  // The traces go on before the wait below, so that the traffic it waits for is logged in full. A
  // missing "result" reads as null and fails the comparison.
  EXPECT_EQ(rpc("set_backend_trace", json{{"enabled", true}})["result"], (json{{"enabled", true}}));
  EXPECT_EQ(rpc("set_snmp_trace", json{{"enabled", true}})["result"], (json{{"enabled", true}}));
  // One fetch (traced both ways), results and a push of the counters.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        // Polls directly and not through rpc, so that repeated counter answers do not pile up in
        // the search. Without an answer the value is null and each Count gives 0.
        json n = agent.Rpc("get_counters", json::object()).value("result", json());
        return Count(n, "inventoryAgent", "gotConfig") >= 1 && Count(n, "tasksPublisher", "publishOk") >= 2 &&
               Count(n, "urlCollector", "success") >= 1 &&
               Count(n, "statsPusher", "pushSuccesses") + Count(n, "statsPusher", "pushFail") >= 1;
      },
      50ms, 75s));
  // A document that does not decode is logged, redacted.
  const std::string broken = WriteFile(
      dir, "broken.json",
      json{{"configVersion", "x"}, {"agentConfig", {{"common", {{"jwtToken", kJwt}, {"verbose", "yes"}}}}}}
          .dump());
  // "verbose" is a string here where the valid document has a boolean, while the JWT next to it is
  // a real secret that the error could quote. The answer is only recorded, as are those that
  // follow.
  rpc("set_config", json{{"file", broken}});
  rpc("get_config");
  rpc("get_counters");
  rpc("get_counters", json{{"meta", true}});
  rpc("get_resource_usage");
  rpc("test_sentry_error", json{{"message", "secrets test"}});
  rpc("logger_get_info");
  agent.Signal(SIGTERM);
  // Waiting before the files are read makes them complete. Exit code 0 shows that the agent
  // handled SIGTERM itself; dying of the signal would give 143.
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();

  // Asked for after the agent has ended, so it can add no more records.
  auto records = sim.Control("GET", "/sim/records");
  ASSERT_TRUE(records.ok());
  // A text to search and where it came from, for the failure message.
  struct Place {
    std::string name;
    std::string text;
  };
  std::vector<Place> places = {{"banner", agent.Stdout()}, {"stderr", agent.Stderr()}};
  for (const std::string& line : agent.LogLines()) places.push_back({"log", line});
  for (const json& a : answers) places.push_back({"rpc", a.dump()});
  for (const json& r : *records) places.push_back({"backend-sim record", r.dump()});
  // An empty or nearly empty log would pass the search without proving anything, so a minimum of
  // lines is required. The two trace checks below serve the same end.
  ASSERT_GT(agent.LogLines().size(), 20u);
  bool traced = false;
  for (const std::string& line : agent.LogLines())
    traced = traced || line.find("CONFIG-FETCHER") != std::string::npos;
  EXPECT_TRUE(traced) << "the backend trace dumped no fetch";
  bool snmpTraced = false;
  for (const std::string& line : agent.LogLines())
    snmpTraced = snmpTraced || line.find("SNMP request trace") != std::string::npos;
  EXPECT_TRUE(snmpTraced) << "the SNMP trace logged no request";
  // Expectations and not assertions, so one run reports every leak. The excerpt is cut to 400
  // characters because a log line or record can be long.
  for (const Place& p : places) {
    for (const std::string& secret :
         {kAgentToken, kJwt, kCommunity, kAuthPass, kPrivPass, kHeader, kUrlToken}) {
      EXPECT_EQ(p.text.find(secret), std::string::npos)
          << secret << " in " << p.name << ": " << p.text.substr(0, 400);
    }
  }
  // After a failure the directory stays, with the log and output needed to look into it.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace inventory_agent::testing
