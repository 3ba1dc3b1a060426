// The "custom_oid" SNMP collection: fetches the OIDs the backend lists, single
// objects by GET and subtrees by walk, and reports every variable as it came:
// OID, SNMP type name, value as text (octet strings in hex), a readable text
// form where the bytes are printable UTF-8, or the exception it was.
//
//   typeParams: {"oids": [{"oid": "1.3.6.1.2.1.1.5.0"}, {"oid": "1.3.6.1.2.1.2.2.1.2", "mode": "walk"}]}
//   data: {"target", "port", "sampleTimestampMs", "results": [{"oid", "type", "value", "textValue"?,
//   "error"?}]
//          or null, "snmpMeta"}
//
// Keeps no state between runs. Runs on any side-job worker; the counters are atomic.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace inventory_agent::collectors::snmp::custom_oid {

struct OidEntry {
  std::string Oid{};
  std::string Mode{};  // "get" (default when empty) or "walk", exactly
  friend auto JsonFields(base::JsonTag<OidEntry>) {
    return base::Fields(base::Field("oid", &OidEntry::Oid), base::Field("mode", &OidEntry::Mode));
  }
};

struct CustomOidConfig {
  std::vector<OidEntry> Oids{};
  friend auto JsonFields(base::JsonTag<CustomOidConfig>) {
    return base::Fields(base::Field("oids", &CustomOidConfig::Oids));
  }
};

// Fills empty modes with "get" and checks the entries; the first failure wins.
base::Error NormalizeConfig(CustomOidConfig* cfg);

// One varbind as a result object, keys in report order.
nlohmann::ordered_json ResultOf(const Varbind& vb);

tasks::CollectOutcome Run(const base::Context& ctx, const SnmpCollectParams& params);
CommandStats& Stats();
// Registers the runner as "custom_oid".
void Register();

}  // namespace inventory_agent::collectors::snmp::custom_oid
