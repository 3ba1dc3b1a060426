// The parameters of one interface_metrics run in these tests: SNMPv2c with
// community "public" to `host`, the default limits, and `indices` as the
// configured interfaces.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace inventory_agent::collectors::snmp::interface_metrics {

inline SnmpCollectParams RunParams(const std::string& host, const std::vector<uint32_t>& indices) {
  SnmpCollectParams p;
  p.Ci.Id = "ci-1";
  p.Target.Host = host;
  p.Auth.Version = "2c";
  p.Auth.Community = "public";
  p.Params.ApplyDefaultsIfUnset();
  p.CollectionParams = base::RawJson(R"({"ifIndices":)" + nlohmann::json(indices).dump() + "}");
  return p;
}

}  // namespace inventory_agent::collectors::snmp::interface_metrics
