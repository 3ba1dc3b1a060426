// The "device_import" SNMP collection type: reads the inventory of one device
// (identity always; interfaces, addresses, default routes, duplex, VLANs,
// LAGs, LLDP and CDP neighbours, interface stack and an OID support probe as
// its ten flags ask) and reports it as one DeviceImportResponse.
//
//   RegisterDeviceImport();                         // at start, once
//   base::Result<DeviceImportResponse> r =          // from discovery
//       RunEmbeddedImport(ctx, params, flags, credentialId);
//
// A section's failure never fails the import: its status becomes "fail" and
// its member stays absent. Only the identity read and cancellation fail it.
// The interface, LLDP and CDP sections keep their result, packed, in
// ImportState and reuse it while the device's change stamp stays the same.
//
// Threads: one import runs on one worker and owns its client. The previous
// ImportState is only read, and its entries, immutable, are shared with the
// new one; imports running at once share nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"

namespace inventory_agent::collectors::snmp {

struct SnmpCollectParams;
class RunnerClient;

namespace device_import {

inline constexpr std::string_view kTypeName = "device_import";
inline constexpr int64_t kCodeImportFailed = 594;

// The collection's params: which optional sections run. Unknown keys are
// ignored; every value is valid.
struct DeviceImportConfig {
  bool DeviceQueryInterfaces = false;
  bool DeviceQueryAddresses = false;
  bool DeviceQueryRoutes = false;
  bool TopoQueryLldp = false;
  bool TopoQueryCdp = false;
  bool DeviceQueryVlans = false;
  bool DeviceQueryDuplex = false;
  bool DeviceQueryLags = false;
  bool DeviceQueryOidSupport = false;
  bool DeviceQueryExtendedInterface = false;

  friend auto JsonFields(base::JsonTag<DeviceImportConfig>) {
    using C = DeviceImportConfig;
    constexpr unsigned o = base::kOmitEmpty;
    return base::Fields(base::Field("device_query_interfaces", &C::DeviceQueryInterfaces, o),
                        base::Field("device_query_addresses", &C::DeviceQueryAddresses, o),
                        base::Field("device_query_routes", &C::DeviceQueryRoutes, o),
                        base::Field("topo_query_lldp", &C::TopoQueryLldp, o),
                        base::Field("topo_query_cdp", &C::TopoQueryCdp, o),
                        base::Field("device_query_vlans", &C::DeviceQueryVlans, o),
                        base::Field("device_query_duplex", &C::DeviceQueryDuplex, o),
                        base::Field("device_query_lags", &C::DeviceQueryLags, o),
                        base::Field("device_query_oid_support", &C::DeviceQueryOidSupport, o),
                        base::Field("device_query_extended_interface", &C::DeviceQueryExtendedInterface, o));
  }
};

// The result of one import.
struct DeviceImportResponse {
  std::string Target;
  int64_t Port = 0;
  int64_t SampleTimestampMs = 0;
  int64_t CredentialId = 0;
  std::vector<int64_t> AdditionalCredentialIds;
  DeviceInfo Info;
  std::optional<DeviceImportStatus> Status;
  std::optional<DeviceInterfaces> Interfaces;
  std::optional<DeviceIpAddresses> Addresses;
  std::optional<DeviceLldpState> Lldp;
  std::optional<DeviceCdpState> Cdp;
  std::optional<DeviceRoutingTable> Routes;
  std::optional<DevicePortDuplexStatus> DuplexStatus;
  std::optional<DeviceVlanState> Vlans;
  std::optional<DeviceLagState> Lags;
  std::optional<DeviceOidSupport> OidSupport;
  QueryMetadata SnmpMeta;
};
nlohmann::ordered_json ToJson(const DeviceImportResponse& r);

// What collectImport gives back.
struct ImportOutcome {
  DeviceImportResponse Response;
  ImportState State;
  QueryMetadata Meta;
  base::Error Err;
};

// Told of each section that failed: its feature name ("interfaces", "lldp", ...) and error.
using SectionFailedFn = std::function<void(std::string_view feature, const base::Error& err)>;
// Told as the identity read ("identity") and each enabled section start.
using SectionStartedFn = std::function<void(std::string_view feature)>;

// The common body of both entry points, over a connected client. `prev` is
// the previous run's state or null; on a cache hit its entry is shared with
// the new state. `port` below 1 is reported as 161.
ImportOutcome collectImport(const base::Context& ctx, RunnerClient& client, const DeviceImportConfig& cfg,
                            int64_t credentialId, const ImportState* prev, const std::string& target,
                            int64_t port, const SectionFailedFn& onFailed,
                            const SectionStartedFn& onStarted = {});

// Registers the "device_import" SNMP collection type; once, at start.
void RegisterDeviceImport();

// The import for discovery: no counters, no state, no JSON. An error of the
// client, its connection or the identity read comes back unchanged.
base::Result<DeviceImportResponse> RunEmbeddedImport(const base::Context& ctx,
                                                     const SnmpCollectParams& params,
                                                     const DeviceImportConfig& cfg, int64_t credentialId);

}  // namespace device_import
}  // namespace inventory_agent::collectors::snmp
