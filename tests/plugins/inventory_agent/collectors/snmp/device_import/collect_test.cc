// The device import over the in-memory agent with the query client a
// collection builds: a large device fits the client's caps while a column
// without end stops at them, and the OID support probe tells an agent's error
// status (object not there) from a failure to get an answer.
#include <gtest/gtest.h>

#include <string>

#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "tests/support/snmp/client_factories.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

constexpr char kIfName[] = "1.3.6.1.2.1.31.1.1.1.1";

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_->Add("1.3.6.1.2.1.1.5.0", Bytes{'s', 'w'}, 0x04);
    agent_->Add("1.3.6.1.2.1.4.20.1.1.192.0.2.1", Bytes{192, 0, 2, 1}, 0x40);
    agent_->Add("1.3.6.1.2.1.4.20.1.2.192.0.2.1", int64_t{1});
  }

  // A client with the settings and caps of a collection run.
  std::unique_ptr<RunnerClient> collectionClient() {
    SnmpCollectParams p;
    p.Target.Host = "192.0.2.1";
    p.Auth.Version = "2c";
    p.Auth.Community = "public";
    p.Params.ApplyDefaultsIfUnset();
    base::Result<ClientConfig> cfg = ClientConfigFromParams(p);
    EXPECT_TRUE(cfg.ok());
    auto c = testsupport::snmp::FakeAgentFactory(agent_)(*cfg);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  struct Run {
    ImportOutcome out;
    std::vector<std::pair<std::string, base::Error>> failed;
  };
  Run import(const DeviceImportConfig& cfg) {
    Run r;
    auto client = collectionClient();
    r.out = collectImport(base::Context::Background(), *client, cfg, 0, nullptr, "192.0.2.1", 161,
                          [&](std::string_view f, const base::Error& e) { r.failed.emplace_back(f, e); });
    return r;
  }

  void addInterfaces(int n) {
    for (int i = 1; i <= n; ++i) {
      const std::string ix = std::to_string(i);
      const std::string name = "x" + ix;
      agent_->Add(std::string(kIfName) + "." + ix, Bytes(name.begin(), name.end()), 0x04);
      agent_->Add("1.3.6.1.2.1.2.2.1.3." + ix, int64_t{6});
      agent_->Add("1.3.6.1.2.1.2.2.1.5." + ix, uint64_t{10000000}, 0x42);
      // Each interface sits on nothing and has nothing above it: two stack rows.
      agent_->Add("1.3.6.1.2.1.31.1.2.1.3.0." + ix, int64_t{1});
      agent_->Add("1.3.6.1.2.1.31.1.2.1.3." + ix + ".0", int64_t{1});
    }
  }

  std::shared_ptr<testing::AgentState> agent_ = std::make_shared<testing::AgentState>();
};

TEST_F(CollectTest, TenThousandInterfacesFitTheCollectionClientsCaps) {
  addInterfaces(10000);
  Run r = import({.DeviceQueryInterfaces = true, .DeviceQueryExtendedInterface = true});
  ASSERT_TRUE(r.out.Err.ok()) << r.out.Err.message();
  ASSERT_TRUE(r.failed.empty()) << r.failed.front().first << ": " << r.failed.front().second.message();
  ASSERT_TRUE(r.out.Response.Interfaces.has_value());
  const DeviceInterfaces& ifs = *r.out.Response.Interfaces;
  EXPECT_EQ(ifs.IfName.size(), 10000u);
  EXPECT_EQ(ifs.IfName.at(10000), "x10000");
  EXPECT_EQ(ifs.IfSpeedBps.size(), 10000u);
  EXPECT_EQ(ifs.IfStackStatus.size(), 20000u);
}

TEST_F(CollectTest, AColumnWithoutEndFailsItsSectionAtTheWalkCap) {
  // A device whose ifName column goes on and on (every name rises, so only
  // the per-column cap can end it).
  for (int i = 1; i <= kClientMaxOidsPerWalk + 1; ++i)
    agent_->Add(std::string(kIfName) + "." + std::to_string(i), Bytes{'x'}, 0x04);
  Run r = import({.DeviceQueryInterfaces = true, .DeviceQueryAddresses = true});
  ASSERT_TRUE(r.out.Err.ok()) << r.out.Err.message();
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].first, "interfaces");
  EXPECT_TRUE(base::Is(r.failed[0].second, ErrWalkLimitExceeded)) << r.failed[0].second.message();
  EXPECT_NE(r.failed[0].second.message().find("oid=1.3.6.1.2.1.31.1.1.1.1 cap=50000"), std::string::npos)
      << r.failed[0].second.message();
  ASSERT_TRUE(r.out.Response.Status.has_value());
  EXPECT_EQ(r.out.Response.Status->DeviceQueryInterfaces, "fail");
  EXPECT_EQ(r.out.Response.Status->DeviceQueryAddresses, "pass");
  EXPECT_FALSE(r.out.Response.Interfaces.has_value());
}

TEST_F(CollectTest, OidProbeTakesAnAgentErrorStatusAsNotFoundAndOtherErrorsAsFailure) {
  agent_->Add("1.3.6.1.2.1.2.2.1.3.4", int64_t{6});
  {
    // The first probe (the sysDescr GET) is refused by the agent: that object
    // is reported absent and the probes go on.
    agent_->script.push_back(SnmpPacket{2, 1, {}});
    auto client = collectionClient();
    base::Result<DeviceOidSupport> got = collectOidSupport(base::Context::Background(), *client);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->SysDescr, "");
    EXPECT_EQ(got->IfType, 6);
  }
  {
    // No answer at all, though its text reads like an agent's refusal: the probe run fails with it.
    const base::Error lookalike = base::Error::New("snmp: GET error NoSuchName (index 1)");
    agent_->script.push_back(lookalike);
    auto client = collectionClient();
    base::Result<DeviceOidSupport> got = collectOidSupport(base::Context::Background(), *client);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), lookalike));
  }
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::device_import
