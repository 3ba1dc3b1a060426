// The "device_metrics" SNMP collection: the device's uptime and, when
// "fetchCpuMem" is set, its CPU, memory and storage tables as its own MIBs
// expose them (ENTITY-MIB descriptions, the Cisco memory-pool and CPU tables,
// HOST-RESOURCES-MIB processors and storage, the Juniper operating table).
// Each column is copied into a map from row key to value; nothing is combined.
//
//   typeParams: {"fetchCpuMem": true}
//   data: {"target", "port", "sampleTimestampMs", "uptimeSeconds"?, <non-empty column maps>..., "snmpMeta"}
//
// Row keys are the row index, except for the Juniper table, whose four-part
// index is hashed (FNV-1a of the last four components, as a signed 32-bit
// number) so that one row's columns share one key. Keeps no state between
// runs. Runs on any side-job worker; the counters are atomic.
#pragma once

#include <string_view>

#include "base/json.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace inventory_agent::collectors::snmp::device_metrics {

struct DeviceMetricsConfig {
  bool FetchCpuMem = false;
  friend auto JsonFields(base::JsonTag<DeviceMetricsConfig>) {
    return base::Fields(base::Field("fetchCpuMem", &DeviceMetricsConfig::FetchCpuMem));
  }
};

// hrStorageType OID (leading dot optional) to its code 1..8; 0 for any other.
int64_t StorageTypeCode(std::string_view oid);

tasks::CollectOutcome Run(const base::Context& ctx, const SnmpCollectParams& params);
CommandStats& Stats();
// Registers the runner as "device_metrics".
void Register();

}  // namespace inventory_agent::collectors::snmp::device_metrics
