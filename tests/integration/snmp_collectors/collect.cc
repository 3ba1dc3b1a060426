/*
 * Runs one collection through the SNMP collector and takes its result document apart for
 * comparison. Collect joins the device's credentials, made by V2c or V3AuthPriv, with parameters
 * built as JSON text, and a test passes the returned data to Split. Split leaves a body that is
 * stable between runs, while the statistics it sets apart go to ExpectMetaShape.
 */
#include "collect.h"

#include <gtest/gtest.h>

#include <mutex>

#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"

namespace snmp_collectors_it {
namespace tasks = inventory_agent::tasks;
namespace snmp = inventory_agent::collectors::snmp;

void RegisterRunners() {
  static std::once_flag once;
  std::call_once(once, [] {
    snmp::custom_oid::Register();
    snmp::device_metrics::Register();
  });
}

std::string V2c(const std::string& community) { return nlohmann::json{{"community", community}}.dump(); }

std::string V3AuthPriv(const std::string& user, const std::string& authPass, const std::string& privPass) {
  return nlohmann::json{{"version", "3"},
                        {"v3",
                         {{"securityLevel", "authPriv"},
                          {"securityName", user},
                          {"authProtocol", "SHA256"},
                          {"authPass", authPass},
                          {"privProtocol", "AES128"},
                          {"privPass", privPass}}}}
      .dump();
}

tasks::CollectOutcome Collect(const Device& dev, const std::string& type, const std::string& typeParams,
                              const std::string& generalParams) {
  RegisterRunners();
  // The parameters are pasted in as raw text and not parsed here, so malformed or mistyped JSON
  // reaches the collector unchanged. An empty string leaves its key out entirely.
  std::string params = R"({"type":")" + type + "\"";
  if (!typeParams.empty()) params += R"(,"typeParams":)" + typeParams;
  if (!generalParams.empty()) params += R"(,"generalParams":)" + generalParams;
  params += "}";
  tasks::CollectionItem ci{"it", "ci-" + type, "SNMP", base::RawJson(params)};
  tasks::Target target{"127.0.0.1", dev.port, "udp"};
  tasks::Auth auth{"SNMP", base::RawJson(dev.credentials)};
  core::Logger& log = core::GetOrCreateLogger("snmp-collectors-it", core::Level::kDebug);
  tasks::CollectFactoryParams p{ci, target, auth, log, nullptr, base::RealTimeSource()};
  auto collector = snmp::NewSnmpCollector(p);
  if (!collector.ok()) {
    // The test is marked as failed, and the caller gets a default outcome to go on with.
    ADD_FAILURE() << collector.error().message();
    return {};
  }
  return (*collector)->Collect(base::Context::Background());
}

Doc Split(const std::string& data) {
  Doc d;
  // The ordered type keeps keys in document order, so a change in key order shows in the body.
  auto j = nlohmann::ordered_json::parse(data, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << data;
    return d;
  }
  if (j.contains("sampleTimestampMs")) {
    d.sampleTimestampMs = j["sampleTimestampMs"].get<int64_t>();
    // Set to zero and not erased, so the body still proves that the key is there and where it
    // stands.
    j["sampleTimestampMs"] = 0;
  }
  if (j.contains("snmpMeta")) {
    d.meta = j["snmpMeta"];
    j.erase("snmpMeta");
  }
  d.body = j.dump();
  return d;
}

void ExpectMetaShape(const nlohmann::ordered_json& meta, bool withError) {
  std::vector<std::string> want(std::begin(kMetaKeys), std::end(kMetaKeys));
  // Index 9 is startedAt in kMetaKeys, so the message lands between status and startedAt.
  if (withError) want.insert(want.begin() + 9, "errorMessage");
  std::vector<std::string> got;
  for (const auto& [k, v] : meta.items()) got.push_back(k);
  EXPECT_EQ(got, want);
}

}  // namespace snmp_collectors_it
