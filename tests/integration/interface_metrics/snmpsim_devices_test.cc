// interface_metrics against snmpsim devices written for these tests: the
// device's data file is swapped between two runs (each run reads the file of
// its community) to make counters wrap, the device restart or a counter
// discontinuity; devices with 32-bit counters only, rows present in one
// column only, values of the wrong type, and an agent that stops answering
// halfway. Documents compare byte for byte with hand-written ones (the
// sample time and query times set aside).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "tests/integration/interface_metrics/collect.h"
#include "tests/support/responders/responders.h"

namespace interface_metrics_it {
namespace {

namespace ifm = inventory_agent::collectors::snmp::interface_metrics;

// snmprec tags.
constexpr int kInteger = 2, kOctets = 4, kCounter32 = 65, kGauge32 = 66, kTimeTicks = 67, kCounter64 = 70;

// A device as snmprec lines, kept in OID order as snmpsim needs them.
class Device {
 public:
  // The uptime, in hundredths of a second, is part of each device because the collector compares
  // it between runs to notice a restart.
  explicit Device(uint64_t uptime) {
    put("1.3.6.1.2.1.1.3.0", std::to_string(kTimeTicks), std::to_string(uptime));
  }
  // `tag` is the snmprec tag, or a tag with a variation module ("66:testvar").
  Device& set(uint32_t ifIndex, std::string_view object, const std::string& tag, const std::string& value) {
    // The OID comes from the collector's own column table, so a device follows that table when it
    // changes. An unknown object name fails the test and leaves the device as it was.
    for (const ifm::IfColumn& c : ifm::kIfColumns) {
      if (c.Object == object) {
        put(std::string(c.Oid) + "." + std::to_string(ifIndex), tag, value);
        return *this;
      }
    }
    ADD_FAILURE() << "no column " << object;
    return *this;
  }
  Device& set(uint32_t ifIndex, std::string_view object, int tag, const std::string& value) {
    return set(ifIndex, object, std::to_string(tag), value);
  }
  // Numeric literals land here, a plain 0 included: its conversion to an integer ranks above one
  // to std::string.
  Device& set(uint32_t ifIndex, std::string_view object, int tag, uint64_t value) {
    return set(ifIndex, object, std::to_string(tag), std::to_string(value));
  }
  // The map's order is the file's order, so set() may be called in any order.
  std::string text() const {
    std::string out;
    for (const auto& [key, line] : lines_) out += line + "\n";
    return out;
  }

 private:
  // Splits the OID into numbers so that lines sort by value and not as text: "2.2.1.10.1" sorts
  // before "2.2.1.5.1" as text, but {2,2,1,5,1} comes before {2,2,1,10,1} as numbers. For the last
  // part find gives npos, substr stops at the end of the string, and pos is set to the size to end
  // the loop. Putting the same OID twice keeps the later line.
  void put(const std::string& oid, const std::string& tag, const std::string& value) {
    std::vector<uint64_t> key;
    for (size_t pos = 0; pos < oid.size();) {
      size_t dot = oid.find('.', pos);
      key.push_back(std::stoull(oid.substr(pos, dot - pos)));
      pos = dot == std::string::npos ? oid.size() : dot + 1;
    }
    lines_[key] = oid + "|" + tag + "|" + value;
  }
  std::map<std::vector<uint64_t>, std::string> lines_;
};

class SnmpsimDevices : public ::testing::Test {
 protected:
  // Serves each device under its community; the test skips without snmpsim.
  void serve(const std::map<std::string, Device>& devices, const std::string& variation = "") {
    if (test::FindProgram("snmpsimd").empty()) GTEST_SKIP() << "snmpsimd is not installed";
    std::map<std::string, std::string> files;
    for (const auto& [community, dev] : devices) files[community] = dev.text();
    dir_ = std::make_unique<test::TempDir>("ifm-snmpsim");
    sim_ = test::StartSnmpsim(dir_->path(), files, variation);
    ASSERT_NE(sim_.port, 0) << "snmpsimd did not come up; log " << sim_.log;
  }
  // Call it after the simulator is started, since the port is copied into the Collection here.
  Collection collection(const std::string& community) {
    return Collection("127.0.0.1", sim_.port, community);
  }

  // Members are destroyed in reverse order, so sim_ goes before the directory with its data files.
  std::unique_ptr<test::TempDir> dir_;
  test::Responder sim_;
};

// Failures here are not fatal and an empty string comes back when there is no data, so tests that
// parse the result assert first that it is not empty.
std::string okData(const inventory_agent::tasks::CollectOutcome& out) {
  EXPECT_TRUE(out.Err.ok()) << out.Err.message();
  EXPECT_EQ(out.Response.Status, "OK") << (out.Response.Error ? out.Response.Error->Message : "");
  return out.Response.Data.empty() ? "" : StableData(out.Response.Data);
}

// The snmpMeta of a run of one interface against snmpsim: 34 OIDs, one GET.
std::string meta34() {
  // 34 is the uptime plus 33 columns. Both byte figures come to 40 per OID: 34 * 40 = 1360, as 100
  // OIDs give 4000 in the test with three indices. Columns the device lacks still count as
  // received and bound, because a v2c agent answers them with an exception value.
  return R"("snmpMeta":{"requestCount":1,"responseCount":1,"oidsRequested":34,"oidsReceived":34,)"
         R"("oidsBound":34,"bytesSent":1360,"bytesReceived":1360,"queryTimeMs":0,"status":"OK",)"
         R"("startedAt":"T","completedAt":"T"})";
}

// ifInOctets goes from 4294967000 to 200 while uptime rises, so this is a wrap and not a restart.
// The collector does not work out the 496 octets that passed (296 up to 2^32, then 200); it leaves
// inDelta out and keeps inAbs. Counters that grew keep their deltas, as ifOutOctets does with 1600
// - 1000 = 600.
TEST_F(SnmpsimDevices, ThirtyTwoBitCountersThatWrapBetweenRuns) {
  Device before(1000);
  before.set(1, "ifMtu", kInteger, 1500)
      .set(1, "ifSpeed", kGauge32, 100000000)
      .set(1, "ifAdminStatus", kInteger, 1)
      .set(1, "ifOperStatus", kInteger, 1)
      .set(1, "ifInOctets", kCounter32, 4294967000)
      .set(1, "ifOutOctets", kCounter32, 1000)
      .set(1, "ifInUcastPkts", kCounter32, 10)
      .set(1, "ifInNUcastPkts", kCounter32, 2);
  Device after(7000);
  after.set(1, "ifMtu", kInteger, 1500)
      .set(1, "ifSpeed", kGauge32, 100000000)
      .set(1, "ifAdminStatus", kInteger, 1)
      .set(1, "ifOperStatus", kInteger, 1)
      .set(1, "ifInOctets", kCounter32, 200)
      .set(1, "ifOutOctets", kCounter32, 1600)
      .set(1, "ifInUcastPkts", kCounter32, 15)
      .set(1, "ifInNUcastPkts", kCounter32, 2);
  serve({{"run1", before}, {"run2", after}});

  Collection c = collection("run1");
  // No 64-bit packet counters exist here, so the inbound total is the sum of the two 32-bit ones,
  // 10 + 2 = 12. The non-unicast 2 appears in that total only and not under multicast or
  // broadcast.
  EXPECT_EQ(okData(c.RunIndices({1})),
            R"({"target":"127.0.0.1","port":)" + std::to_string(sim_.port) +
                R"(,"sampleTimestampMs":0,"uptimeCentis":1000,"interfaces":[{"ifIndex":1,"mtu":1500,)"
                R"("speedBps":100000000,"adminStatus":1,"operStatus":1,"connectorPresent":false,)"
                R"("octets":{"inAbs":4294967000,"outAbs":1000},"packets":{"inAbs":12},)"
                R"("unicastPackets":{"inAbs":10},"multicastPackets":{},"broadcastPackets":{},"errors":{},)"
                R"("discards":{},"unknownProtos":{}}],)" +
                meta34() + "}");
  // Switching the community switches the data file, while c keeps its snapshot; to the collector
  // it is the same device some time later.
  c.SetCommunity("run2");
  // The packet total is now 15 + 2 = 17, hence a delta of 5. Counters absent in both runs have no
  // absolute value but a delta of 0, unlike the first run, where their groups are empty.
  EXPECT_EQ(
      okData(c.RunIndices({1})),
      R"({"target":"127.0.0.1","port":)" + std::to_string(sim_.port) +
          R"(,"sampleTimestampMs":0,"uptimeCentis":7000,"interfaces":[{"ifIndex":1,"mtu":1500,)"
          R"("speedBps":100000000,"adminStatus":1,"operStatus":1,"connectorPresent":false,)"
          R"("octets":{"inAbs":200,"outAbs":1600,"outDelta":600},)"
          R"("packets":{"inAbs":17,"inDelta":5,"outDelta":0},)"
          R"("unicastPackets":{"inAbs":15,"inDelta":5,"outDelta":0},)"
          R"("multicastPackets":{"inDelta":0,"outDelta":0},"broadcastPackets":{"inDelta":0,"outDelta":0},)"
          R"("errors":{"inDelta":0,"outDelta":0},"discards":{"inDelta":0,"outDelta":0},)"
          R"("unknownProtos":{"inDelta":0,"outDelta":0}}],)" +
          meta34() + "}");
}

// Two runs over two data files; returns the second run's rows.
struct TwoRuns {
  const char* what;
  Device before, after;
  std::vector<uint32_t> indices;
  // Gets the rows in ascending ifIndex order, whatever the order of indices.
  std::function<void(const nlohmann::json& rows)> check;
};

TEST_F(SnmpsimDevices, SixtyFourBitCountersRestartsAndDiscontinuities) {
  std::vector<TwoRuns> cases;
  // The 32-bit values are what a real device would show beside the 64-bit ones: 10000000000 - 2 *
  // 2^32 = 1410065408, and ifSpeed stuck at its maximum. Both counters give a delta of 500, so it
  // is inAbs that tells which one was used. The speed comes from ifHighSpeed, 10000 * 1000000.
  cases.push_back({"64-bit counters win over the 32-bit ones beside them",
                   Device(100)
                       .set(1, "ifHCInOctets", kCounter64, 10000000000)
                       .set(1, "ifInOctets", kCounter32, 1410065408)
                       .set(1, "ifHighSpeed", kGauge32, 10000)
                       .set(1, "ifSpeed", kGauge32, 4294967295),
                   Device(200)
                       .set(1, "ifHCInOctets", kCounter64, 10000000500)
                       .set(1, "ifInOctets", kCounter32, 1410065908)
                       .set(1, "ifHighSpeed", kGauge32, 10000)
                       .set(1, "ifSpeed", kGauge32, 4294967295),
                   {1},
                   [](const nlohmann::json& rows) {
                     EXPECT_EQ(rows[0]["octets"].dump(),
                               R"({"inAbs":10000000500,"inDelta":500,"outDelta":0})");
                     EXPECT_EQ(rows[0]["speedBps"], 10000000000u);
                   }});
  // The counters rise from 900 to 1000 and from 5 to 7, so they alone would give believable
  // deltas; only the uptime falling from 500000 to 1200 reveals the restart. Packets must then be
  // an empty object, without even the zero deltas of absent counters.
  cases.push_back(
      {"a restarted device (uptime went back) has no deltas at all",
       Device(500000).set(1, "ifHCInOctets", kCounter64, 900).set(2, "ifHCInOctets", kCounter64, 5),
       Device(1200).set(1, "ifHCInOctets", kCounter64, 1000).set(2, "ifHCInOctets", kCounter64, 7),
       {1, 2},
       [](const nlohmann::json& rows) {
         ASSERT_EQ(rows.size(), 2u);
         EXPECT_EQ(rows[0]["octets"].dump(), R"({"inAbs":1000})");
         EXPECT_EQ(rows[1]["octets"].dump(), R"({"inAbs":7})");
         for (const auto& r : rows) EXPECT_EQ(r["packets"].dump(), "{}");
       }});
  // Interface 2's discontinuity time moves from 0 to 150, so its growth of 80 is not reported.
  // Interface 1 lacks that column in both runs, which is no change, and it keeps its delta of 50.
  // The indices are given as 2, 1 but rows[0] is interface 1.
  cases.push_back({"a changed discontinuity time withholds that interface's deltas",
                   Device(100)
                       .set(1, "ifHCInOctets", kCounter64, 100)
                       .set(2, "ifHCInOctets", kCounter64, 100)
                       .set(2, "ifCounterDiscontinuityTime", kTimeTicks, 0),
                   Device(200)
                       .set(1, "ifHCInOctets", kCounter64, 150)
                       .set(2, "ifHCInOctets", kCounter64, 180)
                       .set(2, "ifCounterDiscontinuityTime", kTimeTicks, 150),
                   {2, 1},
                   [](const nlohmann::json& rows) {
                     EXPECT_EQ(rows[0]["octets"].dump(), R"({"inAbs":150,"inDelta":50,"outDelta":0})");
                     EXPECT_EQ(rows[1]["counterDiscontinuityCentis"], 150);
                     EXPECT_EQ(rows[1]["octets"].dump(), R"({"inAbs":180})");
                   }});
  std::map<std::string, Device> devices;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case gets two communities, such as c0a and c0b, so one simulator serves them all.
    // Device has no default constructor, which rules out operator[] on the map.
    devices.emplace("c" + std::to_string(i) + "a", cases[i].before);
    devices.emplace("c" + std::to_string(i) + "b", cases[i].after);
  }
  serve(devices);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Collection c = collection("c" + std::to_string(i) + "a");
    // This run fills the snapshot; if it failed, the second run would lack deltas for the wrong
    // reason.
    ASSERT_FALSE(okData(c.RunIndices(cases[i].indices)).empty());
    c.SetCommunity("c" + std::to_string(i) + "b");
    std::string data = okData(c.RunIndices(cases[i].indices));
    ASSERT_FALSE(data.empty());
    cases[i].check(nlohmann::json::parse(data)["interfaces"]);
  }
}

TEST_F(SnmpsimDevices, RowsInOneColumnOnlyAndValuesOfTheWrongType) {
  Device dev(300);
  // The unusable ifHCInOctets is passed over and the 32-bit counter beside it gives inAbs 50. The
  // speed and admin status sent as text have no fallback, so their keys are missing from the row.
  dev.set(1, "ifHCInOctets", kOctets, "12345")  // a counter sent as text bytes
      .set(1, "ifInOctets", kCounter32, 50)
      .set(1, "ifSpeed", kOctets, "fast")
      .set(1, "ifAdminStatus", kOctets, "up")
      .set(1, "ifConnectorPresent", kInteger, 1)
      .set(7, "ifMtu", kInteger, 9000);  // interface 7 exists in this one column only
  serve({{"odd", dev}});
  // The repeated 7 is still queried: 1 + 3 * 33 = 100 OIDs, where two distinct interfaces would
  // need 67. Duplicates are merged in the rows only, so a change that drops them earlier also
  // changes the expected statistics.
  Collection c = collection("odd");
  // [7, 1, 7]: one row each, in index order; 100 OIDs in GETs of 40, 40 and 20.
  EXPECT_EQ(
      okData(c.RunIndices({7, 1, 7})),
      R"({"target":"127.0.0.1","port":)" + std::to_string(sim_.port) +
          R"(,"sampleTimestampMs":0,"uptimeCentis":300,"interfaces":[)"
          R"({"ifIndex":1,"connectorPresent":true,"octets":{"inAbs":50},"packets":{},"unicastPackets":{},)"
          R"("multicastPackets":{},"broadcastPackets":{},"errors":{},"discards":{},"unknownProtos":{}},)"
          R"({"ifIndex":7,"mtu":9000,"connectorPresent":false,"octets":{},"packets":{},"unicastPackets":{},)"
          R"("multicastPackets":{},"broadcastPackets":{},"errors":{},"discards":{},"unknownProtos":{}}],)"
          R"("snmpMeta":{"requestCount":3,"responseCount":3,"oidsRequested":100,"oidsReceived":100,)"
          R"("oidsBound":100,"bytesSent":4000,"bytesReceived":4000,"queryTimeMs":0,"status":"OK",)"
          R"("startedAt":"T","completedAt":"T"}})");
}

TEST_F(SnmpsimDevices, AnAgentThatStopsAnsweringHalfwayFailsAndKeepsTheOldSnapshot) {
  // The second GET (OIDs 41 to 67 of interfaces 1 and 2) holds ifOutQLen.2,
  // which the device answers only after 1.5 s, past every attempt's 300 ms.
  std::ifstream delay("/usr/share/snmpsim/variation/delay.py");
  if (!delay) GTEST_SKIP() << "snmpsim's delay variation module is not installed";
  std::string module((std::istreambuf_iterator<char>(delay)), {});
  Device slow(100);
  // The delay module answers with the value 3 after waiting 1500 ms. Only this one OID is slow, so
  // the first GET still succeeds and the run breaks off with interface 1 already read.
  slow.set(1, "ifHCInOctets", kCounter64, 10).set(2, "ifOutQLen", "66:testvar", "value=3,wait=1500");
  Device fine(50);
  fine.set(1, "ifHCInOctets", kCounter64, 5);

  if (test::FindProgram("snmpsimd").empty()) GTEST_SKIP() << "snmpsimd is not installed";
  dir_ = std::make_unique<test::TempDir>("ifm-snmpsim");
  sim_ = test::StartSnmpsim(dir_->path(), {{"slow", slow.text()}, {"fine", fine.text()}}, module);
  ASSERT_NE(sim_.port, 0) << "snmpsimd did not come up; log " << sim_.log;

  Collection c = collection("fine");
  ASSERT_FALSE(okData(c.RunIndices({1, 2})).empty());
  // auto makes a copy here, not a reference to the member, so the later comparison would notice a
  // replaced state.
  const auto kept = c.state();
  ASSERT_NE(ifm::SnapshotFrom(kept), nullptr);

  c.SetCommunity("slow");
  auto out = c.RunIndices({1, 2}, R"({"timeoutMs":300})");
  // A failed query is reported in the Response; Err stays clear.
  EXPECT_TRUE(out.Err.ok());
  EXPECT_EQ(out.Response.Status, "FAILED");
  EXPECT_EQ(out.State, nullptr);
  EXPECT_EQ(c.state(), kept);
  ASSERT_TRUE(out.Response.Error.has_value());
  EXPECT_EQ(out.Response.Error->Code, 594);
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(out.Response.Error->Message.rfind("interface_metrics: query: ", 0), 0u)
      << out.Response.Error->Message;
  EXPECT_NE(out.Response.Error->Message.find("timeout"), std::string::npos) << out.Response.Error->Message;
  auto data = nlohmann::ordered_json::parse(out.Response.Data);
  ASSERT_EQ(data.size(), 1u) << "only the statistics, no half-read rows: " << out.Response.Data;
  EXPECT_EQ(data["snmpMeta"]["status"], "ERROR_TIMEOUT");
  // Of the two GETs only the first was answered.
  EXPECT_EQ(data["snmpMeta"]["responseCount"], 1);
  // The prefix "interface_metrics: query: " is 26 characters long; the statistics carry the
  // client's error text without it.
  EXPECT_EQ(data["snmpMeta"]["errorMessage"], out.Response.Error->Message.substr(26));
}

TEST(InterfaceMetricsConfigFailures, RefusedBeforeAnyQuery) {
  // Nothing listens on the port: these fail before a client exists.
  struct Case {
    const char* typeParams;
    const char* message;  // empty: the decoder's own text, without prefix
  } cases[] = {
      {"{}", "snmp: ifIndices is required"},
      {R"({"ifIndices":[]})", "snmp: ifIndices is required"},
      {R"({"ifIndices":"3"})", ""},
      {R"({"ifIndices":[-3]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typeParams);
    Collection coll("127.0.0.1", 9, "public");
    auto out = coll.Run(c.typeParams);
    EXPECT_TRUE(out.Err.ok()) << out.Err.message();
    EXPECT_EQ(out.Response.Status, "FAILED");
    // Unlike a query that timed out, which still returns its snmpMeta, a refused configuration has
    // no data at all.
    EXPECT_TRUE(out.Response.Data.empty()) << "no statistics for a configuration error";
    ASSERT_TRUE(out.Response.Error.has_value());
    EXPECT_EQ(out.Response.Error->Code, 594);
    if (*c.message != '\0') {
      EXPECT_EQ(out.Response.Error->Message, c.message);
    } else {
      EXPECT_FALSE(out.Response.Error->Message.empty());
      EXPECT_NE(out.Response.Error->Message.rfind("interface_metrics", 0), 0u)
          << "decoder text has no prefix";
    }
  }
}

TEST_F(SnmpsimDevices, AStateOfAnotherKindCountsAsNoPreviousSnapshot) {
  serve({{"dev", Device(10).set(1, "ifHCInOctets", kCounter64, 5)}});
  Collection c = collection("dev");
  // A string in the state slot must not be read as a snapshot. The run succeeds like a first one,
  // with inAbs 5 and no delta, and the snapshot it makes then replaces the string.
  c.SetState(std::make_shared<const std::string>("not a snapshot"));
  std::string data = okData(c.RunIndices({1}));
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(nlohmann::json::parse(data)["interfaces"][0]["octets"].dump(), R"({"inAbs":5})");
  EXPECT_NE(ifm::SnapshotFrom(c.state()), nullptr);
}

}  // namespace
}  // namespace interface_metrics_it
