/*
 * Turns the discovery parameters from JSON text into a config, fills in what was left unset,
 * checks it, and renders the finished answer back to JSON. The three config steps depend on their
 * order: Validate rejects an empty scan mode or credential strategy, so ApplyDefaultsIfUnset has
 * to run between decoding and validation.
 */
#include "plugins/inventory_agent/collectors/snmp/discovery/config.h"

#include <algorithm>

#include "base/quote.h"

namespace inventory_agent::collectors::snmp::discovery {

base::Result<DeviceDiscoveryConfig> DecodeDiscoveryConfig(std::string_view text) {
  DeviceDiscoveryConfig cfg;
  if (text.empty()) return cfg;
  if (base::Error err = base::DecodeJson(text, cfg); !err.ok()) return err;
  return cfg;
}

// Zero or empty counts as unset. Negative numbers pass through unchanged, std::min included, so
// that Validate can still reject them. A target cap of 1000000 comes out as 262144 (1 << 18).
void DeviceDiscoveryConfig::ApplyDefaultsIfUnset() {
  if (ScanMode.empty()) ScanMode = kScanSnmpPing;
  if (CredentialScan.empty()) CredentialScan = kCredentialFirstHit;
  if (MaxNextHopsPerDevice == 0) MaxNextHopsPerDevice = kDefaultMaxNextHopsPerDevice;
  if (MaxDiscoveredTargets == 0) MaxDiscoveredTargets = kDefaultMaxDiscoveredTargets;
  MaxDiscoveredTargets = std::min(MaxDiscoveredTargets, kMaxDiscoveredTargetsCeiling);
}

// Reports the first violation found and stops. Zero passes for the four numeric limits, so this
// alone does not show that defaults were applied.
base::Error DeviceDiscoveryConfig::Validate() const {
  if (MaxHops < 0) return base::Errorf("snmp: maxHops must be >= 0");
  if (DiscoveryTimeoutMs < 0) return base::Errorf("snmp: discoveryTimeoutMs must be >= 0");
  if (MaxNextHopsPerDevice < 0) return base::Errorf("snmp: maxNextHopsPerDevice must be >= 0");
  if (MaxDiscoveredTargets < 0) return base::Errorf("snmp: maxDiscoveredTargets must be >= 0");
  if (ScanMode != kScanSnmpPing && ScanMode != kScanExhaustive) {
    return base::Errorf("snmp: unsupported scanMode {}", base::Quote(ScanMode));
  }
  if (CredentialScan != kCredentialFirstHit && CredentialScan != kCredentialAll) {
    return base::Errorf("snmp: unsupported credentialScan {}", base::Quote(CredentialScan));
  }
  for (const DeviceDiscoveryCredential& c : Credentials) {
    if (base::Error err = c.Auth.Validate(); !err.ok()) return err;
  }
  return base::Error();
}

// Empty lists and empty optional texts get no key at all, so a reader must take a missing key as
// empty; the timestamp and snmpMeta are written even for a run that found nothing.
nlohmann::ordered_json DiscoveryResponseJson(const DeviceDiscoveryResponse& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sampleTimestampMs"] = r.SampleTimestampMs;
  if (!r.Devices.empty()) {
    nlohmann::ordered_json& devices = out["devices"] = nlohmann::ordered_json::array();
    for (const DiscoveredDevice& d : r.Devices) devices.push_back(device_import::ToJson(d));
  }
  if (!r.CredentiallessDevices.empty()) {
    nlohmann::ordered_json& list = out["credentiallessDevices"] = nlohmann::ordered_json::array();
    for (const CredentiallessDevice& c : r.CredentiallessDevices) {
      nlohmann::ordered_json e = {{"address", c.Address}};
      if (!c.EngineId.empty()) e["engineId"] = c.EngineId;
      if (!c.Rdns.empty()) e["rdns"] = c.Rdns;
      list.push_back(std::move(e));
    }
  }
  if (!r.CredentialIdsUsed.empty()) out["credentialIdsUsed"] = r.CredentialIdsUsed;
  out["snmpMeta"] = QueryMetadataJson(r.SnmpMeta);
  return out;
}

}  // namespace inventory_agent::collectors::snmp::discovery
