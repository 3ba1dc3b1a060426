// taskrun against snmpd: one task file with a device_metrics, a custom_oid and
// an unknown collection, run through the agent's collector registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/responders/responders.h"

namespace snmp_collectors_it {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<nlohmann::ordered_json> lines(const std::string& out) {
  std::vector<nlohmann::ordered_json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(nlohmann::ordered_json::parse(l));
  return v;
}

class TaskrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::FindProgram("snmpd").empty()) GTEST_SKIP() << "snmpd is not installed";
    snmpd_ = test::StartSnmpd(dir_.path(), "tr-community-4", {}, "sysName taskrun-host\n");
    ASSERT_NE(snmpd_.port, 0) << "snmpd did not come up; see " << snmpd_.log;
  }
  test::RunResult run(const nlohmann::json& task, std::vector<std::string> extra = {}) {
    const std::string file = (dir_.path() / "task.json").string();
    std::ofstream(file) << task.dump(2);
    std::vector<std::string> argv{std::string(std::getenv("IA_BINARY_DIR")) + "/tools/taskrun/taskrun"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return test::RunProgram(argv);
  }
  nlohmann::json task() const {
    return {
        {"taskId", "t-1"},
        {"taskName", "try"},
        {"taskType", "trigger"},
        {"timeoutSec", 60},
        {"target", {{"host", "127.0.0.1"}, {"port", snmpd_.port}, {"protocol", "udp"}}},
        {"auth", {{"type", "SNMP"}, {"credentials", {{"version", "2c"}, {"community", "tr-community-4"}}}}},
        {"collectionTaskList",
         {{{"name", "metrics"},
           {"id", "c-dm"},
           {"type", "SNMP"},
           {"params", {{"type", "device_metrics"}, {"typeParams", {{"fetchCpuMem", true}}}}}},
          {{"name", "name"},
           {"id", "c-oid"},
           {"type", "SNMP"},
           {"params",
            {{"type", "custom_oid"}, {"typeParams", {{"oids", {{{"oid", "1.3.6.1.2.1.1.5.0"}}}}}}}}}}}};
  }

  test::TempDir dir_{"taskrun-it"};
  test::Responder snmpd_;
};

TEST_F(TaskrunTest, PrintsOneResultPerCollection) {
  test::RunResult r = run(task(), {"--verbose"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0]["taskId"], "t-1");
  EXPECT_EQ(out[0]["id"], "c-dm");
  EXPECT_EQ(out[0]["status"], "OK");
  EXPECT_TRUE(out[0]["data"].contains("hrStorageDescr"));
  EXPECT_EQ(out[1]["id"], "c-oid");
  EXPECT_EQ(out[1]["data"]["results"][0]["textValue"], "taskrun-host");
  // The traces go to standard error with the community masked.
  EXPECT_THAT(r.err, HasSubstr("SNMP request trace"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("tr-community-4")));
}

TEST_F(TaskrunTest, FailuresAreResultsAndSetTheExitStatus) {
  nlohmann::json t = task();
  t["collectionTaskList"].push_back(
      {{"name", "x"}, {"id", "c-x"}, {"type", "nope"}, {"params", nlohmann::json::object()}});
  t["collectionTaskList"].push_back(
      {{"name", "y"}, {"id", "c-y"}, {"type", "SNMP"}, {"params", {{"type", "custom_oid"}, {"bad", 1}}}});
  test::RunResult r = run(t, {"--runs", "2"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;
  EXPECT_EQ(out[2]["error"]["code"], 590);
  EXPECT_EQ(out[2]["error"]["message"], R"(Unknown collector type: "nope")");
  EXPECT_EQ(out[3]["error"]["code"], 591);
  EXPECT_THAT(out[3]["error"]["message"].get<std::string>(), HasSubstr("snmp: params decode failed: "));
  EXPECT_EQ(out[4]["id"], "c-dm");

  for (const char* bad : {"{", "[]", R"({"taskId":"t"})"}) {
    std::ofstream((dir_.path() / "bad.json").string()) << bad;
    auto res = test::RunProgram({std::string(std::getenv("IA_BINARY_DIR")) + "/tools/taskrun/taskrun",
                                 (dir_.path() / "bad.json").string()});
    EXPECT_EQ(res.exitCode, 2) << bad;
    EXPECT_TRUE(res.out.empty()) << bad;
  }
  EXPECT_EQ(test::RunProgram({std::string(std::getenv("IA_BINARY_DIR")) + "/tools/taskrun/taskrun", "--runs",
                              "0", "x.json"})
                .exitCode,
            2);
}

}  // namespace
}  // namespace snmp_collectors_it
