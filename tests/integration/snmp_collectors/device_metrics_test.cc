// device_metrics against real responders: snmpsim serving a recorded Cisco
// switch and a Juniper router written for the test, and snmpd over v2c and
// SNMPv3 authPriv. Documents are compared byte for byte (the sample time and
// the statistics apart).
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collect.h"
#include "tests/support/log_capture.h"
#include "tests/support/responders/responders.h"

namespace snmp_collectors_it {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace dm = inventory_agent::collectors::snmp::device_metrics;

std::string dataFile(const std::string& name) {
  std::ifstream in(std::string(std::getenv("IA_SOURCE_DIR")) + "/tests/integration/snmp_collectors/data/" +
                   name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kCiscoDoc =
    R"({{"target":"127.0.0.1","port":{},"sampleTimestampMs":0,"uptimeSeconds":6972022,)"
    R"("ciscoMemoryPoolName":{{"1":"Processor","16":"Driver text","2":"I/O"}},)"
    R"("ciscoMemoryPoolUsed":{{"1":34973844,"16":40,"2":8710324}},)"
    R"("ciscoMemoryPoolFree":{{"1":33184936,"16":1048536,"2":3872588}},)"
    R"("cpmCpuTotalPhysicalIndex":{{"1":0}},"cpmCpuTotal1MinRev":{{"1":53}},)"
    R"("entPhysicalDescr":{{"1":"Catalyst 37xx Switch Stack","3001":"WS-C3750-48P",)"
    R"("3002":"Switch 3 - WS-C3750-48P - Fixed Module 0","3003":"Switch 3 - WS-C3750-48P - Power Supply 0",)"
    R"("3004":"Switch 3 - WS-C3750-48P - Fan 0","3005":"StackPort3"}}}})";

// Row keys of the Juniper operating table: FNV-1a of contents.L1.L2.L3 as signed 32-bit numbers
// (7.1.0.0 -1612512653, 9.1.0.0 -1418323715, 9.2.0.0 2130872622). Row 2 of hrProcessorLoad holds
// text and is left out; the enterprise storage type has code 0.
constexpr const char* kJuniperDoc =
    R"({{"target":"127.0.0.1","port":{},"sampleTimestampMs":0,"uptimeSeconds":123,)"
    R"("hrProcessorLoad":{{"1":37}},"hrStorageType":{{"1":4,"2":0}},)"
    R"("hrStorageDescr":{{"1":"/var","2":"jnx-shm"}},"hrStorageAllocationUnits":{{"1":4096,"2":1024}},)"
    R"("hrStorageSize":{{"1":2539520,"2":65536}},"hrStorageUsed":{{"1":118272,"2":0}},)"
    R"("jnxOperatingDescr":{{"-1418323715":"Routing Engine 0","-1612512653":"FPC: MPC7E 3D @ 0/*/*",)"
    R"("2130872622":"Routing Engine 1"}},"jnxOperatingCpu":{{"-1418323715":5,"-1612512653":12}},)"
    R"("jnxOperatingBuffer":{{"-1418323715":31,"-1612512653":40}},)"
    R"("jnxOperatingMemory":{{"-1418323715":-4096,"-1612512653":2048}}}})";

class DeviceMetricsSimTest : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& files, const std::string& module = "") {
    if (test::FindProgram("snmpsimd").empty()) GTEST_SKIP() << "snmpsimd is not installed";
    sim_ = test::StartSnmpsim(dir_.path(), files, module);
    ASSERT_NE(sim_.port, 0) << "snmpsimd did not come up; see " << sim_.log;
  }
  Device dev(const std::string& community) const { return {sim_.port, V2c(community)}; }

  test::TempDir dir_{"device-metrics-it"};
  test::Responder sim_;
};

TEST_F(DeviceMetricsSimTest, RecordedCiscoSwitchAndJuniperRouter) {
  start({{"cisco", dataFile("cisco_16_switch_subset.snmprec")},
         {"juniper", dataFile("juniper_operating.snmprec")}});
  const uint64_t before = dm::Stats().Success.load();
  test::LogCapture capture;

  auto cisco = Collect(dev("cisco"), "device_metrics", R"({"fetchCpuMem":true})");
  ASSERT_EQ(cisco.Response.Status, "OK") << cisco.Response.Data;
  Doc d = Split(cisco.Response.Data);
  EXPECT_EQ(d.body, fmt::format(kCiscoDoc, sim_.port));
  ExpectMetaShape(d.meta, false);
  EXPECT_EQ(d.meta["status"], "OK");
  EXPECT_GT(d.sampleTimestampMs, 1700000000000);

  auto juniper = Collect(dev("juniper"), "device_metrics", R"({"fetchCpuMem":true,"other":1})");
  ASSERT_EQ(juniper.Response.Status, "OK") << juniper.Response.Data;
  EXPECT_EQ(Split(juniper.Response.Data).body, fmt::format(kJuniperDoc, sim_.port));
  EXPECT_EQ(dm::Stats().Success.load(), before + 2);
  // The value that is not a number is named in a warning, not reported as a load of 0.
  auto warn = capture.LinesContaining("values that are not numbers left out");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr(R"("first_oid":"1.3.6.1.2.1.25.3.3.1.2.2")"));
  EXPECT_THAT(warn[0], HasSubstr(R"("column":"hrProcessorLoad")"));
}

TEST_F(DeviceMetricsSimTest, UptimeOnlyWithOneGet) {
  start({{"juniper", dataFile("juniper_operating.snmprec")}, {"exc", dataFile("exceptions.snmprec")}});
  for (const char* params : {"", R"({"fetchCpuMem":false})", "null"}) {
    auto out = Collect(dev("juniper"), "device_metrics", params);
    ASSERT_EQ(out.Response.Status, "OK") << params;
    Doc d = Split(out.Response.Data);
    EXPECT_EQ(d.body,
              fmt::format(R"({{"target":"127.0.0.1","port":{},"sampleTimestampMs":0,"uptimeSeconds":123}})",
                          sim_.port));
    EXPECT_EQ(d.meta["requestCount"], 1);
  }
  // No sysUpTime: the exception converts to 0 and the key is left out.
  auto none = Collect(dev("exc"), "device_metrics", R"({"fetchCpuMem":true})");
  ASSERT_EQ(none.Response.Status, "OK");
  EXPECT_EQ(Split(none.Response.Data).body,
            fmt::format(R"({{"target":"127.0.0.1","port":{},"sampleTimestampMs":0}})", sim_.port));
}

TEST_F(DeviceMetricsSimTest, TooBigAnswersShrinkTheRequestsNotTheResult) {
  start({{"juniper", test::WithVariation(dataFile("juniper_operating.snmprec"), "1.3.6.1.2.1.25.")}},
        test::TooBigVariationModule(8));
  auto out = Collect(dev("juniper"), "device_metrics", R"({"fetchCpuMem":true})");
  ASSERT_EQ(out.Response.Status, "OK") << out.Response.Data;
  EXPECT_EQ(Split(out.Response.Data).body, fmt::format(kJuniperDoc, sim_.port));
}

TEST_F(DeviceMetricsSimTest, AgentThatStopsAnsweringHalfwayFails) {
  start({{"cisco", test::WithVariation(dataFile("cisco_16_switch_subset.snmprec"), "1.3.6.1.4.1.9.9.109.")}},
        test::StallVariationModule());
  const uint64_t failedBefore = dm::Stats().Failed.load();
  auto out =
      Collect(dev("cisco"), "device_metrics", R"({"fetchCpuMem":true})", R"({"timeoutMs":200,"retries":1})");
  EXPECT_TRUE(out.Err.ok());
  ASSERT_EQ(out.Response.Status, "FAILED");
  ASSERT_TRUE(out.Response.Error.has_value());
  EXPECT_EQ(out.Response.Error->Code, 594);
  EXPECT_THAT(out.Response.Error->Message, StartsWith("device_metrics: query: cpu_mem_tables: "));
  EXPECT_THAT(out.Response.Error->Message, HasSubstr("timeout"));
  // Only the statistics: the tables read before the agent stopped are not reported.
  auto data = nlohmann::ordered_json::parse(out.Response.Data);
  ASSERT_EQ(data.size(), 1u);
  ExpectMetaShape(data["snmpMeta"], true);
  EXPECT_EQ(data["snmpMeta"]["status"], "ERROR_TIMEOUT");
  EXPECT_GE(data["snmpMeta"]["requestCount"].get<int>(), 2);  // the uptime and the first tables answered
  EXPECT_EQ(dm::Stats().Failed.load(), failedBefore + 1);
}

TEST(DeviceMetricsTest, SilentTargetFailsAtUptime) {
  auto out = Collect({test::FreeUdpPort(), V2c("public")}, "device_metrics", R"({"fetchCpuMem":true})",
                     R"({"timeoutMs":100,"retries":1})");
  ASSERT_EQ(out.Response.Status, "FAILED");
  EXPECT_THAT(out.Response.Error->Message, StartsWith("device_metrics: query: sysuptime: "));
  EXPECT_EQ(nlohmann::json::parse(out.Response.Data)["snmpMeta"]["status"], "ERROR_TIMEOUT");
}

TEST(DeviceMetricsTest, BadTypeParams) {
  auto out = Collect({1, V2c("public")}, "device_metrics", R"({"fetchCpuMem":"yes"})");
  ASSERT_EQ(out.Response.Status, "FAILED");
  EXPECT_EQ(out.Response.Error->Code, 594);
  EXPECT_THAT(out.Response.Error->Message, StartsWith("device_metrics: params decode: "));
  EXPECT_TRUE(out.Response.Data.empty());
}

TEST(DeviceMetricsTest, StorageTypeCodes) {
  const std::pair<const char*, int64_t> cases[] = {{".1.3.6.1.2.1.25.2.1.4", 4},
                                                   {"1.3.6.1.2.1.25.2.1.1", 1},
                                                   {"1.3.6.1.2.1.25.2.1.8", 8},
                                                   {"1.3.6.1.2.1.25.2.1.9", 0},
                                                   {"1.3.6.1.2.1.25.2.1.10", 0},
                                                   {"1.3.6.1.4.1.2636.1.1", 0},
                                                   {"", 0},
                                                   {"1.3.6.1.2.1.25.2.1.", 0}};
  for (const auto& [oid, code] : cases) EXPECT_EQ(dm::StorageTypeCode(oid), code) << oid;
}

class DeviceMetricsSnmpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::FindProgram("snmpd").empty()) GTEST_SKIP() << "snmpd is not installed";
    snmpd_ = test::StartSnmpd(dir_.path(), "dm-community-7",
                              {{"dmuser", "dmuser SHA-256 dm-auth-pass-1 AES dm-priv-pass-1"}});
    ASSERT_NE(snmpd_.port, 0) << "snmpd did not come up; see " << snmpd_.log;
  }
  test::TempDir dir_{"device-metrics-snmpd"};
  test::Responder snmpd_;
};

TEST_F(DeviceMetricsSnmpdTest, HostResourcesOverV2cAndV3AuthPriv) {
  test::LogCapture capture;
  auto v2 = Collect({snmpd_.port, V2c("dm-community-7")}, "device_metrics", "");
  ASSERT_EQ(v2.Response.Status, "OK") << v2.Response.Data;
  auto doc = nlohmann::ordered_json::parse(v2.Response.Data);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    if (k != "uptimeSeconds") keys.push_back(k);  // a freshly started agent may be up less than a second
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "port", "sampleTimestampMs", "snmpMeta"}));
  EXPECT_EQ(doc["snmpMeta"]["requestCount"], 1);

  auto v3 = Collect({snmpd_.port, V3AuthPriv("dmuser", "dm-auth-pass-1", "dm-priv-pass-1")}, "device_metrics",
                    R"({"fetchCpuMem":true})");
  ASSERT_EQ(v3.Response.Status, "OK") << v3.Response.Data;
  doc = nlohmann::ordered_json::parse(v3.Response.Data);
  for (const char* absent :
       {"ciscoMemoryPoolName", "cpmCpuTotal1MinRev", "jnxOperatingDescr", "entPhysicalDescr"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  ASSERT_TRUE(doc.contains("hrStorageDescr"));
  std::string ramRow;
  for (const auto& [row, descr] : doc["hrStorageDescr"].items()) {
    if (descr == "Physical memory") ramRow = row;
  }
  ASSERT_FALSE(ramRow.empty()) << doc["hrStorageDescr"].dump();
  EXPECT_EQ(doc["hrStorageType"][ramRow], 2);  // hrStorageRam
  EXPECT_GT(doc["hrStorageSize"][ramRow].get<int64_t>(), 0);
  EXPECT_EQ(doc["hrStorageDescr"].size(), doc["hrStorageSize"].size());
  EXPECT_THAT(capture.FindSecrets({"dm-community-7", "dm-auth-pass-1", "dm-priv-pass-1"}), IsEmpty());

  auto wrongPass = Collect({snmpd_.port, V3AuthPriv("dmuser", "not-the-pass-1", "dm-priv-pass-1")},
                           "device_metrics", "", R"({"timeoutMs":300,"retries":1})");
  ASSERT_EQ(wrongPass.Response.Status, "FAILED");
  EXPECT_THAT(wrongPass.Response.Error->Message, StartsWith("device_metrics: query: sysuptime: "));
  EXPECT_THAT(wrongPass.Response.Error->Message, HasSubstr("authentication"));
  EXPECT_EQ(nlohmann::json::parse(wrongPass.Response.Data)["snmpMeta"]["status"], "ERROR_CREDS");
}

}  // namespace
}  // namespace snmp_collectors_it
