// The interface_metrics run over the in-memory agent: the batches it sends,
// the request cap of long index lists, and the sample time as the response's
// time and the snapshot's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "tests/plugins/inventory_agent/collectors/snmp/interface_metrics/run_params.h"
#include "tests/support/snmp/client_factories.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = NewRunnerClientFromParams;
    NewRunnerClientFromParams =
        [this](const SnmpCollectParams& p) -> base::Result<std::unique_ptr<RunnerClient>> {
      auto cfg = ClientConfigFromParams(p);
      if (!cfg.ok()) return cfg.error();
      return testsupport::snmp::FakeAgentFactory(agent_)(*cfg);
    };
  }
  void TearDown() override { NewRunnerClientFromParams = saved_; }

  static SnmpCollectParams params(const std::vector<uint32_t>& indices) {
    return RunParams("192.0.2.1", indices);
  }
  static std::vector<uint32_t> range(uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = i + 1;
    return v;
  }

  std::shared_ptr<testing::AgentState> agent_ = std::make_shared<testing::AgentState>();
  RunnerClientFromParamsFn saved_;
};

TEST_F(Runner, RepeatedIndicesAreRequestedInBatchesOfTheConfiguredSize) {
  agent_->Add("1.3.6.1.2.1.1.3.0", uint64_t{777}, 0x43);
  auto out = RunInterfaceMetrics(base::Context::Background(), params({3, 1, 3}));
  ASSERT_EQ(out.Response.Status, "OK") << out.Response.Error->Message;
  ASSERT_EQ(agent_->log.size(), 3u);
  EXPECT_EQ(agent_->log[0].oids.size(), 40u);
  EXPECT_EQ(agent_->log[1].oids.size(), 40u);
  EXPECT_EQ(agent_->log[2].oids.size(), 20u);
  auto doc = nlohmann::json::parse(out.Response.Data);
  EXPECT_EQ(doc["port"], 161);
  EXPECT_EQ(doc["uptimeCentis"], 777);
  EXPECT_EQ(doc["interfaces"].size(), 2u);
  EXPECT_EQ(out.Response.Time, doc["sampleTimestampMs"].get<int64_t>());
  ASSERT_NE(SnapshotFrom(out.State), nullptr);
  EXPECT_EQ(SnapshotFrom(out.State)->SampleTimestampMs, out.Response.Time);
}

TEST_F(Runner, ListsNeedingMoreThanAThousandGetsFailWithTheStatistics) {
  // 1 + 1212 x 33 OIDs are exactly 1000 GETs of 40; one interface more needs 1001.
  auto fits = RunInterfaceMetrics(base::Context::Background(), params(range(1212)));
  ASSERT_EQ(fits.Response.Status, "OK");
  EXPECT_EQ(nlohmann::json::parse(fits.Response.Data)["snmpMeta"]["requestCount"], 1000);

  auto tooMany = RunInterfaceMetrics(base::Context::Background(), params(range(1213)));
  EXPECT_EQ(tooMany.Response.Status, "FAILED");
  ASSERT_TRUE(tooMany.Response.Error.has_value());
  EXPECT_EQ(tooMany.Response.Error->Code, 594);
  EXPECT_EQ(tooMany.Response.Error->Message, "interface_metrics: query: snmp: max requests exceeded (1000)");
  auto meta = nlohmann::json::parse(tooMany.Response.Data)["snmpMeta"];
  EXPECT_EQ(meta["status"], "ERROR_OTHER");
  EXPECT_EQ(meta["errorMessage"], "snmp: max requests exceeded (1000)");
  EXPECT_EQ(tooMany.State, nullptr);

  // A list far beyond the cap (a large task document) fails the same way
  // after the same thousand GETs, without building its whole request list.
  agent_->log.clear();
  auto huge = RunInterfaceMetrics(base::Context::Background(), params(range(200000)));
  ASSERT_TRUE(huge.Response.Error.has_value());
  EXPECT_EQ(huge.Response.Error->Message, "interface_metrics: query: snmp: max requests exceeded (1000)");
  EXPECT_EQ(agent_->log.size(), 1000u);
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::interface_metrics
