// The identity every import reads: system group, engine id, bridge address,
// local LLDP and CDP identity, the ENTITY-MIB chassis and the first interface's
// physical address.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "plugins/inventory_agent/collectors/snmp/device_import/formatters.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/framework/text.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

// These are compared with names stripped of their leading dot, so they must be written without
// one. The final .0 is the instance of a scalar object.
constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kSysServices = "1.3.6.1.2.1.1.7.0";
constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr std::string_view kEngineId = "1.3.6.1.6.3.10.2.1.1.0";
constexpr std::string_view kBridgeAddress = "1.3.6.1.2.1.17.1.1.0";

// Table columns without an instance; the row index is appended when a single cell is read.
constexpr std::string_view kEntPhysicalClass = "1.3.6.1.2.1.47.1.1.1.1.5";
constexpr std::string_view kEntPhysicalSerialNum = "1.3.6.1.2.1.47.1.1.1.1.11";
constexpr std::string_view kEntPhysicalModelName = "1.3.6.1.2.1.47.1.1.1.1.13";
constexpr uint64_t kEntClassChassis = 3;

constexpr std::string_view kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";

// Asks for the successor of the bare column, which is its first row whatever that row's index is.
// Best effort: on an error the address stays unset.
void firstInterfaceAddress(const base::Context& ctx, RunnerClient& c, DeviceInfo& info) {
  base::Result<std::vector<Varbind>> r = c.GetNext(ctx, {std::string(kIfPhysAddress)});
  if (!r.ok() || r->empty()) return;
  const std::string_view name = StripLeadingDot(r->front().Name);
  // GETNEXT runs on past an empty column, so the reply may belong to another object. A name ending
  // in .2.2.1.6.1 is accepted, one ending in .2.2.1.7.1 is not. The size test must come first
  // because it makes the index below valid, and the dot test keeps a column such as 60 from
  // matching 6.
  if (name.size() > kIfPhysAddress.size() && name.starts_with(kIfPhysAddress) &&
      name[kIfPhysAddress.size()] == '.') {
    info.IfPhysAddress = PduToHexStringSeparated(r->front());
  }
}

}  // namespace

// Finds the chassis row by walking the class column, then reads serial number and model of that
// row with one GET. Any failure leaves the info as it was, and the import goes on.
void collectEntityChassis(const base::Context& ctx, RunnerClient& c, DeviceInfo& info) {
  std::optional<uint32_t> chassis;
  base::Error err = c.WalkTable(ctx, kEntPhysicalClass, [&](uint32_t index, const Varbind& vb) {
    // The lowest index wins regardless of the order of arrival: of chassis rows 1001 and 2001,
    // 1001 is used.
    if (PduToUint(vb) == kEntClassChassis && (!chassis || index < *chassis)) chassis = index;
  });
  // A walk that breaks off is discarded even if it had seen a chassis, since a lower index might
  // have been missed.
  if (!err.ok() || !chassis) return;
  // For row 1001 this is 1.3.6.1.2.1.47.1.1.1.1.11.1001.
  const std::string serial = fmt::format("{}.{}", kEntPhysicalSerialNum, *chassis);
  const std::string model = fmt::format("{}.{}", kEntPhysicalModelName, *chassis);
  base::Result<std::vector<Varbind>> r = c.Get(ctx, {serial, model});
  if (!r.ok()) return;
  if (const Varbind* vb = FindVarbind(*r, serial)) info.EntPhysicalSerialNum = TrimSpace(PduToString(*vb));
  if (const Varbind* vb = FindVarbind(*r, model)) info.EntPhysicalModelName = TrimSpace(PduToString(*vb));
}

// Reads the scalars in one GET, whose failure is returned and fails the import. The chassis and
// first interface lookups follow and can only add to the record.
base::Result<DeviceInfo> collectDeviceInfo(const base::Context& ctx, RunnerClient& c) {
  const std::vector<std::string> oids = {std::string(kSysName),
                                         std::string(kSysObjectId),
                                         std::string(kSysServices),
                                         std::string(kSysDescr),
                                         std::string(kEngineId),
                                         std::string(kBridgeAddress),
                                         std::string(kLldpLocChassisIdSubtype),
                                         std::string(kLldpLocChassisId),
                                         std::string(kLldpLocSysCapEnabled),
                                         std::string(kLldpXMedLocSerialNum),
                                         std::string(kLldpXMedLocMfgName),
                                         std::string(kLldpXMedLocModelName),
                                         std::string(kCdpGlobalDeviceId),
                                         std::string(kCdpGlobalDeviceIdFormat)};
  base::Result<std::vector<Varbind>> r = c.Get(ctx, oids);
  if (!r.ok()) return r.error();

  DeviceInfo info;
  // Subtype and identifier arrive as separate varbinds, so both are held here until the loop is
  // done; formatting inside it would depend on their order.
  int64_t chassisSubtype = 0;
  std::string chassisHex, cdpId;
  int64_t cdpFormat = 0;
  // Varbinds are matched by name, not position, so a reply may omit or reorder objects; those
  // missing keep their defaults.
  for (const Varbind& vb : *r) {
    const std::string_view name = StripLeadingDot(vb.Name);
    if (name == kSysName)
      info.SysName = PduToString(vb);
    else if (name == kSysObjectId)
      info.SysObjectId = PduToString(vb);
    else if (name == kSysServices)
      info.SysServices = static_cast<int64_t>(PduToUint(vb));
    else if (name == kSysDescr)
      info.SysDescr = PduToString(vb);
    else if (name == kEngineId)
      info.EngineId = PduToHexString(vb);
    else if (name == kBridgeAddress)
      info.Dot1dBaseBridgeAddress = PduToHexStringSeparated(vb);
    else if (name == kLldpLocChassisIdSubtype)
      chassisSubtype = static_cast<int64_t>(PduToUint(vb));
    else if (name == kLldpLocChassisId)
      chassisHex = PduToHexString(vb);
    else if (name == kLldpLocSysCapEnabled)
      info.LldpLocSysCapEnabled = parseSystemCapability(PduToHexString(vb));
    else if (name == kLldpXMedLocSerialNum)
      info.LldpXMedLocSerialNum = PduToString(vb);
    else if (name == kLldpXMedLocMfgName)
      info.LldpXMedLocMfgName = PduToString(vb);
    else if (name == kLldpXMedLocModelName)
      info.LldpXMedLocModelName = PduToString(vb);
    else if (name == kCdpGlobalDeviceId)
      cdpId = PduToString(vb);
    else if (name == kCdpGlobalDeviceIdFormat)
      cdpFormat = static_cast<int64_t>(PduToUint(vb));
  }
  // One of the two parts is enough. Subtype 4 with "001a2b3c4d5e" is stored as
  // "00:1a:2b:3c:4d:5e"; without a subtype it stays 0 and the hex is kept as it is.
  if (chassisSubtype != 0 || !chassisHex.empty()) {
    info.LldpLocChassis = {chassisSubtype, formatChassisId(chassisSubtype, chassisHex)};
  }
  if (!cdpId.empty() || cdpFormat != 0) info.CdpGlobalDevice = {cdpId, cdpFormat};
  // Both calls swallow their own errors, so the scalars already read are returned whatever happens
  // here.
  collectEntityChassis(ctx, c, info);
  firstInterfaceAddress(ctx, c, info);
  return info;
}

}  // namespace inventory_agent::collectors::snmp::device_import
