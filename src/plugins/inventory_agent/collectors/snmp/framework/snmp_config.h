// What an SNMP collection item carries, and how it is made ready for a run:
//
//   SnmpConfig cfg;                                     // the item's params
//   base::DecodeJson(text, cfg, base::UnknownKeys::kRefuse);
//   base::Error err = cfg.Normalize();                  // type, defaults, checks
//   base::Result<SnmpAuthConfig> auth = SnmpAuthFromTask(cfg.Type, task.Auth);
//
// SnmpParams tunes the requests (zero means the default); SnmpAuthConfig is the
// device's credentials, decoded from the task's auth.credentials. Only SHA-2
// authentication and AES privacy are accepted for SNMPv3. Every error text
// starts with "snmp: ". Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace inventory_agent::collectors::snmp {

inline constexpr std::string_view kTypeCustomOid = "custom_oid";
inline constexpr std::string_view kTypeDeviceImport = "device_import";
inline constexpr std::string_view kTypeDeviceMetrics = "device_metrics";
inline constexpr std::string_view kTypeDeviceDiscovery = "device_discovery";
inline constexpr std::string_view kTypeInterfaceMetrics = "interface_metrics";

inline constexpr int64_t kDefaultTimeoutMs = 15000;
inline constexpr int64_t kDefaultRetries = 2;
inline constexpr int64_t kDefaultMaxOidsPerPdu = 40;
inline constexpr int64_t kDefaultMaxRepetitions = 25;
inline constexpr int64_t kDefaultMaxRepeatingOidsPerPdu = 1024;

// "generalParams": request tuning. A zero field takes its default, so a
// retry count of 0 cannot be configured.
struct SnmpParams {
  int64_t TimeoutMs = 0;               // per attempt
  int64_t Retries = 0;                 // retransmissions per request
  int64_t MaxOidsPerPdu = 0;           // OIDs per batched GET
  int64_t MaxRepetitions = 0;          // GETBULK max-repetitions
  int64_t MaxRepeatingOidsPerPdu = 0;  // columns per GETBULK in multi-column walks
  int64_t RateLimitBps = 0;            // outgoing bytes per second; 0 = unlimited

  void ApplyDefaultsIfUnset();
  // First failure wins: "snmp: timeoutMs must be >= 0", "snmp: retries must be
  // >= 0", "snmp: max OID/repetition values must be >= 0", "snmp: rateLimitBps
  // must be >= 0".
  base::Error Validate() const;

  friend bool operator==(const SnmpParams&, const SnmpParams&) = default;
  friend auto JsonFields(base::JsonTag<SnmpParams>) {
    using P = SnmpParams;
    return base::Fields(base::Field("timeoutMs", &P::TimeoutMs), base::Field("retries", &P::Retries),
                        base::Field("maxOidsPerPdu", &P::MaxOidsPerPdu),
                        base::Field("maxRepetitions", &P::MaxRepetitions),
                        base::Field("maxRepeatingOidsPerPdu", &P::MaxRepeatingOidsPerPdu),
                        base::Field("rateLimitBps", &P::RateLimitBps, base::kOmitEmpty));
  }
};

// The collection item's params.
struct SnmpConfig {
  std::optional<SnmpParams> GeneralParams{};  // null or missing: all defaults
  std::string Type{};                         // the SNMP collection type
  base::RawJson TypeParams{};                 // the type's own parameters, raw

  // Requires a supported type (trimmed and lower-cased in place), fills the
  // defaults of "generalParams" and validates them.
  base::Error Normalize();

  friend auto JsonFields(base::JsonTag<SnmpConfig>) {
    return base::Fields(base::Field("generalParams", &SnmpConfig::GeneralParams),
                        base::Field("type", &SnmpConfig::Type),
                        base::Field("typeParams", &SnmpConfig::TypeParams, base::kOmitEmpty));
  }
};

// Normalize on an optional record: absent fails with "snmp: config is required".
base::Error NormalizeSnmpConfig(SnmpConfig* cfg);

// The JSON form of the SNMPv3 user (the record of the query client).
inline auto JsonFields(base::JsonTag<SnmpV3Config>) {
  using V = SnmpV3Config;
  return base::Fields(base::Field("securityLevel", &V::SecurityLevel),
                      base::Field("securityName", &V::SecurityName),
                      base::Field("contextName", &V::ContextName, base::kOmitEmpty),
                      base::Field("authProtocol", &V::AuthProtocol), base::Field("authPass", &V::AuthPass),
                      base::Field("privProtocol", &V::PrivProtocol), base::Field("privPass", &V::PrivPass));
}

// Sets an empty security level to "noAuthNoPriv".
void ApplyV3DefaultsIfUnset(SnmpV3Config& v3);
// The security level's rules (absent: "snmp: v3 credentials are required for
// SNMPv3"); SHA-2 authentication and AES privacy only.
base::Error ValidateV3(const SnmpV3Config* v3);

// The device's credentials, from the task's auth.credentials.
struct SnmpAuthConfig {
  std::string Version{};  // "2c"/"v2c" or "3"/"v3", any case
  std::string Community{};
  std::optional<SnmpV3Config> V3{};

  // Empty version becomes "2c"; a present v3 gets its defaults.
  void ApplyDefaultsIfUnset();
  base::Error Validate() const;

  friend auto JsonFields(base::JsonTag<SnmpAuthConfig>) {
    using A = SnmpAuthConfig;
    return base::Fields(base::Field("version", &A::Version),
                        base::Field("community", &A::Community, base::kOmitEmpty),
                        base::Field("v3", &A::V3, base::kOmitEmpty));
  }
};

// Validate on an optional record: absent fails with "snmp: auth config is required".
base::Error ValidateSnmpAuth(const SnmpAuthConfig* auth);

// The credentials of a collection of `type` (already normalised) from the
// task's auth; discovery carries its own and gets empty credentials.
base::Result<SnmpAuthConfig> SnmpAuthFromTask(std::string_view type, const tasks::Auth& auth);

// Decodes params (unknown keys refused) and normalises them; the errors of
// the collector's factory, "snmp: params decode failed: ..." and Normalize's.
base::Result<SnmpConfig> DecodeSnmpConfig(const base::RawJson& params);

}  // namespace inventory_agent::collectors::snmp
