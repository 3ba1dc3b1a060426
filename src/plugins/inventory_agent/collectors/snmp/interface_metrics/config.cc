/*
 * Decodes the interface list and checks it in two separate steps, so a config that decoded without
 * error may still be refused by ValidateConfig.
 */
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace inventory_agent::collectors::snmp::interface_metrics {

base::Result<InterfaceMetricsConfig> DecodeConfig(const base::RawJson& typeParams) {
  InterfaceMetricsConfig cfg;
  // Missing parameters are no error here; ValidateConfig refuses the resulting empty list.
  if (typeParams.empty()) return cfg;
  if (auto err = base::DecodeJson(typeParams.text(), cfg, base::UnknownKeys::kIgnore); !err.ok()) return err;
  return cfg;
}

base::Error ValidateConfig(const InterfaceMetricsConfig* cfg) {
  if (cfg == nullptr) return base::Error::New("snmp: interface metrics config is required");
  if (cfg->IfIndices.empty()) return base::Error::New("snmp: ifIndices is required");
  return {};
}

}  // namespace inventory_agent::collectors::snmp::interface_metrics
