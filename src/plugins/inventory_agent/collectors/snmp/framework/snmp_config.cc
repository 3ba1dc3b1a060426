/*
 * Turns the raw JSON of an SNMP collection item, and of its task's credentials, into checked
 * records or into the first error met. Both paths decode with unknown keys refused, then fill
 * defaults, then validate, so the checks see the values a run will use. The item's params have to
 * be normalised before the credentials are decoded, because that step compares the type in the
 * lower-cased form Normalize leaves.
 */
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_config.h"

#include <array>

#include "base/quote.h"
#include "plugins/inventory_agent/collectors/snmp/framework/text.h"

namespace inventory_agent::collectors::snmp {
namespace {

constexpr std::array<std::string_view, 5> kSupportedTypes = {
    kTypeCustomOid, kTypeDeviceImport, kTypeDeviceMetrics, kTypeDeviceDiscovery, kTypeInterfaceMetrics};

// Zero stands for "not set"; a negative value passes through unchanged and is left for Validate to
// refuse.
void setDefault(int64_t& field, int64_t value) {
  if (field == 0) field = value;
}

// Compares an upper-cased copy, so "sha256" passes, while the error quotes the text as configured.
// Blanks are not trimmed, and an empty name is refused too.
base::Error checkAuthProtocol(std::string_view proto) {
  const std::string p = AsciiUpper(proto);
  if (p == "SHA256" || p == "SHA384" || p == "SHA512") return {};
  return base::Errorf(
      "snmp: unsupported authProtocol {} (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted)",
      base::Quote(proto));
}

base::Error checkPrivProtocol(std::string_view proto) {
  const std::string p = AsciiUpper(proto);
  if (p == "AES128" || p == "AES192" || p == "AES256") return {};
  return base::Errorf(
      "snmp: unsupported privProtocol {} (use AES128/AES192/AES256; DES/3DES are insecure and not accepted)",
      base::Quote(proto));
}

}  // namespace

// RateLimitBps is left out because its zero already has a meaning, no limit.
void SnmpParams::ApplyDefaultsIfUnset() {
  setDefault(TimeoutMs, kDefaultTimeoutMs);
  setDefault(Retries, kDefaultRetries);
  setDefault(MaxOidsPerPdu, kDefaultMaxOidsPerPdu);
  setDefault(MaxRepetitions, kDefaultMaxRepetitions);
  setDefault(MaxRepeatingOidsPerPdu, kDefaultMaxRepeatingOidsPerPdu);
}

base::Error SnmpParams::Validate() const {
  if (TimeoutMs < 0) return base::Error::New("snmp: timeoutMs must be >= 0");
  if (Retries < 0) return base::Error::New("snmp: retries must be >= 0");
  if (MaxOidsPerPdu < 0 || MaxRepetitions < 0 || MaxRepeatingOidsPerPdu < 0) {
    return base::Error::New("snmp: max OID/repetition values must be >= 0");
  }
  if (RateLimitBps < 0) return base::Error::New("snmp: rateLimitBps must be >= 0");
  return {};
}

base::Error SnmpConfig::Normalize() {
  // The steps below dereference GeneralParams, so a null or missing block must be created first;
  // it then gets every default, for example 15000 ms and 2 retries.
  if (!GeneralParams) GeneralParams.emplace();
  // Written back because the lookup below and later comparisons are exact: " Custom_OID " becomes
  // "custom_oid", and a type of only blanks becomes empty.
  Type = AsciiLower(TrimSpace(Type));
  if (Type.empty()) return base::Error::New("snmp: type is required");
  if (std::find(kSupportedTypes.begin(), kSupportedTypes.end(), Type) == kSupportedTypes.end()) {
    return base::Errorf("snmp: unsupported type {}", base::Quote(Type));
  }
  GeneralParams->ApplyDefaultsIfUnset();
  return GeneralParams->Validate();
}

base::Error NormalizeSnmpConfig(SnmpConfig* cfg) {
  if (cfg == nullptr) return base::Error::New("snmp: config is required");
  return cfg->Normalize();
}

void ApplyV3DefaultsIfUnset(SnmpV3Config& v3) {
  if (v3.SecurityLevel.empty()) v3.SecurityLevel = "noAuthNoPriv";
}

base::Error ValidateV3(const SnmpV3Config* v3) {
  if (v3 == nullptr) return base::Error::New("snmp: v3 credentials are required for SNMPv3");
  if (TrimSpace(v3->SecurityName).empty())
    return base::Error::New("snmp: securityName is required for SNMPv3");
  // Only this copy is folded; code that reads SecurityLevel later still sees the configured
  // spelling.
  const std::string level = AsciiLower(v3->SecurityLevel);
  if (level == "authpriv" || level == "auth_priv") {
    if (base::Error err = checkAuthProtocol(v3->AuthProtocol); !err.ok()) return err;
    if (base::Error err = checkPrivProtocol(v3->PrivProtocol); !err.ok()) return err;
    if (v3->AuthPass.empty() || v3->PrivPass.empty()) {
      return base::Error::New("snmp: authPass and privPass are required for authPriv");
    }
    return {};
  }
  if (level == "authnopriv" || level == "auth_no_priv") {
    if (base::Error err = checkAuthProtocol(v3->AuthProtocol); !err.ok()) return err;
    if (v3->AuthPass.empty()) return base::Error::New("snmp: authPass is required for authNoPriv");
    // Leftover privacy settings are refused rather than ignored, so a level that does not match
    // the supplied credentials shows up as a configuration error.
    if (!v3->PrivProtocol.empty() || !v3->PrivPass.empty()) {
      return base::Error::New("snmp: priv fields must be empty for authNoPriv");
    }
    return {};
  }
  // An empty level counts as this one, so records that never went through ApplyV3DefaultsIfUnset
  // get the same answer.
  if (level == "noauthnopriv" || level == "noauth_no_priv" || level.empty()) {
    if (!v3->AuthProtocol.empty() || !v3->PrivProtocol.empty() || !v3->AuthPass.empty() ||
        !v3->PrivPass.empty()) {
      return base::Error::New("snmp: auth/priv fields must be empty for noAuthNoPriv");
    }
    return {};
  }
  return base::Errorf("snmp: unsupported securityLevel {}", base::Quote(v3->SecurityLevel));
}

void SnmpAuthConfig::ApplyDefaultsIfUnset() {
  // A record with v3 credentials but no version also becomes "2c", and Validate then refuses it;
  // SNMPv3 has to be named.
  if (Version.empty()) Version = "2c";
  if (V3) ApplyV3DefaultsIfUnset(*V3);
}

base::Error SnmpAuthConfig::Validate() const {
  const std::string version = AsciiLower(Version);
  if (version == "2c" || version == "v2c") {
    if (Community.empty()) return base::Error::New("snmp: community is required for SNMPv2c");
    if (V3) return base::Error::New("snmp: v3 must be empty for SNMPv2c");
    return {};
  }
  if (version == "3" || version == "v3") {
    if (!V3) return base::Error::New("snmp: v3 credentials are required for SNMPv3");
    if (!Community.empty()) return base::Error::New("snmp: community must be empty for SNMPv3");
    return ValidateV3(&*V3);
  }
  return base::Errorf("snmp: unsupported version {}", base::Quote(Version));
}

base::Error ValidateSnmpAuth(const SnmpAuthConfig* auth) {
  if (auth == nullptr) return base::Error::New("snmp: auth config is required");
  return auth->Validate();
}

base::Result<SnmpAuthConfig> SnmpAuthFromTask(std::string_view type, const tasks::Auth& auth) {
  // Returns before `auth` is looked at, so a discovery task passes whatever its auth holds.
  if (type == kTypeDeviceDiscovery) return SnmpAuthConfig{};
  const std::string_view authType = TrimSpace(auth.Type);
  if (AsciiLower(authType) != "snmp") {
    return base::Errorf("snmp: task auth.type must be {} for this collection, got {}", base::Quote("SNMP"),
                        base::Quote(authType));
  }
  // A JSON null counts as missing and is caught before decoding, so the error names the field that
  // has to be filled.
  if (auth.Credentials.empty() || TrimSpace(auth.Credentials.text()) == "null") {
    return base::Error::New("snmp: task auth.credentials is required for SNMP collections");
  }
  SnmpAuthConfig out;
  if (base::Error err = base::DecodeJson(auth.Credentials.text(), out, base::UnknownKeys::kRefuse);
      !err.ok()) {
    return base::Wrapf(err, "snmp: task auth.credentials: {}", err);
  }
  out.ApplyDefaultsIfUnset();
  if (base::Error err = out.Validate(); !err.ok()) return err;
  return out;
}

base::Result<SnmpConfig> DecodeSnmpConfig(const base::RawJson& params) {
  SnmpConfig cfg;
  // Empty params take the same path as a decoder failure, giving "snmp: params decode failed:
  // empty params".
  base::Error err = params.empty() ? base::Error::New("empty params")
                                   : base::DecodeJson(params.text(), cfg, base::UnknownKeys::kRefuse);
  if (!err.ok()) return base::Wrapf(err, "snmp: params decode failed: {}", err);
  if (err = cfg.Normalize(); !err.ok()) return err;
  return cfg;
}

}  // namespace inventory_agent::collectors::snmp
