// The device import against snmpsimd serving a recorded Cisco switch (trimmed to
// a few ports) and data files written for what no recording has. Each
// section's JSON is compared byte for byte with a document written from the
// data in expected/.
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "tests/integration/snmp_client/responders.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

namespace it = snmp_client_it;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string dataFile(const std::string& name) {
  return readFile(std::string(DEVICE_IMPORT_TEST_DIR) + "/data/" + name);
}
std::string expected(const std::string& name) {
  return readFile(std::string(DEVICE_IMPORT_TEST_DIR) + "/expected/" + name + ".json");
}

DeviceImportConfig allFlags() {
  return {.DeviceQueryInterfaces = true,
          .DeviceQueryAddresses = true,
          .DeviceQueryRoutes = true,
          .TopoQueryLldp = true,
          .TopoQueryCdp = true,
          .DeviceQueryVlans = true,
          .DeviceQueryDuplex = true,
          .DeviceQueryLags = true,
          .DeviceQueryOidSupport = true,
          .DeviceQueryExtendedInterface = true};
}

ClientConfig clientConfig(uint16_t port, const std::string& community, base::Duration timeout, int retries) {
  ClientConfig cc;
  cc.Target = "127.0.0.1";
  cc.Port = port;
  cc.Version = "2c";
  cc.Community = community;
  cc.Timeout = timeout;
  cc.Retries = retries;
  cc.MaxOidsPerGetBatch = 40;
  cc.MaxRepetitions = 25;
  cc.MaxRepeatingOidsPerPdu = 1024;
  return cc;
}

class DeviceImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new it::TempDir("device_import_sim");
    std::string cisco = dataFile("cisco-switch.snmprec");
    // The same switch after a port was added: the change stamp moved.
    std::string changed = cisco;
    changed.replace(changed.find("1.3.6.1.2.1.31.1.5.0|67|9157"), 28, "1.3.6.1.2.1.31.1.5.0|67|9999");
    const std::string after = "1.3.6.1.2.1.31.1.1.1.1.11001|4x|4661332f302f31\n";
    changed.insert(changed.find(after) + after.size(), "1.3.6.1.2.1.31.1.1.1.1.11002|4|Fa3/0/2\n");
    sim_ =
        new it::Responder(it::StartSnmpsim(dir_->path(), {{"cisco", cisco},
                                                          {"cisco-changed", changed},
                                                          {"lldp", dataFile("lldp.snmprec")},
                                                          {"juniper-lag", dataFile("juniper-lag.snmprec")},
                                                          {"wrong-type", dataFile("wrong-type.snmprec")}}));
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    if (sim_->port == 0) GTEST_SKIP() << "snmpsimd is not installed or did not start";
  }

  struct Run {
    ImportOutcome out;
    std::vector<std::string> failed;  // "feature: error"
    uint64_t pdus = 0;
  };

  Run import(const std::string& community, const DeviceImportConfig& cfg, const ImportState* prev = nullptr) {
    const ClientConfig cc = clientConfig(sim_->port, community, base::Duration(std::chrono::seconds(2)), 1);
    auto client = NewClient(cc);
    EXPECT_TRUE(client.ok()) << client.error().message();
    Run r;
    if (!client.ok()) return r;
    EXPECT_TRUE((*client)->Connect(base::Context::Background()).ok());
    r.out = collectImport(base::Context::Background(), **client, cfg, 0, prev, "127.0.0.1", 0,
                          [&](std::string_view f, const base::Error& e) {
                            r.failed.push_back(std::string(f) + ": " + e.message());
                          });
    r.pdus = (*client)->PdusSent();
    (*client)->Close();
    return r;
  }

  static it::TempDir* dir_;
  static it::Responder* sim_;
};
it::TempDir* DeviceImportTest::dir_ = nullptr;
it::Responder* DeviceImportTest::sim_ = nullptr;

TEST_F(DeviceImportTest, RecordedCiscoSwitchEverySection) {
  Run r = import("cisco", allFlags());
  ASSERT_TRUE(r.out.Err.ok()) << r.out.Err.message();
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  const DeviceImportResponse& resp = r.out.Response;
  EXPECT_EQ(resp.Port, 161);
  EXPECT_EQ(ToJson(resp.Info).dump(), expected("cisco-device-info"));
  ASSERT_TRUE(resp.Interfaces && resp.Cdp && resp.Addresses && resp.Routes && resp.DuplexStatus &&
              resp.Vlans && resp.Lags && resp.OidSupport && resp.Lldp && resp.Status);
  EXPECT_EQ(ToJson(*resp.Interfaces).dump(), expected("cisco-interfaces"));
  EXPECT_EQ(ToJson(*resp.Cdp).dump(), expected("cisco-cdp"));
  EXPECT_EQ(ToJson(*resp.Addresses).dump(), expected("cisco-addresses"));
  EXPECT_EQ(ToJson(*resp.Routes).dump(), expected("cisco-routes"));
  EXPECT_EQ(ToJson(*resp.DuplexStatus).dump(), expected("cisco-duplex"));
  EXPECT_EQ(ToJson(*resp.Vlans).dump(), expected("cisco-vlans"));
  EXPECT_EQ(ToJson(*resp.OidSupport).dump(), expected("cisco-oid-support"));
  // No LLDP-MIB and no LAG-MIB on this switch: both sections pass with nothing in them.
  EXPECT_EQ(ToJson(*resp.Lldp).dump(), R"({"readFromCache":false})");
  EXPECT_EQ(ToJson(*resp.Lags).dump(), "{}");
  EXPECT_EQ(
      ToJson(*resp.Status).dump(),
      R"({"device_query_oid_support":"pass","device_query_extended_interface":"pass",)"
      R"("device_query_interfaces":"pass","device_query_addresses":"pass","device_query_routes":"pass",)"
      R"("device_query_duplex":"pass","device_query_vlans":"pass","device_query_lags":"pass",)"
      R"("topo_query_lldp":"pass","topo_query_cdp":"pass"})");
  EXPECT_EQ(r.out.Meta.Status, "OK");
}

TEST_F(DeviceImportTest, NoFlagsReadsOnlyTheIdentity) {
  Run r = import("cisco", {});
  ASSERT_TRUE(r.out.Err.ok());
  const nlohmann::ordered_json j = ToJson(r.out.Response);
  EXPECT_FALSE(j.contains("status"));
  EXPECT_FALSE(j.contains("interfaces"));
  EXPECT_TRUE(j.contains("deviceInfo") && j.contains("snmpMeta"));
  EXPECT_EQ(j["port"], 161);
}

TEST_F(DeviceImportTest, LldpNeighboursWithEveryIdSubtype) {
  Run r = import("lldp", {.TopoQueryLldp = true});
  ASSERT_TRUE(r.out.Err.ok());
  ASSERT_TRUE(r.out.Response.Lldp);
  EXPECT_EQ(ToJson(*r.out.Response.Lldp).dump(), expected("lldp-lldp"));
  EXPECT_EQ(ToJson(r.out.Response.Info).dump(), expected("lldp-device-info"));
}

TEST_F(DeviceImportTest, JuniperVlansAndLinkAggregation) {
  Run r = import("juniper-lag", {.DeviceQueryVlans = true, .DeviceQueryLags = true});
  ASSERT_TRUE(r.out.Err.ok());
  ASSERT_TRUE(r.out.Response.Vlans && r.out.Response.Lags);
  EXPECT_EQ(ToJson(*r.out.Response.Vlans).dump(), expected("juniper-vlans"));
  EXPECT_EQ(ToJson(*r.out.Response.Lags).dump(), expected("juniper-lags"));
}

TEST_F(DeviceImportTest, WrongValueTypeFailsOnlyItsSection) {
  Run r = import("wrong-type", {.DeviceQueryInterfaces = true, .DeviceQueryAddresses = true});
  ASSERT_TRUE(r.out.Err.ok());
  const DeviceImportResponse& resp = r.out.Response;
  EXPECT_FALSE(resp.Interfaces);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0],
            "interfaces: snmp: BulkWalkColumns: batch starting at 1.3.6.1.2.1.2.2.1.6: ifType "
            "1.3.6.1.2.1.2.2.1.3.2: OctetString value where an integer is expected");
  ASSERT_TRUE(resp.Status && resp.Addresses);
  EXPECT_EQ(resp.Status->DeviceQueryInterfaces, "fail");
  EXPECT_EQ(resp.Status->DeviceQueryAddresses, "pass");
  EXPECT_EQ(ToJson(*resp.Addresses).dump(),
            R"({"ipAddress":{"1":"192.0.2.7"},"netmask":{"1":"255.255.255.0"}})");
  EXPECT_EQ(r.out.State.Interfaces, nullptr);
}

TEST_F(DeviceImportTest, UnchangedStampTakesTheCacheAndAMovedStampWalksAgain) {
  const DeviceImportConfig cfg{.DeviceQueryInterfaces = true, .TopoQueryLldp = true, .TopoQueryCdp = true};
  Run first = import("cisco", cfg);
  ASSERT_TRUE(first.out.Err.ok());
  ASSERT_TRUE(first.out.State.Interfaces && first.out.State.Cdp);
  EXPECT_EQ(first.out.State.Interfaces->LastChange, 9157);
  EXPECT_EQ(first.out.State.Cdp->LastChange, 6972053);
  // No LLDP stamp on this switch: its section walks every time.
  EXPECT_EQ(first.out.State.Lldp->LastChange, 0);

  Run second = import("cisco", cfg, &first.out.State);
  ASSERT_TRUE(second.out.Err.ok());
  EXPECT_TRUE(second.out.Response.Interfaces->ReadFromCache);
  EXPECT_TRUE(second.out.Response.Cdp->ReadFromCache);
  EXPECT_FALSE(second.out.Response.Lldp->ReadFromCache);
  EXPECT_EQ(second.out.State.Interfaces, first.out.State.Interfaces);  // the same entry, updated in place
  EXPECT_EQ(second.out.Response.Interfaces->IfName, first.out.Response.Interfaces->IfName);
  EXPECT_LT(second.pdus, first.pdus);
  EXPECT_LT(second.out.Meta.OidsReceived, first.out.Meta.OidsReceived);

  Run third = import("cisco-changed", cfg, &second.out.State);
  ASSERT_TRUE(third.out.Err.ok());
  EXPECT_FALSE(third.out.Response.Interfaces->ReadFromCache);
  EXPECT_EQ(third.out.Response.Interfaces->IfTableLastChange, 9999);
  EXPECT_EQ(third.out.Response.Interfaces->IfName.at(11002), "Fa3/0/2");
  EXPECT_TRUE(third.out.Response.Cdp->ReadFromCache);  // its stamp did not move
}

TEST_F(DeviceImportTest, FailedSectionKeepsThePreviousEntry) {
  Run first = import("cisco", {.DeviceQueryInterfaces = true});
  ASSERT_TRUE(first.out.State.Interfaces);
  // A device that answers the interface table badly: the section fails and the
  // state handed on still holds the last good entry.
  Run bad = import("wrong-type", {.DeviceQueryInterfaces = true}, &first.out.State);
  ASSERT_TRUE(bad.out.Err.ok());
  EXPECT_EQ(bad.out.Response.Status->DeviceQueryInterfaces, "fail");
  EXPECT_EQ(bad.out.State.Interfaces, first.out.State.Interfaces);
  EXPECT_EQ(bad.out.State.Interfaces->LastChange, 9157);
}

TEST_F(DeviceImportTest, UnknownCommunityFailsTheIdentityRead) {
  const ClientConfig cc =
      clientConfig(sim_->port, "nobody-here", base::Duration(std::chrono::milliseconds(300)), 0);
  auto client = NewClient(cc);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Connect(base::Context::Background()).ok());
  ImportOutcome out =
      collectImport(base::Context::Background(), **client, allFlags(), 0, nullptr, "127.0.0.1", 1161, {});
  ASSERT_FALSE(out.Err.ok());
  EXPECT_TRUE(out.Err.message().starts_with("device_info: ")) << out.Err.message();
  EXPECT_EQ(out.Meta.Status, "ERROR_TIMEOUT");
  EXPECT_EQ(out.Response.Port, 1161);
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::device_import
