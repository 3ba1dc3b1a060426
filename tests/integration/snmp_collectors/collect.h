// What the SNMP collection tests share: running one collection item through
// the real "SNMP" collector (as a task job would), and reading its result
// document with the parts that change between runs (the sample time and the
// query statistics) set apart, so the rest can be compared byte for byte.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace snmp_collectors_it {

// Registers the runners under test once per process.
void RegisterRunners();

struct Device {
  uint16_t port = 0;
  std::string credentials;  // the task's auth.credentials JSON
};

// {"community": community}.
std::string V2c(const std::string& community);
// SNMPv3 authPriv with SHA-256 and AES-128.
std::string V3AuthPriv(const std::string& user, const std::string& authPass, const std::string& privPass);

// Runs one collection of `type` with `typeParams` (raw JSON, may be empty) and
// `generalParams` (raw JSON, may be empty) against 127.0.0.1.
inventory_agent::tasks::CollectOutcome Collect(const Device& dev, const std::string& type,
                                               const std::string& typeParams,
                                               const std::string& generalParams = "");

struct Doc {
  std::string body;  // the document with sampleTimestampMs 0 and without snmpMeta
  int64_t sampleTimestampMs = 0;
  nlohmann::ordered_json meta;  // snmpMeta
};
// Splits a result's data; fails the current test when it is not a JSON object.
Doc Split(const std::string& data);

// The keys of snmpMeta in the order the backend reads them.
inline const char* const kMetaKeys[] = {"requestCount", "responseCount", "oidsRequested", "oidsReceived",
                                        "oidsBound",    "bytesSent",     "bytesReceived", "queryTimeMs",
                                        "status",       "startedAt",     "completedAt"};
// Checks the statistics' key order (with "errorMessage" before "startedAt"
// when `withError`) and returns them.
void ExpectMetaShape(const nlohmann::ordered_json& meta, bool withError);

}  // namespace snmp_collectors_it
