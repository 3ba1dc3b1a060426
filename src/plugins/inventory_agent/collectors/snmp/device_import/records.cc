/*
 * Converts the device import records to JSON for publishing. Each ToJson overload chains calls on
 * an Obj builder, which leaves out empty members and passes the rest to value(); that function
 * recurses through maps and turns table keys into small objects. The JSON type keeps insertion
 * order, so the order of the chained calls is the order of the output. The key strings are written
 * out by hand and do not follow a renamed C++ member.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"

#include <string>
#include <type_traits>

namespace inventory_agent::collectors::snmp::device_import {
namespace {

using J = nlohmann::ordered_json;

// Declared ahead of the templates because the map overload below calls value() on its elements.
// Argument-dependent lookup does not reach into this unnamed namespace, so without these lines the
// generic template would be chosen for the key structs.
J value(const IfStackTableKey& k);
J value(const CviVlanInterfaceIndexTableKey& k);
J value(const JnxExVlanPortGroupTableKey& k);

template <typename T>
J value(const T& v) {
  if constexpr (std::is_same_v<T, Capabilities>) {
    // A null list is reached here as an element of a map, where it becomes JSON null; as a direct
    // member, omit() has already dropped it. An empty list inside a map becomes [].
    return v ? J(*v) : J(nullptr);
  } else {
    return J(v);
  }
}

// JSON object keys must be strings, so numeric keys are written in decimal. Entries come out in
// map order, which for numbers puts 2 before 10. Nothing is filtered at this level: an entry with
// an empty text or a zero stays, since its key alone says that the row exists.
template <typename K, typename V>
J value(const std::map<K, V>& m) {
  J out = J::object();
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<K, std::string>) {
      out[k] = value(v);
    } else {
      out[std::to_string(k)] = value(v);
    }
  }
  return out;
}

// Decides what omit() leaves out: zero and false for numbers and flags, a null or empty capability
// list, and anything else whose empty() is true. A reader of the JSON therefore cannot tell a zero
// scalar from one that was not received.
template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Capabilities>) {
    return !v || v->empty();
  } else {
    return v.empty();
  }
}

// Builds one object in member order, leaving out empty members.
class Obj {
 public:
  // Returns the builder itself so that calls can be chained. The emptiness test covers only the
  // member as a whole, not the entries inside a map.
  template <typename T>
  Obj& omit(const char* key, const T& v) {
    if (!isEmpty(v)) j_[key] = value(v);
    return *this;
  }
  // For members whose presence matters even when they are false or an empty object.
  Obj& always(const char* key, J v) {
    j_[key] = std::move(v);
    return *this;
  }
  // Moves the object out, so this is the last call on a builder.
  J done() { return std::move(j_); }

 private:
  J j_ = J::object();
};

// A zero layer is left out: the pair {0, 5}, where nothing is stacked above interface 5, becomes
// an object with only ifStackLowerLayer.
J value(const IfStackTableKey& k) {
  return Obj()
      .omit("ifStackHigherLayer", k.IfStackHigherLayer)
      .omit("ifStackLowerLayer", k.IfStackLowerLayer)
      .done();
}
// As with the stack key, a part that is zero is missing from the object.
J value(const CviVlanInterfaceIndexTableKey& k) {
  return Obj().omit("cviVlanId", k.CviVlanId).omit("cviPhysicalIfIndex", k.CviPhysicalIfIndex).done();
}
J value(const JnxExVlanPortGroupTableKey& k) {
  return Obj()
      .omit("jnxExVlanPortGroupIndex", k.JnxExVlanPortGroupIndex)
      .omit("jnxExVlanPortVlanPort", k.JnxExVlanPortVlanPort)
      .done();
}

// The enabled-VLAN maps stay four separate keys and are not merged here. With nothing collected
// the result is an empty object, which ToJson(const DeviceVlanState&) still writes.
J cisco(const CiscoVlanState& v) {
  return Obj()
      .omit("vlanNames", v.VlanNames)
      .omit("vtpVlanState", v.VtpVlanState)
      .omit("vtpVlanIfIndex", v.VtpVlanIfIndex)
      .omit("vlanTrunkPortDynamicStatus", v.VlanTrunkPortDynamicStatus)
      .omit("vlanTrunkPortNativeVlan", v.VlanTrunkPortNativeVlan)
      .omit("vlanTrunkPortVlansEnabled", v.VlanTrunkPortVlansEnabled)
      .omit("vlanTrunkPortVlansEnabled2k", v.VlanTrunkPortVlansEnabled2k)
      .omit("vlanTrunkPortVlansEnabled3k", v.VlanTrunkPortVlansEnabled3k)
      .omit("vlanTrunkPortVlansEnabled4k", v.VlanTrunkPortVlansEnabled4k)
      .omit("vmVlan", v.VmVlan)
      .omit("cviVlanInterfaceIndexTableKeys", v.CviVlanInterfaceIndexTableKeys)
      .omit("cviRoutedVlanIfIndex", v.CviRoutedVlanIfIndex)
      .done();
}

// Built in the same way as cisco(); the port group keys pass through the map overload to the
// value() for their struct.
J juniper(const JuniperVlanState& v) {
  return Obj()
      .omit("jnxExVlanName", v.JnxExVlanName)
      .omit("jnxExVlanPortGroupInstance", v.JnxExVlanPortGroupInstance)
      .omit("jnxExVlanTag", v.JnxExVlanTag)
      .omit("jnxExVlanPortGroupTableKeys", v.JnxExVlanPortGroupTableKeys)
      .omit("jnxExVlanPortVlanStatus", v.JnxExVlanPortVlanStatus)
      .omit("jnxExVlanPortAccessMode", v.JnxExVlanPortAccessMode)
      .done();
}

}  // namespace

// The chassis and CDP device ids are nested objects that are written even when both their parts
// are empty, so a reader finds {} there and not a missing key.
J ToJson(const DeviceInfo& v) {
  return Obj()
      .omit("entPhysicalSerialNum", v.EntPhysicalSerialNum)
      .omit("entPhysicalModelName", v.EntPhysicalModelName)
      .omit("dot1dBaseBridgeAddress", v.Dot1dBaseBridgeAddress)
      .omit("lldpXMedLocSerialNum", v.LldpXMedLocSerialNum)
      .omit("lldpXMedLocMfgName", v.LldpXMedLocMfgName)
      .omit("lldpXMedLocModelName", v.LldpXMedLocModelName)
      .always("lldpLocChassis",
              Obj().omit("idSubtype", v.LldpLocChassis.IdSubtype).omit("id", v.LldpLocChassis.Id).done())
      .omit("lldpLocSysCapEnabled", v.LldpLocSysCapEnabled)
      .always("cdpGlobalDevice",
              Obj().omit("id", v.CdpGlobalDevice.Id).omit("format", v.CdpGlobalDevice.Format).done())
      .omit("engineId", v.EngineId)
      .omit("ifPhysAddress", v.IfPhysAddress)
      .omit("sysName", v.SysName)
      .omit("sysObjectId", v.SysObjectId)
      .omit("sysServices", v.SysServices)
      .omit("sysDescr", v.SysDescr)
      .done();
}

// readFromCache uses always() because omit() would drop it whenever it is false, which is the case
// for a freshly walked table.
J ToJson(const DeviceInterfaces& v) {
  return Obj()
      .always("readFromCache", v.ReadFromCache)
      .omit("ifTableLastChange", v.IfTableLastChange)
      .omit("ifPhysAddress", v.IfPhysAddress)
      .omit("ifType", v.IfType)
      .omit("ifName", v.IfName)
      .omit("ifAlias", v.IfAlias)
      .omit("ifDescr", v.IfDescr)
      .omit("ifSpeedBps", v.IfSpeedBps)
      .omit("ifStackTableKeys", v.IfStackTableKeys)
      .omit("ifStackStatus", v.IfStackStatus)
      .done();
}

// Scalars and per-port maps share one flat object. The maps are keyed by port number as text, so a
// neighbour's values are gathered by looking up the same key in each lldpRem map.
J ToJson(const DeviceLldpState& v) {
  return Obj()
      .always("readFromCache", v.ReadFromCache)
      .omit("lldpLocChassisIdSubtype", v.LldpLocChassisIdSubtype)
      .omit("lldpLocChassisId", v.LldpLocChassisId)
      .omit("lldpLocSysName", v.LldpLocSysName)
      .omit("lldpLocSysDesc", v.LldpLocSysDesc)
      .omit("lldpLocSysCapSupported", v.LldpLocSysCapSupported)
      .omit("lldpLocSysCapEnabled", v.LldpLocSysCapEnabled)
      .omit("lldpXMedLocSerialNum", v.LldpXMedLocSerialNum)
      .omit("lldpXMedLocMfgName", v.LldpXMedLocMfgName)
      .omit("lldpXMedLocModelName", v.LldpXMedLocModelName)
      .omit("lldpXMedLocAssetId", v.LldpXMedLocAssetId)
      .omit("lldpStatsRemTablesLastChangeTime", v.LldpStatsRemTablesLastChangeTime)
      .omit("lldpLocPortIdSubtype", v.LldpLocPortIdSubtype)
      .omit("lldpLocPortId", v.LldpLocPortId)
      .omit("lldpLocPortDesc", v.LldpLocPortDesc)
      .omit("lldpRemChassisIdSubtype", v.LldpRemChassisIdSubtype)
      .omit("lldpRemChassisId", v.LldpRemChassisId)
      .omit("lldpRemPortIdSubtype", v.LldpRemPortIdSubtype)
      .omit("lldpRemPortId", v.LldpRemPortId)
      .omit("lldpRemPortDesc", v.LldpRemPortDesc)
      .omit("lldpRemSysName", v.LldpRemSysName)
      .omit("lldpRemSysDesc", v.LldpRemSysDesc)
      .omit("lldpRemSysCapSupported", v.LldpRemSysCapSupported)
      .omit("lldpRemSysCapEnabled", v.LldpRemSysCapEnabled)
      .omit("lldpXMedRemSerialNum", v.LldpXMedRemSerialNum)
      .omit("lldpXMedRemMfgName", v.LldpXMedRemMfgName)
      .omit("lldpXMedRemModelName", v.LldpXMedRemModelName)
      .omit("lldpXMedRemAssetId", v.LldpXMedRemAssetId)
      .done();
}

// cdpGlobalRun is missing when false, while cdpInterfaceEnable keeps its false entries: an
// interface 7 with CDP off appears as "7": false.
J ToJson(const DeviceCdpState& v) {
  return Obj()
      .always("readFromCache", v.ReadFromCache)
      .omit("cdpGlobalRun", v.CdpGlobalRun)
      .omit("cdpGlobalDeviceId", v.CdpGlobalDeviceId)
      .omit("cdpGlobalDeviceIdFormat", v.CdpGlobalDeviceIdFormat)
      .omit("cdpGlobalLastChange", v.CdpGlobalLastChange)
      .omit("cdpInterfaceEnable", v.CdpInterfaceEnable)
      .omit("cdpInterfaceName", v.CdpInterfaceName)
      .omit("cdpCacheAddressType", v.CdpCacheAddressType)
      .omit("cdpCacheAddress", v.CdpCacheAddress)
      .omit("cdpCacheVersion", v.CdpCacheVersion)
      .omit("cdpCacheDeviceId", v.CdpCacheDeviceId)
      .omit("cdpCacheDevicePort", v.CdpCacheDevicePort)
      .omit("cdpCachePlatform", v.CdpCachePlatform)
      .omit("cdpCacheCapabilities", v.CdpCacheCapabilities)
      .omit("cdpCacheVtpMgmtDomain", v.CdpCacheVtpMgmtDomain)
      .omit("cdpCacheNativeVlan", v.CdpCacheNativeVlan)
      .omit("cdpCacheDuplex", v.CdpCacheDuplex)
      .omit("cdpCacheLastChange", v.CdpCacheLastChange)
      .done();
}

// A record with no addresses gives an empty object, not null.
J ToJson(const DeviceIpAddresses& v) {
  return Obj().omit("ipAddress", v.IpAddress).omit("netmask", v.Netmask).done();
}

J ToJson(const DeviceRoutingTable& v) {
  return Obj().omit("dests", v.Dests).omit("nextHops", v.NextHops).omit("ifIndex", v.IfIndex).done();
}

J ToJson(const DevicePortDuplexStatus& v) {
  return Obj().omit("portDuplex", v.PortDuplex).omit("portIfIndex", v.PortIfIndex).done();
}

// Both vendor objects are written for every device, so one without VLAN data gives
// {"ciscoVlanState": {}, "juniperVlanState": {}}.
J ToJson(const DeviceVlanState& v) {
  return Obj().always("ciscoVlanState", cisco(v.Cisco)).always("juniperVlanState", juniper(v.Juniper)).done();
}

// A last-changed value of zero is left out like any other zero.
J ToJson(const DeviceLagState& v) {
  return Obj()
      .omit("dot3adTablesLastChanged", v.Dot3adTablesLastChanged)
      .omit("dot3adAggPortAttachedAggId", v.Dot3adAggPortAttachedAggId)
      .omit("cVpcPeerKeepAliveMsgSendInterface", v.CVpcPeerKeepAliveMsgSendInterface)
      .done();
}

// A missing key here stands for a member at its false, zero or empty value, so readers should take
// absence as that default.
J ToJson(const DeviceOidSupport& v) {
  return Obj()
      .omit("sysDescr", v.SysDescr)
      .omit("ifType", v.IfType)
      .omit("ifStackStatus", v.IfStackStatus)
      .omit("dot3adAggPortAttachedAggId", v.Dot3adAggPortAttachedAggId)
      .omit("duplex", v.Duplex)
      .omit("lldpRemPortId", v.LldpRemPortId)
      .omit("lldpV2RemPortId", v.LldpV2RemPortId)
      .omit("cdpCacheDevicePort", v.CdpCacheDevicePort)
      .omit("cviRoutedVlanIfIndex", v.CviRoutedVlanIfIndex)
      .omit("cVpcPeerKeepAliveMsgSendInterface", v.CVpcPeerKeepAliveMsgSendInterface)
      .omit("ciscoDuplex", v.CiscoDuplex)
      .omit("vtpVlanIfIndex", v.VtpVlanIfIndex)
      .omit("vlanTrunkPortDynamicStatus", v.VlanTrunkPortDynamicStatus)
      .omit("ipAdEntIfIndex", v.IpAdEntIfIndex)
      .omit("ipCidrRouteIfIndex", v.IpCidrRouteIfIndex)
      .omit("inetCidrRouteIfIndex", v.InetCidrRouteIfIndex)
      .omit("ipRouteIfIndex", v.IpRouteIfIndex)
      .omit("dot1qVlanStatus", v.Dot1qVlanStatus)
      .omit("dot1qVlanStaticRowStatus", v.Dot1qVlanStaticRowStatus)
      .omit("jnxVlanPortStatus", v.JnxVlanPortStatus)
      .omit("jnxExVlanPortStatus", v.JnxExVlanPortStatus)
      .done();
}

// These keys are in snake case, unlike the camel case of the other records, and a section whose
// status is empty has no key at all.
J ToJson(const DeviceImportStatus& v) {
  return Obj()
      .omit("device_query_oid_support", v.DeviceQueryOidSupport)
      .omit("device_query_extended_interface", v.DeviceQueryExtendedInterface)
      .omit("device_query_interfaces", v.DeviceQueryInterfaces)
      .omit("device_query_addresses", v.DeviceQueryAddresses)
      .omit("device_query_routes", v.DeviceQueryRoutes)
      .omit("device_query_duplex", v.DeviceQueryDuplex)
      .omit("device_query_vlans", v.DeviceQueryVlans)
      .omit("device_query_lags", v.DeviceQueryLags)
      .omit("topo_query_lldp", v.TopoQueryLldp)
      .omit("topo_query_cdp", v.TopoQueryCdp)
      .done();
}

}  // namespace inventory_agent::collectors::snmp::device_import
