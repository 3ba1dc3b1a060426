// backend-sim as the agent meets it: auth rules, served documents, faults, records.
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"

namespace inventory_agent::common {
namespace {

using inventory_agent::testing::BackendSimProcess;
using inventory_agent::testing::WriteIdentityFile;
using inventory_agent::testing::WriteTempFile;

constexpr const char* kToken = "agent-token-0123";

std::string Basic(const std::string& userPass) { return "Basic " + base::Base64Encode(userPass); }

class BackendSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = WriteTempFile("records.jsonl", "");
    std::string doc = WriteTempFile(
        "doc.json", R"({"configVersion":"c7","tasksVersion":"t3","agentConfig":{"common":{}},"tasks":[]})");
    testing::BackendSimOptions opts;
    opts.identityFile = WriteIdentityFile("42", kToken);
    opts.configFile = doc;
    opts.recordsFile = records_;
    ASSERT_TRUE(sim_.Start(opts).ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
    jwt_ = sim_.Jwt();
  }

  base::Result<HttpResponse> Call(const std::string& endpoint, const std::string& auth,
                                  const std::string& agent = "42") {
    static const std::map<std::string, std::pair<std::string, std::string>> kPaths = {
        {"config",
         {"/control/unified-inventory/api/v2/inventory/remote-collection/config/",
          R"({"configVersion":"Boot","tasksVersion":"Boot"})"}},
        {"stats",
         {"/control/unified-inventory/api/v2/inventory/remote-collection/stats/",
          R"([{"name":"a_b_c","value":1}])"}},
        {"sentry",
         {"/control/unified-inventory/api/v1/inventory/sentry/", R"({"agentId":"42","eventType":"error"})"}},
        {"data",
         {"/data/unified-inventory/api/v2/inventory/remote-collection/data/", R"({"id":"t","data":[]})"}},
    };
    HttpRequest req;
    req.url = sim_.BaseUrl() + kPaths.at(endpoint).first + agent;
    req.body = kPaths.at(endpoint).second;
    req.SetHeader("Content-Type", "application/json");
    req.SetHeader("X-Timestamp", "2026-01-05T10:05:00Z");
    if (!auth.empty()) req.SetHeader("Authorization", auth);
    return client_.Do(base::Context::Background(), req);
  }

  int Status(const std::string& endpoint, const std::string& auth, const std::string& agent = "42") {
    auto r = Call(endpoint, auth, agent);
    return r.ok() ? r->status : -1;
  }

  BackendSimProcess sim_;
  CloudHttpClient client_;
  std::string jwt_;
  std::string records_;
};

TEST_F(BackendSimTest, AuthenticationRules) {
  std::string bearer = "Bearer " + jwt_;
  std::string agent = Basic(std::string("42:") + kToken);
  struct Case {
    std::string endpoint, auth, agentId;
    int want;
  } cases[] = {
      {"config", bearer, "42", 200},
      {"config", agent, "42", 200},
      {"config", Basic("42:wrong"), "42", 401},
      {"config", Basic(std::string("43:") + kToken), "42", 401},
      {"config", "Bearer stale", "42", 401},
      {"config", "", "42", 401},
      {"config", bearer, "43", 404},
      {"stats", bearer, "42", 200},
      {"stats", agent, "42", 401},  // only the configuration call takes the agent credentials
      {"sentry", bearer, "42", 200},
      {"sentry", agent, "42", 401},
      {"data", bearer, "42", 200},
      {"data", "", "42", 401},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Status(c.endpoint, c.auth, c.agentId), c.want) << c.endpoint << " " << c.auth;
}

TEST_F(BackendSimTest, ServesTheDocumentWithTheCurrentJwt) {
  auto r = Call("config", Basic(std::string("42:") + kToken));
  ASSERT_TRUE(r.ok());
  auto doc = nlohmann::json::parse(r->body);
  EXPECT_EQ(doc["configVersion"], "c7");
  EXPECT_EQ(doc["agentConfig"]["common"]["jwtToken"], jwt_);

  // A rotated JWT refuses the old one; a document set at run time is served next.
  std::string fresh = sim_.Control("POST", "/sim/jwt", "{}")->at("jwt").get<std::string>();
  EXPECT_NE(fresh, jwt_);
  EXPECT_EQ(Status("stats", "Bearer " + jwt_), 401);
  ASSERT_TRUE(sim_.Control("POST", "/sim/config", R"({"configVersion":"c8","agentConfig":{}})").ok());
  r = Call("config", "Bearer " + fresh);
  ASSERT_TRUE(r.ok());
  doc = nlohmann::json::parse(r->body);
  EXPECT_EQ(doc["configVersion"], "c8");
  EXPECT_EQ(doc["agentConfig"]["common"]["jwtToken"], fresh);
  ASSERT_TRUE(sim_.Control("POST", "/sim/jwt", R"({"handout":false})").ok());
  EXPECT_FALSE(
      nlohmann::json::parse(Call("config", "Bearer " + fresh)->body)["agentConfig"].contains("common"));
}

TEST_F(BackendSimTest, FaultSequencesThenNormalAnswers) {
  ASSERT_TRUE(sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[503,503,200]})").ok());
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(Status("config", "Bearer " + jwt_));
  EXPECT_EQ(got, (std::vector<int>{503, 503, 200, 200}));

  ASSERT_TRUE(
      sim_.Control(
              "POST", "/sim/faults",
              R"({"endpoint":"stats","steps":[{"status":200,"body":"nonjson"},{"status":200,"body":"truncated"}]})")
          .ok());
  auto nonJson = Call("stats", "Bearer " + jwt_);
  ASSERT_TRUE(nonJson.ok());
  EXPECT_TRUE(nlohmann::json::parse(nonJson->body, nullptr, false).is_discarded());
  auto cut = Call("stats", "Bearer " + jwt_);
  ASSERT_TRUE(cut.ok());
  EXPECT_FALSE(cut->bodyError.ok());
  auto stats = sim_.Control("GET", "/sim/records?endpoint=stats");  // each record names the answer sent
  ASSERT_TRUE(stats.ok() && stats->size() == 2u);
  EXPECT_EQ((*stats)[0]["answer"], "nonjson");
  EXPECT_EQ((*stats)[1]["answer"], "truncated");

  for (const char* bad : {R"({"endpoint":"nope","statuses":[500]})", R"({"endpoint":"data"})",
                          R"({"endpoint":"data","statuses":[500],"body":"weird"})", "not json"}) {
    EXPECT_FALSE(sim_.Control("POST", "/sim/faults", bad).ok()) << bad;
  }
  ASSERT_TRUE(sim_.Control("POST", "/sim/faults", R"({"endpoint":"data","statuses":[500]})").ok());
  ASSERT_TRUE(sim_.Control("DELETE", "/sim/faults").ok());
  EXPECT_EQ(Status("data", "Bearer " + jwt_), 200);
}

// A held storm answers every call until its endpoint is cleared; the other
// endpoints and a later clear of all faults are unaffected by it.
TEST_F(BackendSimTest, HeldFaultLastsUntilItsEndpointIsCleared) {
  ASSERT_TRUE(
      sim_.Control("POST", "/sim/faults", R"({"endpoint":"data","statuses":[500,503],"hold":true})").ok());
  ASSERT_TRUE(sim_.Control("POST", "/sim/faults", R"({"endpoint":"stats","statuses":[502]})").ok());
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(Status("data", "Bearer " + jwt_));
  EXPECT_EQ(got, (std::vector<int>{500, 503, 503, 503, 503}));
  EXPECT_FALSE(sim_.Control("DELETE", "/sim/faults?endpoint=nope").ok());
  ASSERT_TRUE(sim_.Control("DELETE", "/sim/faults?endpoint=data").ok());
  EXPECT_EQ(Status("data", "Bearer " + jwt_), 200);
  EXPECT_EQ(Status("stats", "Bearer " + jwt_), 502);  // its own fault stays
  EXPECT_EQ(Status("stats", "Bearer " + jwt_), 200);
}

TEST_F(BackendSimTest, RejectsMalformedCalls) {
  HttpRequest req;
  req.url = sim_.BaseUrl() + "/control/unified-inventory/api/v2/inventory/remote-collection/stats/42";
  req.SetHeader("Authorization", "Bearer " + jwt_);
  req.SetHeader("Content-Type", "application/json");
  req.body = R"([{"name":"x","value":1}])";
  EXPECT_EQ(client_.Do(base::Context::Background(), req)->status, 400);  // no X-Timestamp
  req.SetHeader("X-Timestamp", "2026-01-05T10:05:00Z");
  req.body = R"({"name":"x"})";
  EXPECT_EQ(client_.Do(base::Context::Background(), req)->status, 400);
  req.SetHeader("Content-Type", "text/plain");
  EXPECT_EQ(client_.Do(base::Context::Background(), req)->status, 415);
}

// Data bodies are checked and recorded the same whichever way they are read
// (the quick scan or the full parse): the record and the records file hold
// the body as sent, one line per call.
TEST_F(BackendSimTest, DataBodiesCheckedAndRecordedAsSent) {
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {R"({"id":"t1","data":[{"id":"c","time":1,"status":"OK","data":"{\"a\":[1,2.5]}"}]})", 200},
      {"{\n  \"id\": \"t2\",\n  \"data\": null\n}", 200},
      {R"({"id":"t3","data":["caf\u00e9",1e3]})", 200},
      {R"({"id":"t4"})", 400},
      {R"({"id":"t5","data":[01]})", 400},
      {R"({"id":"t6","data":[]} trailing)", 400},
  };
  HttpRequest req;
  req.url = sim_.BaseUrl() + "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  req.SetHeader("Authorization", "Bearer " + jwt_);
  req.SetHeader("Content-Type", "application/json");
  for (const auto& c : cases) {
    req.body = c.body;
    EXPECT_EQ(client_.Do(base::Context::Background(), req)->status, c.want) << c.body;
  }
  auto records = sim_.Control("GET", "/sim/records?endpoint=data");
  ASSERT_EQ(records->size(), std::size(cases));
  std::ifstream in(records_);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    auto parsed = nlohmann::json::parse(cases[i].body, nullptr, false);
    nlohmann::json want = parsed.is_discarded() ? nlohmann::json(cases[i].body) : parsed;
    EXPECT_EQ((*records)[i]["status"], cases[i].want);
    EXPECT_EQ((*records)[i]["body"], want);
    EXPECT_EQ(lines[i]["body"], want);
    EXPECT_EQ(lines[i]["status"], cases[i].want);
  }
  // Read again: the same records.
  EXPECT_EQ(*sim_.Control("GET", "/sim/records?endpoint=data"), *records);
}

TEST_F(BackendSimTest, RecordsEveryCallWithTheCredentialMasked) {
  Status("config", Basic(std::string("42:") + kToken));
  Status("stats", "Bearer " + jwt_);
  Status("data", "Bearer nope");
  auto records = sim_.Control("GET", "/sim/records");
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0]["endpoint"], "config");
  EXPECT_EQ((*records)[0]["auth"], "agent");
  EXPECT_EQ((*records)[0]["body"]["configVersion"], "Boot");
  EXPECT_EQ((*records)[1]["auth"], "jwt");
  EXPECT_EQ((*records)[1]["authorization"], "<redacted>:len=" + std::to_string(7 + jwt_.size()));
  EXPECT_EQ((*records)[2]["auth"], "invalid");
  EXPECT_EQ((*records)[2]["status"], 401);

  std::ifstream in(records_);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
  EXPECT_EQ(all.find(jwt_), std::string::npos);
  EXPECT_EQ(all.find(kToken), std::string::npos);
  EXPECT_EQ(all.find(Basic(std::string("42:") + kToken).substr(6)), std::string::npos);

  ASSERT_TRUE(sim_.Control("DELETE", "/sim/records").ok());
  EXPECT_TRUE(sim_.Control("GET", "/sim/records")->empty());
  auto stats = sim_.Control("GET", "/sim/stats");
  EXPECT_EQ(stats->at("requests")["config"], 1);
  EXPECT_GE(stats->at("connections").get<int>(), 1);
}

}  // namespace
}  // namespace inventory_agent::common
