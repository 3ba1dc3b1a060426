#include "plugins/inventory_agent/collectors/snmp/discovery/config.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"

namespace inventory_agent::collectors::snmp::discovery {
namespace {

// The JSON records of the parameters, converted to the runner's types after decoding.
struct V3Json {
  std::string securityLevel, securityName, contextName, authProtocol, authPass, privProtocol, privPass;
  friend auto JsonFields(base::JsonTag<V3Json>) {
    return base::Fields(
        base::Field("securityLevel", &V3Json::securityLevel),
        base::Field("securityName", &V3Json::securityName),
        base::Field("contextName", &V3Json::contextName, base::kOmitEmpty),
        base::Field("authProtocol", &V3Json::authProtocol), base::Field("authPass", &V3Json::authPass),
        base::Field("privProtocol", &V3Json::privProtocol), base::Field("privPass", &V3Json::privPass));
  }
};

struct AuthJson {
  std::string version, community;
  std::optional<V3Json> v3;
  friend auto JsonFields(base::JsonTag<AuthJson>) {
    return base::Fields(base::Field("version", &AuthJson::version),
                        base::Field("community", &AuthJson::community),
                        base::Field("v3", &AuthJson::v3, base::kOmitEmpty));
  }
};

struct CredentialJson {
  int64_t id = 0;
  AuthJson auth;
  friend auto JsonFields(base::JsonTag<CredentialJson>) {
    return base::Fields(base::Field("id", &CredentialJson::id, base::kOmitEmpty),
                        base::Field("auth", &CredentialJson::auth));
  }
};

struct ConfigJson {
  std::vector<std::string> targets;
  std::vector<CredentialJson> credentials;
  std::vector<std::string> whitelist, blacklist;
  int maxHops = 0;
  int64_t discoveryTimeoutMs = 0;
  int maxNextHopsPerDevice = 0, maxDiscoveredTargets = 0;
  std::string scanMode, credentialScan;
  std::optional<nlohmann::ordered_json> import;
  friend auto JsonFields(base::JsonTag<ConfigJson>) {
    return base::Fields(
        base::Field("targets", &ConfigJson::targets), base::Field("credentials", &ConfigJson::credentials),
        base::Field("whitelist", &ConfigJson::whitelist), base::Field("blacklist", &ConfigJson::blacklist),
        base::Field("maxHops", &ConfigJson::maxHops),
        base::Field("discoveryTimeoutMs", &ConfigJson::discoveryTimeoutMs),
        base::Field("maxNextHopsPerDevice", &ConfigJson::maxNextHopsPerDevice),
        base::Field("maxDiscoveredTargets", &ConfigJson::maxDiscoveredTargets),
        base::Field("scanMode", &ConfigJson::scanMode),
        base::Field("credentialScan", &ConfigJson::credentialScan),
        base::Field("import", &ConfigJson::import));
  }
};

DiscoveryAuth toAuth(const AuthJson& a) {
  DiscoveryAuth auth{a.version, a.community, std::nullopt};
  if (a.v3) {
    const V3Json& v = *a.v3;
    auth.V3 = SnmpV3Config{v.securityLevel, v.securityName, v.contextName, v.authProtocol,
                           v.authPass,      v.privProtocol, v.privPass};
  }
  return auth;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

base::Result<DeviceDiscoveryConfig> DecodeDiscoveryConfig(std::string_view text) {
  DeviceDiscoveryConfig cfg;
  if (text.empty()) return cfg;
  ConfigJson j;
  if (base::Error err = base::DecodeJson(text, j); !err.ok()) return err;
  cfg.Targets = std::move(j.targets);
  for (const CredentialJson& c : j.credentials) cfg.Credentials.push_back({c.id, toAuth(c.auth)});
  cfg.Whitelist = std::move(j.whitelist);
  cfg.Blacklist = std::move(j.blacklist);
  cfg.MaxHops = j.maxHops;
  cfg.DiscoveryTimeoutMs = j.discoveryTimeoutMs;
  cfg.MaxNextHopsPerDevice = j.maxNextHopsPerDevice;
  cfg.MaxDiscoveredTargets = j.maxDiscoveredTargets;
  cfg.ScanMode = std::move(j.scanMode);
  cfg.CredentialScan = std::move(j.credentialScan);
  cfg.Import = std::move(j.import);
  return cfg;
}

void DeviceDiscoveryConfig::ApplyDefaultsIfUnset() {
  if (ScanMode.empty()) ScanMode = kScanSnmpPing;
  if (CredentialScan.empty()) CredentialScan = kCredentialFirstHit;
  if (MaxNextHopsPerDevice == 0) MaxNextHopsPerDevice = kDefaultMaxNextHopsPerDevice;
  if (MaxDiscoveredTargets == 0) MaxDiscoveredTargets = kDefaultMaxDiscoveredTargets;
}

base::Error DeviceDiscoveryConfig::Validate() const {
  if (MaxHops < 0) return base::Errorf("snmp: maxHops must be >= 0");
  if (DiscoveryTimeoutMs < 0) return base::Errorf("snmp: discoveryTimeoutMs must be >= 0");
  if (MaxNextHopsPerDevice < 0) return base::Errorf("snmp: maxNextHopsPerDevice must be >= 0");
  if (MaxDiscoveredTargets < 0) return base::Errorf("snmp: maxDiscoveredTargets must be >= 0");
  if (ScanMode != kScanSnmpPing && ScanMode != kScanExhaustive) {
    return base::Errorf("snmp: unsupported scanMode {:?}", ScanMode);
  }
  if (CredentialScan != kCredentialFirstHit && CredentialScan != kCredentialAll) {
    return base::Errorf("snmp: unsupported credentialScan {:?}", CredentialScan);
  }
  for (const DeviceDiscoveryCredential& c : Credentials) {
    if (base::Error err = ValidateDiscoveryAuth(c.Auth); !err.ok()) return err;
  }
  return base::Error();
}

base::Error ValidateDiscoveryAuth(const DiscoveryAuth& auth) {
  const std::string version = lower(auth.Version);
  if (version != "2c" && version != "v2c" && version != "3" && version != "v3") {
    return base::Errorf("snmp: unsupported version {:?}", auth.Version);
  }
  const bool v3 = version == "3" || version == "v3";
  if (!v3 && auth.V3) return base::Errorf("snmp: v3 must be empty for SNMPv2c");
  if (v3 && !auth.Community.empty()) return base::Errorf("snmp: community must be empty for SNMPv3");
  base::Result<::snmp::SessionParams> p = SessionParamsFromConfig(DiscoveryClientConfig("x", 0, auth, {}));
  return p.ok() ? base::Error() : p.error();
}

nlohmann::ordered_json DiscoveredDeviceJson(const DiscoveredDevice& d) {
  if (d.AdditionalCredentialIds.empty() || !d.Import.is_object()) return d.Import;
  // The further ids follow the credential id that opened the device.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  bool placed = false;
  for (const auto& [key, value] : d.Import.items()) {
    if (key == "additionalCredentialIds") continue;
    out[key] = value;
    if (key == "credentialId") {
      out["additionalCredentialIds"] = d.AdditionalCredentialIds;
      placed = true;
    }
  }
  if (!placed) out["additionalCredentialIds"] = d.AdditionalCredentialIds;
  return out;
}

nlohmann::ordered_json DiscoveryResponseJson(const DeviceDiscoveryResponse& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sampleTimestampMs"] = r.SampleTimestampMs;
  if (!r.Devices.empty()) {
    nlohmann::ordered_json& devices = out["devices"] = nlohmann::ordered_json::array();
    for (const DiscoveredDevice& d : r.Devices) devices.push_back(DiscoveredDeviceJson(d));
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
