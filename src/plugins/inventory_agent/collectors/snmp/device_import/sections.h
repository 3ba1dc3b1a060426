// The sections of a device import, each a function over a connected client,
// and the shared helpers they read tables with. Internal to device_import.
//
// Every section returns its record or an error; none keeps partial data on
// error. The cached sections take the previous cache entry (or null) and
// return their record with the entry to keep: the previous one on a hit.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/packed.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"

namespace inventory_agent::collectors::snmp::device_import {

// Local LLDP objects that both the identity and the LLDP section read. The
// local inventory scalars of LLDP-EXT-MED-MIB hang off lldpXMedLocalData
// (…4795.1.2) after the device class, the policy table and three revisions.
inline constexpr std::string_view kLldpLocChassisIdSubtype = "1.0.8802.1.1.2.1.3.1.0";
inline constexpr std::string_view kLldpLocChassisId = "1.0.8802.1.1.2.1.3.2.0";
inline constexpr std::string_view kLldpLocSysCapEnabled = "1.0.8802.1.1.2.1.3.6.0";
inline constexpr std::string_view kLldpXMedLocSerialNum = "1.0.8802.1.1.2.1.5.4795.1.2.6.0";
inline constexpr std::string_view kLldpXMedLocMfgName = "1.0.8802.1.1.2.1.5.4795.1.2.7.0";
inline constexpr std::string_view kLldpXMedLocModelName = "1.0.8802.1.1.2.1.5.4795.1.2.8.0";
inline constexpr std::string_view kLldpXMedLocAssetId = "1.0.8802.1.1.2.1.5.4795.1.2.9.0";
// cdpGlobalDeviceId and cdpGlobalDeviceIdFormat.
inline constexpr std::string_view kCdpGlobalDeviceId = "1.3.6.1.4.1.9.9.23.1.3.4.0";
inline constexpr std::string_view kCdpGlobalDeviceIdFormat = "1.3.6.1.4.1.9.9.23.1.3.7.0";

using EntryPtr = std::shared_ptr<const CacheEntry>;

// A cached section's outcome: the record to publish and the entry to keep
// (null when the device gave no change stamp).
template <typename T>
struct Cached {
  T Record;
  EntryPtr Entry;
};

// The cache decision of the cached sections. With `stamp` set and equal to
// prev's, prev's record, marked as read from the cache, and prev itself;
// else walk(fresh)'s record and, under a set stamp, a new entry packing it.
template <typename T, typename Walk>
base::Result<Cached<T>> ReuseOrWalk(const EntryPtr& prev, int64_t stamp, T fresh, Walk walk) {
  if (prev && stamp != 0 && stamp == prev->LastChange) {
    T record;
    if (Unpack(prev->Packed, record)) {
      record.ReadFromCache = true;
      return Cached<T>{std::move(record), prev};
    }
  }
  if (base::Error err = walk(fresh); !err.ok()) return err;
  EntryPtr entry;
  if (stamp != 0) entry = std::make_shared<const CacheEntry>(CacheEntry{stamp, Pack(fresh)});
  return Cached<T>{std::move(fresh), std::move(entry)};
}

base::Result<DeviceInfo> collectDeviceInfo(const base::Context& ctx, RunnerClient& c);
void collectEntityChassis(const base::Context& ctx, RunnerClient& c, DeviceInfo& info);
base::Result<Cached<DeviceInterfaces>> collectInterfaces(const base::Context& ctx, RunnerClient& c,
                                                         const EntryPtr& prev);
base::Result<DeviceInterfaces> collectExtendedInterfaces(const base::Context& ctx, RunnerClient& c);
base::Result<Cached<DeviceLldpState>> collectLldp(const base::Context& ctx, RunnerClient& c,
                                                  const EntryPtr& prev);
base::Result<Cached<DeviceCdpState>> collectCdp(const base::Context& ctx, RunnerClient& c,
                                                const EntryPtr& prev);
base::Result<DeviceIpAddresses> collectIpAddresses(const base::Context& ctx, RunnerClient& c);
base::Result<DeviceRoutingTable> CollectDefaultRoutes(const base::Context& ctx, RunnerClient& c);
base::Result<DevicePortDuplexStatus> collectPortDuplexStatus(const base::Context& ctx, RunnerClient& c);
base::Result<DeviceVlanState> collectVlans(const base::Context& ctx, RunnerClient& c);
base::Result<DeviceLagState> collectLags(const base::Context& ctx, RunnerClient& c);
base::Result<DeviceOidSupport> collectOidSupport(const base::Context& ctx, RunnerClient& c);

// What a column's values must be. The converters turn a value of another kind
// into 0 or text of no meaning; a column that asks for a kind fails its walk
// with a clear error instead of reporting such a value.
enum class Want { kAny, kInteger, kOctets };

// `col` whose handler first checks every varbind that carries a value:
// "<name> <oid>: <type> value where <kind> is expected".
Column Checked(Column col, Want want, std::string_view name);

// A scalar of a multi-column walk, checked as `want`.
Column Scalar(const char* oid, Want want, const char* name, std::function<void(const Varbind&)> fn);

// Columns that store conv(varbind) into m[row key], checked as `want`; the
// row key is that of ColumnTable, ColumnOffsetKey or ColumnHashed.
template <typename Map, typename Conv>
Column TableInto(const char* oid, Want want, const char* name, Map& m, Conv conv) {
  return Checked(ColumnTable(oid, [&m, conv](uint32_t k, const Varbind& vb) { m[k] = conv(vb); }), want,
                 name);
}
template <typename Map, typename Conv>
Column OffsetInto(const char* oid, int offset, Want want, const char* name, Map& m, Conv conv) {
  return Checked(ColumnOffsetKey(oid, offset, [&m, conv](uint32_t k, const Varbind& vb) { m[k] = conv(vb); }),
                 want, name);
}

// The magnitude of an integer value as the signed 64-bit members hold it.
inline int64_t asInt(const Varbind& vb) { return static_cast<int64_t>(PduToUint(vb)); }

// The varbind of `vbs` named `oid` (no leading dot), or null.
const Varbind* FindVarbind(const std::vector<Varbind>& vbs, std::string_view oid);

}  // namespace inventory_agent::collectors::snmp::device_import
