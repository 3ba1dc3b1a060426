// The uncached sections: IPv4 addresses, IPv4 default routes, Cisco port
// duplex, Cisco and Juniper VLANs, link aggregation and the OID support probe.
#include <fmt/format.h>

#include <string>

#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

// Four components of `parts` from `start` as dotted decimal, or nothing.
std::optional<std::string> extractIpFromOid(const std::vector<int64_t>& parts, int start) {
  // The sign test must come first: cast to size_t, -1 plus 4 wraps round to 3, and a name of three
  // or more components would pass the length test.
  if (start < 0 || parts.size() < static_cast<size_t>(start) + 4) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", parts[start], parts[start + 1], parts[start + 2], parts[start + 3]);
}

// (second-to-last, last) component of `name`, when it has two.
std::optional<std::pair<int32_t, int32_t>> lastTwo(std::string_view name) {
  // For a name ending in ".10.5" this gives (10, 5). A name that does not parse, or has a single
  // component, gives nothing, and the caller skips the row.
  base::Result<std::vector<int64_t>> p = ParseOidInts(name);
  if (!p.ok() || p->size() < 2) return std::nullopt;
  return std::pair{static_cast<int32_t>((*p)[p->size() - 2]), static_cast<int32_t>(p->back())};
}

// Describes where a route table keeps its index parts. Positions count components from 0 at the
// start of the full OID, column prefix included, and minParts is the shortest name that holds a
// whole row.
struct RouteShape {
  const char* root;
  int hashStart;
  size_t minParts;
  int destAt;
  int maskAt;     // -1: no mask in the index
  int nextHopAt;  // -1: the last four components
};

// inetCidrRouteIfIndex for IPv4 0.0.0.0/0, then ipCidrRouteIfIndex for 0.0.0.0 mask 0.0.0.0.
constexpr RouteShape kInetCidrDefault{"1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0", 13, 25, 13, -1, -1};
// The column takes components 0 to 10, so the destination sits at 11-14, the mask at 15-18, one
// service component at 19 and the next hop at 20-23: 24 in all. The root already spells out the
// zero destination and mask, which limits the walk to default routes.
constexpr RouteShape kIpCidrDefault{"1.3.6.1.2.1.4.24.4.1.5.0.0.0.0.0.0.0.0", 11, 24, 11, 15, 20};

// Walks one route column and takes destination and next hop from the row's index, since only the
// interface index is a value. Rows with an unusable name are skipped without failing the walk.
base::Error walkRoutes(const base::Context& ctx, RunnerClient& c, const RouteShape& shape,
                       DeviceRoutingTable& t) {
  return c.BulkWalkColumns(
      ctx, {Checked(ColumnHashed(shape.root, shape.hashStart,
                                 [&](uint32_t key, const Varbind& vb) {
                                   base::Result<std::vector<int64_t>> p = ParseOidInts(vb.Name);
                                   // Checked before any position is used, so a truncated index
                                   // cannot be read as a route.
                                   if (!p.ok() || p->size() < shape.minParts) return;
                                   std::optional<std::string> dest = extractIpFromOid(*p, shape.destAt);
                                   // Only the shape with a mask needs this test; the other pins
                                   // the prefix length in its root. An absent address compares
                                   // unequal to the text, so it drops the row too.
                                   if (shape.maskAt >= 0) {
                                     if (dest != "0.0.0.0" || extractIpFromOid(*p, shape.maskAt) != "0.0.0.0")
                                       return;
                                   }
                                   // The inetCidrRoute index has a policy part of variable length
                                   // before the next hop, so the hop is counted from the end. A
                                   // name of 27 components has it at 23 to 26.
                                   const int hopAt = shape.nextHopAt >= 0 ? shape.nextHopAt
                                                                          : static_cast<int>(p->size()) - 4;
                                   std::optional<std::string> hop = extractIpFromOid(*p, hopAt);
                                   // Nothing is stored until both addresses are known, so the
                                   // three maps always hold the same keys.
                                   if (!dest || !hop) return;
                                   t.Dests[key] = *dest;
                                   t.NextHops[key] = *hop;
                                   t.IfIndex[key] = PduToInt64(vb);
                                 }),
                    Want::kInteger, "routeIfIndex")});
}

// A ColumnHashed start -2 column that also records each row's two index components.
template <typename Key, typename Map>
Column pairKeyed(const char* oid, const char* name, Map& values, IndexMap<Key>* keys) {
  // The map key is a hash, from which the two index components can't be recovered; `keys` keeps
  // them beside the value. A second column of the same table may pass null, because its rows hash
  // to the keys the first column recorded.
  return Checked(ColumnHashed(oid, -2,
                              [&values, keys](uint32_t key, const Varbind& vb) {
                                std::optional<std::pair<int32_t, int32_t>> two = lastTwo(vb.Name);
                                if (!two) return;
                                values[key] = asInt(vb);
                                if (keys) (*keys)[key] = Key{two->first, two->second};
                              }),
                 Want::kInteger, name);
}

// The columns belong to one table and use the same row key, so a VLAN's name, state and interface
// index can be joined by key.
base::Error ciscoVtpVlans(const base::Context& ctx, RunnerClient& c, CiscoVlanState& s) {
  return c.BulkWalkColumns(
      ctx, {TableInto("1.3.6.1.4.1.9.9.46.1.3.1.1.4", Want::kAny, "vtpVlanName", s.VlanNames, PduToString),
            TableInto("1.3.6.1.4.1.9.9.46.1.3.1.1.2", Want::kInteger, "vtpVlanState", s.VtpVlanState, asInt),
            TableInto("1.3.6.1.4.1.9.9.46.1.3.1.1.18", Want::kInteger, "vtpVlanIfIndex", s.VtpVlanIfIndex,
                      asInt)});
}

// The VLAN lists are bitmaps split over four columns, so a port's full list is the four hex texts
// under its key taken together. They must be octets, while the status and native VLAN must be
// integers.
base::Error ciscoTrunkPorts(const base::Context& ctx, RunnerClient& c, CiscoVlanState& s) {
  return c.BulkWalkColumns(
      ctx, {TableInto("1.3.6.1.4.1.9.9.46.1.6.1.1.14", Want::kInteger, "vlanTrunkPortDynamicStatus",
                      s.VlanTrunkPortDynamicStatus, asInt),
            TableInto("1.3.6.1.4.1.9.9.46.1.6.1.1.5", Want::kInteger, "vlanTrunkPortNativeVlan",
                      s.VlanTrunkPortNativeVlan, asInt),
            TableInto("1.3.6.1.4.1.9.9.46.1.6.1.1.4", Want::kOctets, "vlanTrunkPortVlansEnabled",
                      s.VlanTrunkPortVlansEnabled, PduToHexString),
            TableInto("1.3.6.1.4.1.9.9.46.1.6.1.1.17", Want::kOctets, "vlanTrunkPortVlansEnabled2k",
                      s.VlanTrunkPortVlansEnabled2k, PduToHexString),
            TableInto("1.3.6.1.4.1.9.9.46.1.6.1.1.18", Want::kOctets, "vlanTrunkPortVlansEnabled3k",
                      s.VlanTrunkPortVlansEnabled3k, PduToHexString),
            TableInto("1.3.6.1.4.1.9.9.46.1.6.1.1.19", Want::kOctets, "vlanTrunkPortVlansEnabled4k",
                      s.VlanTrunkPortVlansEnabled4k, PduToHexString)});
}

// vmVlan of vmMembershipTable (…68.1.2.2.1.2), one row per access port by ifIndex.
base::Error ciscoAccessPorts(const base::Context& ctx, RunnerClient& c, CiscoVlanState& s) {
  return c.BulkWalkColumns(
      ctx, {TableInto("1.3.6.1.4.1.9.9.68.1.2.2.1.2", Want::kInteger, "vmVlan", s.VmVlan, asInt)});
}

// Passes the key map, so each hash can be traced to its VLAN and physical interface: an index
// ending in ".20.0" is kept as {20, 0}.
base::Error ciscoRoutedVlanInterfaces(const base::Context& ctx, RunnerClient& c, CiscoVlanState& s) {
  return c.BulkWalkColumns(ctx, {pairKeyed("1.3.6.1.4.1.9.9.128.1.1.1.1.3", "cviRoutedVlanIfIndex",
                                           s.CviRoutedVlanIfIndex, &s.CviVlanInterfaceIndexTableKeys)});
}

// Two tables share this walk. The first three columns use the VLAN table's row key, the last two a
// hash of port group and port, so the two sets of maps must not be joined by key. The last column
// names its key type explicitly because a null pointer gives the compiler nothing to deduce it
// from.
base::Error juniperVlans(const base::Context& ctx, RunnerClient& c, JuniperVlanState& s) {
  return c.BulkWalkColumns(
      ctx,
      {TableInto("1.3.6.1.4.1.2636.3.40.1.5.1.5.1.2", Want::kAny, "jnxExVlanName", s.JnxExVlanName,
                 PduToString),
       TableInto("1.3.6.1.4.1.2636.3.40.1.5.1.5.1.4", Want::kInteger, "jnxExVlanPortGroupInstance",
                 s.JnxExVlanPortGroupInstance, asInt),
       TableInto("1.3.6.1.4.1.2636.3.40.1.5.1.5.1.5", Want::kInteger, "jnxExVlanTag", s.JnxExVlanTag, asInt),
       pairKeyed("1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3", "jnxExVlanPortStatus", s.JnxExVlanPortVlanStatus,
                 &s.JnxExVlanPortGroupTableKeys),
       pairKeyed<JnxExVlanPortGroupTableKey>("1.3.6.1.4.1.2636.3.40.1.5.1.7.1.5", "jnxExVlanPortAccessMode",
                                             s.JnxExVlanPortAccessMode, nullptr)});
}

enum class Kind { kText, kNumber };
// One object to test and the member that receives its first value. Just one of the two member
// pointers is set, and `kind` says which; the fetch dereferences it without a null check.
struct Probe {
  const char* oid;
  Kind kind;
  std::string DeviceOidSupport::*text = nullptr;
  int64_t DeviceOidSupport::*number = nullptr;
};

// Building entries through text() and num() keeps the kind and the member pointer in step, and a
// member of the wrong type does not compile.
constexpr Probe text(const char* oid, std::string DeviceOidSupport::*m) {
  return {oid, Kind::kText, m, nullptr};
}
constexpr Probe num(const char* oid, int64_t DeviceOidSupport::*m) {
  return {oid, Kind::kNumber, nullptr, m};
}

using O = DeviceOidSupport;
// The OID's ending selects the request: write a scalar with its ".0" instance and a column without
// an index. A scalar lacking ".0" would be asked for with GETNEXT.
const Probe kProbes[] = {
    text("1.3.6.1.2.1.1.1.0", &O::SysDescr),
    num("1.3.6.1.2.1.2.2.1.3", &O::IfType),
    num("1.3.6.1.2.1.31.1.2.1.3", &O::IfStackStatus),
    num("1.2.840.10006.300.43.1.2.1.1.13", &O::Dot3adAggPortAttachedAggId),
    num("1.3.6.1.2.1.10.7.2.1.19", &O::Duplex),
    text("1.0.8802.1.1.2.1.4.1.1.7", &O::LldpRemPortId),
    text("1.3.111.2.802.1.1.13.1.4.1.1.8", &O::LldpV2RemPortId),
    text("1.3.6.1.4.1.9.9.23.1.2.1.1.7", &O::CdpCacheDevicePort),
    num("1.3.6.1.4.1.9.9.128.1.1.1.1.3", &O::CviRoutedVlanIfIndex),
    num("1.3.6.1.4.1.9.9.807.1.1.2.1.6", &O::CVpcPeerKeepAliveMsgSendInterface),
    num("1.3.6.1.4.1.9.5.1.4.1.1.10", &O::CiscoDuplex),
    num("1.3.6.1.4.1.9.9.46.1.3.1.1.18", &O::VtpVlanIfIndex),
    num("1.3.6.1.4.1.9.9.46.1.6.1.1.14", &O::VlanTrunkPortDynamicStatus),
    num("1.3.6.1.2.1.4.20.1.2", &O::IpAdEntIfIndex),
    num("1.3.6.1.2.1.4.24.4.1.5", &O::IpCidrRouteIfIndex),
    num("1.3.6.1.2.1.4.24.7.1.7", &O::InetCidrRouteIfIndex),
    num("1.3.6.1.2.1.4.21.1.2", &O::IpRouteIfIndex),
    num("1.3.6.1.2.1.17.7.1.4.2.1.6", &O::Dot1qVlanStatus),
    num("1.3.6.1.2.1.17.7.1.4.3.1.5", &O::Dot1qVlanStaticRowStatus),
    num("1.3.6.1.4.1.2636.3.40.1.5.1.3.1.3", &O::JnxVlanPortStatus),
    num("1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3", &O::JnxExVlanPortStatus),
};

// One probe: a GET of a scalar, a GETNEXT of a column. Only an agent error
// status counts as "not found"; other errors end the probe run.
base::Error fetchOidSupportPdu(const base::Context& ctx, RunnerClient& c, const Probe& p,
                               DeviceOidSupport& out) {
  const std::string_view oid = p.oid;
  // "1.3.6.1.2.1.1.1.0" is fetched directly, while "1.3.6.1.2.1.2.2.1.3" needs GETNEXT because the
  // index of its first row is unknown.
  const bool scalar = oid.ends_with(".0");
  base::Result<std::vector<Varbind>> r =
      scalar ? c.Get(ctx, {std::string(oid)}) : c.GetNext(ctx, {std::string(oid)});
  // An agent error status leaves the member at its default and counts as success, so the remaining
  // probes still run.
  if (!r.ok()) return base::Is(r.error(), ErrAgentStatus) ? base::Error{} : r.error();
  if (r->empty()) return {};
  const Varbind& vb = r->front();
  const std::string_view name = StripLeadingDot(vb.Name);
  // GETNEXT on an empty column answers with whatever object follows, so the name must lie below
  // the probed OID. The dot test matters: "1.3.6.1.2.1.2.2.1.30.1" starts with the text of
  // "1.3.6.1.2.1.2.2.1.3" but is another column. The size test before it keeps the index in range.
  const bool found =
      scalar ? name == oid : name.size() > oid.size() && name.starts_with(oid) && name[oid.size()] == '.';
  if (!found) return {};
  if (p.kind == Kind::kText)
    out.*p.text = PduToString(vb);
  else
    out.*p.number = asInt(vb);
  return {};
}

}  // namespace

// The device indexes this table by address, while the record is keyed by interface. The columns
// are therefore gathered per row suffix first and turned round once the walk is complete.
base::Result<DeviceIpAddresses> collectIpAddresses(const base::Context& ctx, RunnerClient& c) {
  struct Row {
    uint32_t ifIndex = 0;
    std::string address, netmask;
  };
  std::map<std::string, Row> rows;
  base::Error err = c.BulkWalkColumns(
      ctx, {Checked(ColumnSuffix("1.3.6.1.2.1.4.20.1.2",
                                 [&](const std::string& k, const Varbind& vb) {
                                   // Whichever column reaches a suffix first creates its row, so
                                   // the result does not depend on the order in which columns
                                   // arrive.
                                   rows[k].ifIndex = static_cast<uint32_t>(PduToUint(vb));
                                 }),
                    Want::kInteger, "ipAdEntIfIndex"),
            ColumnSuffix("1.3.6.1.2.1.4.20.1.1",
                         [&](const std::string& k, const Varbind& vb) { rows[k].address = PduToString(vb); }),
            ColumnSuffix("1.3.6.1.2.1.4.20.1.3", [&](const std::string& k, const Varbind& vb) {
              rows[k].netmask = PduToString(vb);
            })});
  if (!err.ok()) return err;
  DeviceIpAddresses out;
  for (const auto& [k, row] : rows) {
    // A row lacking its interface index or address can't be published. Index 0 doubles as the mark
    // for a value that never came.
    if (row.ifIndex == 0 || row.address.empty()) continue;
    out.IpAddress[row.ifIndex] = row.address;
    // Written even when the mask is empty, so both maps have the same keys and the mask belongs to
    // the address kept above.
    out.Netmask[row.ifIndex] = row.netmask;
  }
  return out;
}

// Asks inetCidrRouteTable first and turns to the older ipCidrRouteTable only when that gave no
// usable default route, so the result never mixes rows of both. An error in the first walk ends
// the section without trying the second.
base::Result<DeviceRoutingTable> CollectDefaultRoutes(const base::Context& ctx, RunnerClient& c) {
  DeviceRoutingTable t;
  if (base::Error err = walkRoutes(ctx, c, kInetCidrDefault, t); !err.ok()) return err;
  if (!t.Dests.empty()) return t;
  if (base::Error err = walkRoutes(ctx, c, kIpCidrDefault, t); !err.ok()) return err;
  return t;
}

base::Result<DevicePortDuplexStatus> collectPortDuplexStatus(const base::Context& ctx, RunnerClient& c) {
  DevicePortDuplexStatus out;
  // The handler's reference binds to the map inside `out`, not to this lambda's parameter, so it
  // is still valid when the walk runs after `col` has returned.
  auto col = [](const char* oid, const char* name, std::map<std::string, int64_t>& m) {
    return Checked(ColumnSuffix(oid, [&m](const std::string& k, const Varbind& vb) { m[k] = asInt(vb); }),
                   Want::kInteger, name);
  };
  base::Error err =
      c.BulkWalkColumns(ctx, {col("1.3.6.1.4.1.9.5.1.4.1.1.10", "portDuplex", out.PortDuplex),
                              col("1.3.6.1.4.1.9.5.1.4.1.1.11", "portIfIndex", out.PortIfIndex)});
  if (!err.ok()) return err;
  return out;
}

// Runs the Cisco groups and then the Juniper one, whatever the device's make. The first error
// stops the chain and discards the groups already read.
base::Result<DeviceVlanState> collectVlans(const base::Context& ctx, RunnerClient& c) {
  DeviceVlanState out;
  base::Error err = ciscoVtpVlans(ctx, c, out.Cisco);
  if (err.ok()) err = ciscoTrunkPorts(ctx, c, out.Cisco);
  if (err.ok()) err = ciscoAccessPorts(ctx, c, out.Cisco);
  if (err.ok()) err = ciscoRoutedVlanInterfaces(ctx, c, out.Cisco);
  if (err.ok()) err = juniperVlans(ctx, c, out.Juniper);
  if (!err.ok()) return err;
  return out;
}

// The change stamp is read in the same walk as the tables and is only reported here; unlike in the
// cached sections, it does not decide whether to walk.
base::Result<DeviceLagState> collectLags(const base::Context& ctx, RunnerClient& c) {
  DeviceLagState out;
  base::Error err = c.BulkWalkColumns(
      ctx, {Scalar("1.2.840.10006.300.43.1.3.0", Want::kInteger, "dot3adTablesLastChanged",
                   [&](const Varbind& vb) { out.Dot3adTablesLastChanged = asInt(vb); }),
            TableInto("1.2.840.10006.300.43.1.2.1.1.13", Want::kInteger, "dot3adAggPortAttachedAggID",
                      out.Dot3adAggPortAttachedAggId, asInt),
            TableInto("1.3.6.1.4.1.9.9.807.1.1.2.1.6", Want::kInteger, "cVpcPeerKeepAliveMsgSendInterface",
                      out.CVpcPeerKeepAliveMsgSendInterface, asInt)});
  if (!err.ok()) return err;
  return out;
}

// Sends one request per probe, in table order. An error other than an agent status ends the loop
// and drops the values found so far.
base::Result<DeviceOidSupport> collectOidSupport(const base::Context& ctx, RunnerClient& c) {
  DeviceOidSupport out;
  for (const Probe& p : kProbes) {
    if (base::Error err = fetchOidSupportPdu(ctx, c, p, out); !err.ok()) return err;
  }
  return out;
}

}  // namespace inventory_agent::collectors::snmp::device_import
