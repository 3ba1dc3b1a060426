// LLDP and CDP: the device's own link-layer identity and the neighbours it has
// learned, each cached while the device's table change stamp stays the same.
// Neighbour maps are keyed by the local port (LLDP: lldpRemLocalPortNum; CDP:
// cdpCacheIfIndex), so of several neighbours on one port the last row in OID
// order wins column by column.
#include <string>

#include "plugins/inventory_agent/collectors/snmp/device_import/formatters.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

// These names carry the .0 instance because a Get asks for an exact instance, and lldpScalars
// compares the whole name with the one in the answer.
constexpr std::string_view kLocSysName = "1.0.8802.1.1.2.1.3.3.0";
constexpr std::string_view kLocSysDesc = "1.0.8802.1.1.2.1.3.4.0";
constexpr std::string_view kLocSysCapSupported = "1.0.8802.1.1.2.1.3.5.0";
constexpr std::string_view kRemTablesLastChange = "1.0.8802.1.1.2.1.2.1.0";

// The local port number is the only index of this table, so it is the last part of a row name.
constexpr int kLocPortKey = -1;  // lldpLocPortNum
// A zero-based position in the full name. The column 1.0.8802.1.1.2.1.4.1.1.4 fills positions 0 to
// 10, the time mark is at 11 and the local port at 12. Column numbers such as 10 or 12 are still
// one part, so the position holds for the whole table.
constexpr int kRemPortKey = 12;  // lldpRemLocalPortNum in lldpRemTable names
// Counted the same way: the longer column name 1.0.8802.1.1.2.1.5.4795.1.3.3.1.4 fills positions 0
// to 13, the time mark is at 14 and the local port at 15.
constexpr int kMedPortKey = 15;  // lldpRemLocalPortNum in lldpXMedRemInventoryTable names

constexpr std::string_view kCdpGlobalRun = "1.3.6.1.4.1.9.9.23.1.3.1.0";
constexpr std::string_view kCdpGlobalLastChange = "1.3.6.1.4.1.9.9.23.1.3.5.0";
// Rows are indexed by interface and then by a device index, so the interface is the last part but
// one.
constexpr int kCdpCacheKey = -2;  // cdpCacheIfIndex
// An SNMP TruthValue is 1 for true and 2 for false, so a test for non-zero would read false as
// true.
constexpr uint64_t kTruthValueTrue = 1;

// Builds owned strings from the views. The iterator-range constructor is what makes this work, as
// a string_view does not convert to std::string implicitly.
std::vector<std::string> texts(std::initializer_list<std::string_view> oids) {
  return {oids.begin(), oids.end()};
}

// Formats the ids held as hex by `fmt(subtype, hex)`; ids without subtype are dropped.
template <typename Format>
void formatIds(const IndexMap<int64_t>& subtypes, const IndexMap<std::string>& hex,
               IndexMap<std::string>& out, Format fmt) {
  // Joins the two columns by key. A subtype without an id adds nothing either, so `out` has just
  // the keys present in both maps.
  for (const auto& [k, h] : hex) {
    if (auto s = subtypes.find(k); s != subtypes.end()) out[k] = fmt(s->second, h);
  }
}

// Fetches the local scalars in one Get. The remote tables' change stamp comes along with them, so
// collectLldp has it before it decides about walking the tables.
base::Result<DeviceLldpState> lldpScalars(const base::Context& ctx, RunnerClient& c) {
  base::Result<std::vector<Varbind>> r = c.Get(
      ctx, texts({kLldpLocChassisIdSubtype, kLldpLocChassisId, kLocSysName, kLocSysDesc, kLocSysCapSupported,
                  kLldpLocSysCapEnabled, kLldpXMedLocSerialNum, kLldpXMedLocMfgName, kLldpXMedLocModelName,
                  kLldpXMedLocAssetId, kRemTablesLastChange}));
  if (!r.ok()) return r.error();
  DeviceLldpState s;
  // The chassis id can be formatted only once its subtype is known, so both are held here until
  // the whole answer has been read, whatever order they come in.
  int64_t subtype = 0;
  std::string chassisHex;
  // Values are matched by name and not by position, so a scalar absent from the answer just leaves
  // its member at the default. The leading dot is stripped first because the constants have none.
  for (const Varbind& vb : *r) {
    const std::string_view n = StripLeadingDot(vb.Name);
    if (n == kLldpLocChassisIdSubtype)
      subtype = asInt(vb);
    else if (n == kLldpLocChassisId)
      chassisHex = PduToHexString(vb);
    else if (n == kLocSysName)
      s.LldpLocSysName = PduToString(vb);
    else if (n == kLocSysDesc)
      s.LldpLocSysDesc = PduToString(vb);
    else if (n == kLocSysCapSupported)
      s.LldpLocSysCapSupported = parseSystemCapability(PduToHexString(vb));
    else if (n == kLldpLocSysCapEnabled)
      s.LldpLocSysCapEnabled = parseSystemCapability(PduToHexString(vb));
    else if (n == kLldpXMedLocSerialNum)
      s.LldpXMedLocSerialNum = PduToString(vb);
    else if (n == kLldpXMedLocMfgName)
      s.LldpXMedLocMfgName = PduToString(vb);
    else if (n == kLldpXMedLocModelName)
      s.LldpXMedLocModelName = PduToString(vb);
    else if (n == kLldpXMedLocAssetId)
      s.LldpXMedLocAssetId = PduToString(vb);
    else if (n == kRemTablesLastChange)
      s.LldpStatsRemTablesLastChangeTime = asInt(vb);
  }
  // With neither value received, both members keep their defaults. If just one came, the formatter
  // still runs, with subtype 0 or an empty hex string for the other.
  if (subtype != 0 || !chassisHex.empty()) {
    s.LldpLocChassisIdSubtype = subtype;
    s.LldpLocChassisId = formatChassisId(subtype, chassisHex);
  }
  return s;
}

// Subtypes and descriptions go straight into the record, while raw port ids wait in a local map
// until their subtypes are there too.
base::Error lldpLocalPorts(const base::Context& ctx, RunnerClient& c, DeviceLldpState& s) {
  IndexMap<std::string> hex;
  base::Error err =
      c.BulkWalkColumns(ctx, {OffsetInto("1.0.8802.1.1.2.1.3.7.1.2", kLocPortKey, Want::kInteger,
                                         "lldpLocPortIdSubtype", s.LldpLocPortIdSubtype, asInt),
                              OffsetInto("1.0.8802.1.1.2.1.3.7.1.3", kLocPortKey, Want::kOctets,
                                         "lldpLocPortId", hex, PduToHexString),
                              OffsetInto("1.0.8802.1.1.2.1.3.7.1.4", kLocPortKey, Want::kAny,
                                         "lldpLocPortDesc", s.LldpLocPortDesc, PduToString)});
  if (!err.ok()) return err;
  // Has to follow the walk: formatIds drops an id whose subtype is not in the map yet.
  formatIds(s.LldpLocPortIdSubtype, hex, s.LldpLocPortId, formatPortId);
  return {};
}

// Converter for the capability columns: the octets become hex text first, which is the form
// parseSystemCapability takes.
Capabilities capabilities(const Varbind& vb) { return parseSystemCapability(PduToHexString(vb)); }

// Reads the neighbour columns in one bulk walk, all keyed by local port. Chassis and port ids are
// collected as hex and formatted afterwards, as in lldpLocalPorts; the other columns are converted
// as they arrive.
base::Error lldpRemotes(const base::Context& ctx, RunnerClient& c, DeviceLldpState& s) {
  IndexMap<std::string> chassisHex, portHex;
  base::Error err =
      c.BulkWalkColumns(ctx, {OffsetInto("1.0.8802.1.1.2.1.4.1.1.4", kRemPortKey, Want::kInteger,
                                         "lldpRemChassisIdSubtype", s.LldpRemChassisIdSubtype, asInt),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.5", kRemPortKey, Want::kOctets,
                                         "lldpRemChassisId", chassisHex, PduToHexString),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.6", kRemPortKey, Want::kInteger,
                                         "lldpRemPortIdSubtype", s.LldpRemPortIdSubtype, asInt),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.7", kRemPortKey, Want::kOctets,
                                         "lldpRemPortId", portHex, PduToHexString),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.8", kRemPortKey, Want::kAny,
                                         "lldpRemPortDesc", s.LldpRemPortDesc, PduToString),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.9", kRemPortKey, Want::kAny,
                                         "lldpRemSysName", s.LldpRemSysName, PduToString),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.10", kRemPortKey, Want::kAny,
                                         "lldpRemSysDesc", s.LldpRemSysDesc, PduToString),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.11", kRemPortKey, Want::kOctets,
                                         "lldpRemSysCapSupported", s.LldpRemSysCapSupported, capabilities),
                              OffsetInto("1.0.8802.1.1.2.1.4.1.1.12", kRemPortKey, Want::kOctets,
                                         "lldpRemSysCapEnabled", s.LldpRemSysCapEnabled, capabilities)});
  if (!err.ok()) return err;
  // Each id column is paired with its own subtype column, since chassis and port subtypes are
  // separate numberings: swapping the maps would format ids by the wrong rule.
  formatIds(s.LldpRemChassisIdSubtype, chassisHex, s.LldpRemChassisId, formatChassisId);
  formatIds(s.LldpRemPortIdSubtype, portHex, s.LldpRemPortId, formatPortId);
  return {};
}

// The inventory columns are plain text with no subtype, so they go straight into the record. They
// share the local port key with the maps of lldpRemotes, though the port sits at another position
// in the row name.
base::Error lldpMedRemotes(const base::Context& ctx, RunnerClient& c, DeviceLldpState& s) {
  return c.BulkWalkColumns(ctx, {OffsetInto("1.0.8802.1.1.2.1.5.4795.1.3.3.1.4", kMedPortKey, Want::kAny,
                                            "lldpXMedRemSerialNum", s.LldpXMedRemSerialNum, PduToString),
                                 OffsetInto("1.0.8802.1.1.2.1.5.4795.1.3.3.1.5", kMedPortKey, Want::kAny,
                                            "lldpXMedRemMfgName", s.LldpXMedRemMfgName, PduToString),
                                 OffsetInto("1.0.8802.1.1.2.1.5.4795.1.3.3.1.6", kMedPortKey, Want::kAny,
                                            "lldpXMedRemModelName", s.LldpXMedRemModelName, PduToString),
                                 OffsetInto("1.0.8802.1.1.2.1.5.4795.1.3.3.1.7", kMedPortKey, Want::kAny,
                                            "lldpXMedRemAssetId", s.LldpXMedRemAssetId, PduToString)});
}

// The CDP counterpart of lldpScalars: one Get, matched by name, with the cache's change stamp
// among the answers. Scalars that are not answered keep their defaults.
base::Result<DeviceCdpState> cdpGlobals(const base::Context& ctx, RunnerClient& c) {
  base::Result<std::vector<Varbind>> r =
      c.Get(ctx, texts({kCdpGlobalRun, kCdpGlobalDeviceId, kCdpGlobalDeviceIdFormat, kCdpGlobalLastChange}));
  if (!r.ok()) return r.error();
  DeviceCdpState s;
  for (const Varbind& vb : *r) {
    const std::string_view n = StripLeadingDot(vb.Name);
    if (n == kCdpGlobalRun)
      s.CdpGlobalRun = PduToUint(vb) == kTruthValueTrue;
    else if (n == kCdpGlobalDeviceId)
      s.CdpGlobalDeviceId = PduToString(vb);
    else if (n == kCdpGlobalDeviceIdFormat)
      s.CdpGlobalDeviceIdFormat = asInt(vb);
    else if (n == kCdpGlobalLastChange)
      s.CdpGlobalLastChange = asInt(vb);
  }
  return s;
}

// Converter for columns of TruthValue type: 1 gives true, and 2 or any other number gives false.
bool truth(const Varbind& vb) { return PduToUint(vb) == kTruthValueTrue; }

// cdpInterfaceTable's columns sit under its entry, 1.3.6.1.4.1.9.9.23.1.1.1.1.
base::Error cdpInterfaces(const base::Context& ctx, RunnerClient& c, DeviceCdpState& s) {
  return c.BulkWalkColumns(ctx, {TableInto("1.3.6.1.4.1.9.9.23.1.1.1.1.2", Want::kInteger,
                                           "cdpInterfaceEnable", s.CdpInterfaceEnable, truth),
                                 TableInto("1.3.6.1.4.1.9.9.23.1.1.1.1.6", Want::kAny, "cdpInterfaceName",
                                           s.CdpInterfaceName, PduToString)});
}

// Walks the neighbour columns of the CDP cache in one request set. Addresses and capabilities stay
// in hex form here, unlike the LLDP capabilities, which are parsed into lists.
base::Error cdpCache(const base::Context& ctx, RunnerClient& c, DeviceCdpState& s) {
  // Fixes the key position for the whole table. `m` is taken by reference so that the walk fills
  // the record's own map and not a copy.
  auto col = [](const char* oid, Want want, const char* name, auto& m, auto conv) {
    return OffsetInto(oid, kCdpCacheKey, want, name, m, conv);
  };
  return c.BulkWalkColumns(
      ctx,
      {col("1.3.6.1.4.1.9.9.23.1.2.1.1.3", Want::kInteger, "cdpCacheAddressType", s.CdpCacheAddressType,
           asInt),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.4", Want::kOctets, "cdpCacheAddress", s.CdpCacheAddress,
           PduToHexStringSeparated),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.5", Want::kAny, "cdpCacheVersion", s.CdpCacheVersion, PduToString),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.6", Want::kAny, "cdpCacheDeviceId", s.CdpCacheDeviceId,
           PduToStringOrHexSeparated),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.7", Want::kAny, "cdpCacheDevicePort", s.CdpCacheDevicePort,
           PduToString),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.8", Want::kAny, "cdpCachePlatform", s.CdpCachePlatform, PduToString),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.9", Want::kOctets, "cdpCacheCapabilities", s.CdpCacheCapabilities,
           PduToHexString),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.10", Want::kAny, "cdpCacheVTPMgmtDomain", s.CdpCacheVtpMgmtDomain,
           PduToString),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.11", Want::kInteger, "cdpCacheNativeVLAN", s.CdpCacheNativeVlan,
           asInt),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.12", Want::kInteger, "cdpCacheDuplex", s.CdpCacheDuplex, asInt),
       col("1.3.6.1.4.1.9.9.23.1.2.1.1.24", Want::kInteger, "cdpCacheLastChange", s.CdpCacheLastChange,
           asInt)});
}

}  // namespace

// Reads the scalars on each run, then hands them to ReuseOrWalk as the starting record. The
// callback adds the tables to that same record, so a walked result holds both.
base::Result<Cached<DeviceLldpState>> collectLldp(const base::Context& ctx, RunnerClient& c,
                                                  const EntryPtr& prev) {
  base::Result<DeviceLldpState> s = lldpScalars(ctx, c);
  if (!s.ok()) return s.error();
  // The stamp is read before the tables. If a neighbour changes during the walk, the record keeps
  // the older stamp, and the next run sees a difference and walks again. Reading it afterwards
  // could hide that change.
  const int64_t stamp = s->LldpStatsRemTablesLastChangeTime;
  return ReuseOrWalk(prev, stamp, std::move(*s), [&](DeviceLldpState& st) {
    // Each walk runs only if the one before it succeeded, and the first error is what the callback
    // returns.
    base::Error err = lldpLocalPorts(ctx, c, st);
    if (err.ok()) err = lldpRemotes(ctx, c, st);
    if (err.ok()) err = lldpMedRemotes(ctx, c, st);
    return err;
  });
}

// Follows the same steps as collectLldp: globals first, then the tables through ReuseOrWalk. An
// error from the globals ends the section before any table is walked.
base::Result<Cached<DeviceCdpState>> collectCdp(const base::Context& ctx, RunnerClient& c,
                                                const EntryPtr& prev) {
  base::Result<DeviceCdpState> s = cdpGlobals(ctx, c);
  if (!s.ok()) return s.error();
  // Taken from the record before it is moved into the call below, so nothing reads *s after the
  // move.
  const int64_t stamp = s->CdpGlobalLastChange;
  return ReuseOrWalk(prev, stamp, std::move(*s), [&](DeviceCdpState& st) {
    // The interface table goes first; if it fails, the neighbour cache is not walked and the error
    // is returned.
    base::Error err = cdpInterfaces(ctx, c, st);
    if (err.ok()) err = cdpCache(ctx, c, st);
    return err;
  });
}

}  // namespace inventory_agent::collectors::snmp::device_import
