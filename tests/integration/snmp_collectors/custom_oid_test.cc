// custom_oid against real responders: snmpsim serving values of every kind and
// the three exception varbinds, and snmpd over v2c and SNMPv3 authPriv.
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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
namespace co = inventory_agent::collectors::snmp::custom_oid;

// IA_SOURCE_DIR has to be set, because a std::string cannot be built from a null pointer. A file
// that cannot be opened gives an empty string, not an error.
std::string dataFile(const std::string& name) {
  std::ifstream in(std::string(std::getenv("IA_SOURCE_DIR")) + "/tests/integration/snmp_collectors/data/" +
                   name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the typeParams of a custom_oid item from pairs of OID and mode. An empty mode leaves the
// key out, which is how the tests reach the collector's default. The OID is passed on as it
// stands, including spaces around it.
std::string oids(const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [oid, mode] : entries) {
    nlohmann::json e{{"oid", oid}};
    if (!mode.empty()) e["mode"] = mode;
    list.push_back(e);
  }
  return nlohmann::json{{"oids", list}}.dump();
}

class CustomOidSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::FindProgram("snmpsimd").empty()) GTEST_SKIP() << "snmpsimd is not installed";
    sim_ = test::StartSnmpsim(dir_.path(), {{"exc", dataFile("exceptions.snmprec")}});
    ASSERT_NE(sim_.port, 0) << "snmpsimd did not come up; see " << sim_.log;
  }
  // Meaningful only after SetUp has started the responder, since the port comes from it.
  Device dev() const { return {sim_.port, V2c("exc")}; }

  // Declared before sim_, so it is destroyed after it and the directory object outlives the
  // responder that was started in it.
  test::TempDir dir_{"custom-oid-it"};
  test::Responder sim_;
};

// Asks for twelve single values and three walks in one item. The first OID has spaces around it,
// and its result must carry the name without them.
TEST_F(CustomOidSimTest, EveryValueKindAndException) {
  const std::string params = oids({{" 1.3.6.1.2.1.1.1.0 ", ""},
                                   {"1.3.6.1.2.1.2.2.1.6.1", "get"},
                                   {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", ""},
                                   {"1.3.6.1.4.1.99999.1.1.0", ""},
                                   {"1.3.6.1.4.1.99999.1.2.0", ""},
                                   {"1.3.6.1.4.1.99999.1.3.0", ""},
                                   {"1.3.6.1.4.1.99999.1.4.0", ""},
                                   {"1.3.6.1.4.1.99999.1.5.0", ""},
                                   {"1.3.6.1.4.1.99999.1.6.0", ""},
                                   {"1.3.6.1.4.1.99999.1.7.0", ""},
                                   {"1.3.6.1.4.1.99999.1.8.0", ""},
                                   {"1.3.6.1.4.1.99999.1.9.0", ""},
                                   {"1.3.6.1.4.1.99999.1.2", "walk"},
                                   {"1.3.6.1.4.1.99999.2", "walk"},
                                   {"1.3.6.1.4.1.99999.5", "walk"}});
  // With at most 5 OIDs in a request, the twelve values cannot fit in one and need at least three,
  // so the expected list also shows that results from separate requests are joined in
  // configuration order.
  auto out = Collect(dev(), "custom_oid", params, R"({"maxOidsPerPdu":5})");
  ASSERT_EQ(out.Response.Status, "OK") << out.Response.Data;
  Doc d = Split(out.Response.Data);
  // GET results in answer order, then each walk's results in configuration order (the walk of a
  // scalar object gives its instance; the walk past the last object ends quietly). Object
  // identifier values keep the engine's leading dot; an Opaque float is the hex of its text.
  const std::string want = fmt::format(
      R"({{"target":"127.0.0.1","port":{},"sampleTimestampMs":0,"results":[)"
      R"({{"oid":"1.3.6.1.2.1.1.1.0","type":"OctetString","value":"54657374206465766963650a6c696e652074776f",)"
      R"("textValue":"Test device\nline two"}},)"
      R"({{"oid":"1.3.6.1.2.1.2.2.1.6.1","type":"OctetString","value":"001b21aabbcc"}},)"
      R"({{"oid":"1.3.6.1.2.1.4.20.1.1.10.0.0.1","type":"IPAddress","value":"10.0.0.1"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.1.0","type":"TimeTicks","value":"12345"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.2.0","type":"Counter64","value":"18446744073709551615"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.3.0","type":"ObjectIdentifier","value":".1.3.6.1.4.1.99999"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.4.0","type":"Integer","value":"-17"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.5.0","type":"","value":"","error":"NoSuchObject"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.6.0","type":"","value":"","error":"NoSuchInstance"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.7.0","type":"OctetString","value":"48656c6c6f09576f726c640d0a",)"
      R"("textValue":"Hello\tWorld\r\n"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.8.0","type":"OctetString","value":"c3a9c3a87f"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.9.0","type":"Opaque","value":"313233"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.1.2.0","type":"Counter64","value":"18446744073709551615"}},)"
      R"({{"oid":"1.3.6.1.4.1.99999.2.1.0","type":"Counter32","value":"7"}}]}})",
      sim_.port);
  // Compared as text, so key order, result order and the absence of textValue on binary strings
  // are all checked. The list has 14 results: twelve values and one from each of the first two
  // walks.
  EXPECT_EQ(d.body, want);
  ExpectMetaShape(d.meta, false);
  // Twelve is the count of single values alone. The check is a lower bound because the walks may
  // add to it.
  EXPECT_EQ(d.meta["oidsRequested"].get<int>() >= 12, true);
}

TEST_F(CustomOidSimTest, MissingObjectsAndEmptyWalks) {
  // The second OID names an object's parent and not an instance. Which of the two exceptions comes
  // back is up to the agent, so either is accepted, but the item as a whole must still be OK.
  auto missing =
      Collect(dev(), "custom_oid", oids({{"1.3.6.1.4.1.99999.3.0", ""}, {"1.3.6.1.4.1.99999.1", ""}}));
  ASSERT_EQ(missing.Response.Status, "OK") << missing.Response.Data;
  auto results = nlohmann::json::parse(missing.Response.Data)["results"];
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r["type"], "");
    EXPECT_EQ(r["value"], "");
    EXPECT_TRUE(r["error"] == "NoSuchObject" || r["error"] == "NoSuchInstance") << r.dump();
  }

  // The second walk starts at an instance, which has nothing below it. It must not fall back to
  // the value of that instance, unlike a walk from the scalar object one level up, which does
  // deliver it.
  auto nothing = Collect(dev(), "custom_oid",
                         oids({{"1.3.6.1.4.1.99999.5", "walk"}, {"1.3.6.1.4.1.99999.1.1.0", "walk"}}));
  ASSERT_EQ(nothing.Response.Status, "OK");
  // With no results at all the document carries null here, not an empty array, and the status is
  // still OK.
  EXPECT_EQ(
      Split(nothing.Response.Data).body,
      fmt::format(R"({{"target":"127.0.0.1","port":{},"sampleTimestampMs":0,"results":null}})", sim_.port));
}

TEST(CustomOidTest, ConfigurationRefusals) {
  struct Case {
    const char* typeParams;
    const char* error;
  };
  // Entries are counted from zero in the messages, so the blank OID in second place is reported as
  // entry[1]. Modes are case-sensitive: "WALK" and "Get" are both refused.
  const Case cases[] = {
      {"", "custom_oid: config validation: snmp: custom_oid requires at least one OID entry"},
      {R"({"oids":[]})", "custom_oid: config validation: snmp: custom_oid requires at least one OID entry"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"},{"oid":" "}]})",
       "custom_oid: config validation: snmp: custom_oid entry[1].oid is required"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0","mode":"WALK"}]})",
       R"(custom_oid: config validation: snmp: custom_oid entry[0].mode "WALK" is not supported (use "get" or "walk"))"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"},{"oid":"1.3","mode":"Get"}]})",
       R"(custom_oid: config validation: snmp: custom_oid entry[1].mode "Get" is not supported (use "get" or "walk"))"},
  };
  // Read before the first refusal and compared after the last, so a single request made by any
  // case in between would show. This is also why no responder is needed and port 1 will do.
  const uint64_t requests = co::Stats().Requests.load();
  for (const Case& c : cases) {
    auto out = Collect({1, V2c("public")}, "custom_oid", c.typeParams);
    ASSERT_EQ(out.Response.Status, "FAILED") << c.typeParams;
    // The code and the full message are compared together, so rewording a refusal means changing
    // the table above.
    EXPECT_EQ(*out.Response.Error, (inventory_agent::tasks::ErrorResponse{594, c.error})) << c.typeParams;
    EXPECT_TRUE(out.Response.Data.empty());
  }
  auto decode = Collect({1, V2c("public")}, "custom_oid", R"({"oids":{"oid":1}})");
  // Only the prefix is fixed, as the rest describes the particular decoding error.
  EXPECT_THAT(decode.Response.Error->Message, StartsWith("custom_oid: params decode: "));
  EXPECT_EQ(co::Stats().Requests.load(), requests);  // refused before the run starts
  // Checks the conversion directly for a type number without a name of its own: it is shown in
  // decimal as Asn1BER(9), and the leading dot of the name is removed. Both sides are parsed
  // again, so key order plays no part here.
  EXPECT_EQ(
      nlohmann::json::parse(nlohmann::json(co::ResultOf({.Value = {}, .Name = ".1.2", .Type = 0x09})).dump()),
      nlohmann::json::parse(R"j({"oid":"1.2","type":"Asn1BER(9)","value":""})j"));
}

// The port has no responder, so the request can only run out of time. The short timeout and single
// retry keep the test quick.
TEST(CustomOidTest, SilentTargetFailsTheGetWithStatistics) {
  auto out = Collect({test::FreeUdpPort(), V2c("public")}, "custom_oid", oids({{"1.3.6.1.2.1.1.5.0", ""}}),
                     R"({"timeoutMs":100,"retries":1})");
  ASSERT_EQ(out.Response.Status, "FAILED");
  EXPECT_THAT(out.Response.Error->Message, StartsWith("custom_oid: query: get: "));
  // A failed run still returns data: the statistics are there, with the error message among them.
  auto meta = nlohmann::ordered_json::parse(out.Response.Data)["snmpMeta"];
  ExpectMetaShape(meta, true);
  EXPECT_EQ(meta["status"], "ERROR_TIMEOUT");
}

// Runs a real agent that knows one community and one SNMPv3 user, so the same device can be read
// over both versions. The fixed sysName gives the test a value it can predict.
class CustomOidSnmpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::FindProgram("snmpd").empty()) GTEST_SKIP() << "snmpd is not installed";
    snmpd_ = test::StartSnmpd(dir_.path(), "co-community-3",
                              {{"couser", "couser SHA-256 co-auth-pass-1 AES co-priv-pass-1"}},
                              "sysName custom-oid-host\n");
    ASSERT_NE(snmpd_.port, 0) << "snmpd did not come up; see " << snmpd_.log;
  }
  test::TempDir dir_{"custom-oid-snmpd"};
  test::Responder snmpd_;
};

// The interfaces the kernel shows in this network namespace, as ifDescr names them.
size_t interfaceCount() {
  size_t n = 0;
  // Entries here are normally links to device directories. The type test leaves out plain files
  // that can stand beside them, such as bonding_masters, which are not interfaces.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
    n += e.is_directory() || e.is_symlink();
  return n;
}

TEST_F(CustomOidSnmpdTest, SysNameThenInterfaceDescriptionsOverV2cAndV3) {
  // Has to exist before the first collection, so that log output from both runs is captured for
  // the search at the end.
  test::LogCapture capture;
  const std::string params = oids({{"1.3.6.1.2.1.1.5.0", ""}, {"1.3.6.1.2.1.2.2.1.2", "walk"}});
  // Both versions must give the same results, so the checks in the loop do not depend on the
  // credentials.
  for (const std::string& creds :
       {V2c("co-community-3"), V3AuthPriv("couser", "co-auth-pass-1", "co-priv-pass-1")}) {
    auto out = Collect({snmpd_.port, creds}, "custom_oid", params);
    ASSERT_EQ(out.Response.Status, "OK") << out.Response.Data;
    auto results = nlohmann::ordered_json::parse(out.Response.Data)["results"];
    // Stops the test before results[0] is read from a list that is too short. At least one
    // interface is expected besides the name.
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results[0].dump(),
              R"({"oid":"1.3.6.1.2.1.1.5.0","type":"OctetString","value":"637573746f6d2d6f69642d686f7374",)"
              R"("textValue":"custom-oid-host"})");
    // One is taken off for sysName, which comes first because single values precede walks.
    EXPECT_EQ(results.size() - 1, interfaceCount());
    bool sawLoopback = false;
    for (size_t i = 1; i < results.size(); ++i) {
      EXPECT_THAT(results[i]["oid"].get<std::string>(), StartsWith("1.3.6.1.2.1.2.2.1.2."));
      // The other interface names depend on the host, so only the loopback is looked for by name.
      sawLoopback = sawLoopback || results[i]["textValue"] == "lo";
    }
    EXPECT_TRUE(sawLoopback);
  }
  EXPECT_THAT(capture.FindSecrets({"co-community-3", "co-auth-pass-1", "co-priv-pass-1"}), IsEmpty());
}

}  // namespace
}  // namespace snmp_collectors_it
