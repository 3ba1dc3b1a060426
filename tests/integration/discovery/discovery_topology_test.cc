// Discovery over a routed network of namespaces, each router with its own snmpd and routes.
//
//   agent - r1 - r2 - r3 - r4 - r5 - r6 - r7 - r8 - r9 - r10 - r11 - r12 - silent
//                     |              \______________/      |
//                     r13 - r14 - r15   (loop r5-r8)       r17
//   agent - dns
//
// Routers accept SNMPv2c only (communities public-a, public-b) or SNMPv3 only (users ops and
// noc); r17 accepts none of the configured credentials; "silent" runs no agent; r14's address
// lies in the blacklisted prefix, so r15 (reachable only through it) is never learnt. dnsmasq
// in its own namespace serves the reverse names. The crawl runs in the agent's namespace from
// the one seed r1 (given twice).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "plugins/inventory_agent/collectors/snmp/discovery/discovery.h"
#include "tests/integration/discovery/routed_topology.h"
#include "tests/support/local_peers.h"
#include "tests/support/log_capture.h"

namespace {

namespace snmp = inventory_agent::collectors::snmp;
namespace disc = inventory_agent::collectors::snmp::discovery;
using json = nlohmann::ordered_json;
using ::testing::IsEmpty;

constexpr int kAgent = 0, kSilent = 16, kR17 = 17, kDns = 18;
constexpr int64_t kPublicA = 11, kPublicB = 12, kOps = 21, kNoc = 22;

const char* const kOpsAuth = "ops-auth-pass-7";
const char* const kOpsPriv = "ops-priv-pass-7";
const char* const kNocAuth = "noc-auth-pass-9";

std::string id(int router) { return router == 14 ? "10.2.0.14" : fmt::format("10.1.0.{}", router); }

// The snmpd credential lines of each router, and the credential id that opens it.
struct Access {
  std::string config;
  int64_t credentialId;
};
Access accessOf(int router) {
  const Access a{"rocommunity public-a default\n", kPublicA};
  const Access b{"rocommunity public-b default\n", kPublicB};
  const Access ops{fmt::format("createUser ops SHA-256 {} AES {}\nrouser ops priv\n", kOpsAuth, kOpsPriv),
                   kOps};
  const Access noc{fmt::format("createUser noc SHA-256 {}\nrouser noc auth\n", kNocAuth), kNoc};
  switch (router) {
    case 2:
    case 5:
    case 8:
    case 11:
      return b;
    case 3:
    case 6:
    case 9:
      return ops;
    case 12:
      return noc;
    case 17:
      return {"rocommunity nobody-knows default\n", 0};
    default:
      return a;
  }
}

// SNMPv3 first: a wrong user is refused at once, a wrong community only by a timeout.
json credentials() {
  return json::array({{{"id", kOps},
                       {"auth",
                        {{"version", "3"},
                         {"v3",
                          {{"securityLevel", "authPriv"},
                           {"securityName", "ops"},
                           {"authProtocol", "SHA256"},
                           {"authPass", kOpsAuth},
                           {"privProtocol", "AES128"},
                           {"privPass", kOpsPriv}}}}}},
                      {{"id", kNoc},
                       {"auth",
                        {{"version", "3"},
                         {"v3",
                          {{"securityLevel", "authNoPriv"},
                           {"securityName", "noc"},
                           {"authProtocol", "SHA256"},
                           {"authPass", kNocAuth}}}}}},
                      {{"id", kPublicA}, {"auth", {{"version", "2c"}, {"community", "public-a"}}}},
                      {{"id", kPublicB}, {"auth", {{"version", "2c"}, {"community", "public-b"}}}}});
}

class DiscoveryTopologyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::netns::Unavailable().empty() || test::FindProgram("snmpd").empty() ||
        test::FindProgram("dnsmasq").empty()) {
      return;
    }
    std::vector<discovery_test::NodeDef> nodes;
    nodes.push_back({"agent", "10.1.0.100"});
    for (int r = 1; r <= 15; r++) nodes.push_back({fmt::format("r{}", r), id(r)});
    nodes.push_back({"silent", id(16)});
    nodes.push_back({"r17", id(17)});
    nodes.push_back({"dns", "10.1.0.53"});
    std::vector<std::pair<int, int>> links = {{kAgent, 1}, {5, 8},        {3, 13},    {13, 14},
                                              {14, 15},    {12, kSilent}, {10, kR17}, {kAgent, kDns}};
    for (int r = 1; r < 12; r++) links.push_back({r, r + 1});
    workDir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         fmt::format("discovery-topology-{}", getpid()));
    auto t = discovery_test::RoutedTopology::Build(nodes, links, *workDir_);
    if (!t.ok()) {
      setupError_ = new std::string(t.error().message());
      return;
    }
    topology_ = t->release();
    std::map<std::string, std::string> names;
    for (int r = 1; r <= 17; r++)
      names[id(r)] = fmt::format("{}.lab.", r == 16 ? "silent" : fmt::format("r{}", r));
    base::Error err = topology_->StartDnsmasq(kDns, names);
    for (int r : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}) {
      if (err.ok()) err = topology_->StartSnmpd(r, accessOf(r).config);
    }
    if (!err.ok()) setupError_ = new std::string(err.message());
  }
  static void TearDownTestSuite() {
    delete topology_;
    topology_ = nullptr;
    if (workDir_) std::filesystem::remove_all(*workDir_);
  }
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    for (const char* program : {"snmpd", "dnsmasq"}) {
      if (test::FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
  }

  // Runs one discovery from the agent's namespace; its workers are started there too.
  json discover(json params, snmp::CommandStats* stats = nullptr) {
    params["credentials"] = credentials();
    params["targets"] = {id(1), id(1)};
    params["import"] = {{"device_query_addresses", true}};
    snmp::SnmpCollectParams p;
    p.Ci.Id = "discovery-1";
    p.CollectionParams = base::RawJson(params.dump());
    p.Params = snmp::SnmpParams{500, 1, 10, 10, 10, 0};
    p.Logger = &logger;
    disc::DiscoveryOps ops = disc::NetworkOps(snmp::DefaultClientFactory(), "10.1.0.53:53");
    inventory_agent::tasks::CollectOutcome out;
    EXPECT_TRUE(topology_->ns(kAgent)
                    .RunIn([&] {
                      out = disc::RunDeviceDiscovery(base::Context::Background(), p, ops, stats);
                      return base::Error();
                    })
                    .ok());
    EXPECT_EQ(out.Response.Status, "OK") << out.Response.Data;
    return out.Response.Data.empty() ? json() : json::parse(out.Response.Data);
  }

  std::vector<json> logged(std::string_view msg) const {
    std::vector<json> out;
    for (const std::string& line : capture.Lines()) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  // The engine id snmpd reports of itself, read with its own community.
  std::string engineIdOf(int router) {
    std::string hex;
    EXPECT_TRUE(topology_->ns(kAgent)
                    .RunIn([&] {
                      snmp::ClientConfig cfg = disc::DiscoveryClientConfig(
                          id(router), 161, {"2c", "nobody-knows", std::nullopt}, {500, 1, 10, 10, 10, 0});
                      auto c = snmp::NewClient(cfg);
                      if (!c.ok() || !(*c)->Connect(base::Context::Background()).ok())
                        return base::Error::New("no");
                      auto got = (*c)->Get(base::Context::Background(), {"1.3.6.1.6.3.10.2.1.1.0"});
                      (*c)->Close();
                      if (!got.ok()) return got.error();
                      for (uint8_t b : std::get<snmp::Bytes>((*got)[0].Value))
                        hex += fmt::format("{:02x}", b);
                      return base::Error();
                    })
                    .ok());
    return hex;
  }

  static inline discovery_test::RoutedTopology* topology_ = nullptr;
  static inline std::string* setupError_ = nullptr;
  static inline std::filesystem::path* workDir_ = nullptr;
  struct Discard final : core::LogSink {
    base::Error Write(std::string_view) override { return base::Error(); }
    base::Error Sync() override { return base::Error(); }
  } discard;
  core::Logger logger{"discovery-test", core::Level::kDebug, false, discard};
  test::LogCapture capture;
};

std::set<std::string> targetsOf(const json& answer) {
  std::set<std::string> out;
  for (const json& d : answer.value("devices", json::array())) out.insert(d["target"].get<std::string>());
  return out;
}

TEST_F(DiscoveryTopologyTest, FindsTheWholeNetworkFromOneSeed) {
  snmp::CommandStats stats;
  json a = discover({{"maxHops", 20}, {"blacklist", {"10.2.0.0/16"}}}, &stats);
  EXPECT_EQ(a["snmpMeta"]["status"], "OK");
  EXPECT_EQ(stats.Success, 1u);

  // Every router a credential opens, once, with the credential that opened it, although the
  // loop and the seed given twice offer several ways to most of them.
  ASSERT_TRUE(a.contains("devices"));
  std::map<std::string, int64_t> got;
  for (const json& d : a["devices"]) {
    const std::string target = d["target"];
    EXPECT_FALSE(got.contains(target)) << target << " imported twice";
    got[target] = d.value("credentialId", int64_t{0});
    EXPECT_EQ(d["deviceInfo"]["sysName"], fmt::format("r{}", target.substr(target.rfind('.') + 1)));
    EXPECT_TRUE(d.contains("addresses")) << target;  // the section the task asked for
  }
  std::map<std::string, int64_t> want;
  for (int r = 1; r <= 13; r++) want[id(r)] = accessOf(r).credentialId;
  EXPECT_EQ(got, want);
  EXPECT_EQ(a["credentialIdsUsed"], json({kPublicA, kPublicB, kOps, kNoc}));

  // r17 answered the probe but no credential: listed with its engine id and reverse name.
  EXPECT_EQ(a["credentiallessDevices"],
            json::array({{{"address", id(17)}, {"engineId", engineIdOf(kR17)}, {"rdns", "r17.lab"}}}));

  // Never reached, and why: the silent host (and the agent's own address, r1's next hop
  // back) failed the probe; r14 was blocked by the blacklist, so r15 behind it was never learnt.
  std::set<std::string> skipped;
  for (const json& l : logged("probe failed; target skipped")) skipped.insert(l["target"].get<std::string>());
  EXPECT_EQ(skipped, (std::set<std::string>{id(16), "10.1.0.100"}));
  int blocked = 0;
  std::set<std::string> added;
  for (const json& l : logged("next hops enqueued")) {
    blocked += l["n_blocked"].get<int>();
    for (const json& t : l["added"]) EXPECT_TRUE(added.insert(t.get<std::string>()).second) << t;
  }
  EXPECT_GE(blocked, 1);
  EXPECT_FALSE(added.contains(id(14)));
  EXPECT_FALSE(added.contains(id(15)));
  EXPECT_TRUE(added.contains(id(16)));

  EXPECT_THAT(capture.FindSecrets({kOpsAuth, kOpsPriv, kNocAuth}), IsEmpty());
}

TEST_F(DiscoveryTopologyTest, HopLimitAndTargetCapStopTheCrawl) {
  json hops = discover({{"maxHops", 2}, {"blacklist", {"10.2.0.0/16"}}});
  EXPECT_EQ(targetsOf(hops),
            (std::set<std::string>{id(1), id(2), id(3)}));  // r4 and r13 lie beyond the limit
  EXPECT_EQ(hops["snmpMeta"]["status"], "OK");

  // Four targets: r1, the agent's address and r2 (r1's next hops), r3; r4 is refused.
  json capped = discover({{"maxHops", 20}, {"maxDiscoveredTargets", 4}});
  EXPECT_EQ(targetsOf(capped), (std::set<std::string>{id(1), id(2), id(3)}));
  EXPECT_EQ(capped["snmpMeta"]["status"], "ERROR_INCOMPLETE");
  EXPECT_EQ(capped["snmpMeta"]["errorMessage"], "snmp: discovery target cap reached");
}

}  // namespace
