// Device discovery's parameters and answer.
//
// DeviceDiscoveryConfig is the collection's JSON parameters: the seed targets, the credentials
// tried in order on every target, the whitelist and blacklist, the hop, time and size budgets,
// the scan mode and credential strategy, and the import sections run on every device that a
// credential opens. DeviceDiscoveryResponse is the answer: the imported devices, the hosts that
// answered but accepted no credential, the credential ids that worked and the run's status.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/discovery/probes.h"
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"

namespace inventory_agent::collectors::snmp::discovery {

inline constexpr std::string_view kScanSnmpPing = "snmp_ping";
inline constexpr std::string_view kScanExhaustive = "exhaustive";
inline constexpr std::string_view kCredentialFirstHit = "first_hit";
inline constexpr std::string_view kCredentialAll = "all";
inline constexpr int kDefaultMaxNextHopsPerDevice = 256;
inline constexpr int kDefaultMaxDiscoveredTargets = 4096;
// The target cap never exceeds a /14 worth of addresses, so the queue and the seen-set stay
// in the tens of megabytes whatever a task asks for.
inline constexpr int kMaxDiscoveredTargetsCeiling = 1 << 18;

struct DeviceDiscoveryCredential {
  int64_t Id = 0;  // 0: used, but reported in no id list
  DiscoveryAuth Auth;

  friend auto JsonFields(base::JsonTag<DeviceDiscoveryCredential>) {
    return base::Fields(base::Field("id", &DeviceDiscoveryCredential::Id, base::kOmitEmpty),
                        base::Field("auth", &DeviceDiscoveryCredential::Auth));
  }
};

struct DeviceDiscoveryConfig {
  std::vector<std::string> Targets;
  std::vector<DeviceDiscoveryCredential> Credentials;
  std::vector<std::string> Whitelist;
  std::vector<std::string> Blacklist;
  int MaxHops = 0;
  int64_t DiscoveryTimeoutMs = 0;  // 0: no time budget
  int MaxNextHopsPerDevice = 0;
  int MaxDiscoveredTargets = 0;
  std::string ScanMode;
  std::string CredentialScan;
  std::optional<device_import::DeviceImportConfig> Import;  // the import sections; absent: none

  // Also lowers a target cap above kMaxDiscoveredTargetsCeiling to it.
  void ApplyDefaultsIfUnset();
  // Credentials are checked as given: they get no defaults, so each needs its version.
  base::Error Validate() const;

  friend auto JsonFields(base::JsonTag<DeviceDiscoveryConfig>) {
    using C = DeviceDiscoveryConfig;
    return base::Fields(base::Field("targets", &C::Targets, base::kOmitEmpty),
                        base::Field("credentials", &C::Credentials, base::kOmitEmpty),
                        base::Field("whitelist", &C::Whitelist, base::kOmitEmpty),
                        base::Field("blacklist", &C::Blacklist, base::kOmitEmpty),
                        base::Field("maxHops", &C::MaxHops, base::kOmitEmpty),
                        base::Field("discoveryTimeoutMs", &C::DiscoveryTimeoutMs, base::kOmitEmpty),
                        base::Field("maxNextHopsPerDevice", &C::MaxNextHopsPerDevice, base::kOmitEmpty),
                        base::Field("maxDiscoveredTargets", &C::MaxDiscoveredTargets, base::kOmitEmpty),
                        base::Field("scanMode", &C::ScanMode, base::kOmitEmpty),
                        base::Field("credentialScan", &C::CredentialScan, base::kOmitEmpty),
                        base::Field("import", &C::Import, base::kOmitEmpty));
  }
};

// Decodes the parameters (empty text: all defaults unset).
base::Result<DeviceDiscoveryConfig> DecodeDiscoveryConfig(std::string_view text);

struct CredentiallessDevice {
  std::string Address;
  std::string EngineId;  // lowercase hex; empty when not probed
  std::string Rdns;
};

// One imported device, with the further credential ids that also worked.
using DiscoveredDevice = device_import::DeviceImportResponse;

struct DeviceDiscoveryResponse {
  int64_t SampleTimestampMs = 0;
  std::vector<DiscoveredDevice> Devices;
  std::vector<CredentiallessDevice> CredentiallessDevices;
  std::vector<int64_t> CredentialIdsUsed;
  QueryMetadata SnmpMeta;
};

nlohmann::ordered_json DiscoveryResponseJson(const DeviceDiscoveryResponse& r);

}  // namespace inventory_agent::collectors::snmp::discovery
