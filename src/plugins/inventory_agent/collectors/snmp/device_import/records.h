// The records a device import reports, their JSON forms, and the state it
// keeps between runs.
//
// JSON rules shared by every record here: members are written in declaration
// order; a member is left out when it is 0, false, empty text, an empty map or
// list, or absent, unless its comment says "always"; maps keyed by a number are
// objects whose member names are the decimal key (ascending). Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace inventory_agent::collectors::snmp::device_import {

template <typename V>
using IndexMap = std::map<uint32_t, V>;
// LLDP capability bits; absent (null) when the value was not a hex byte.
using Capabilities = std::optional<std::vector<int>>;

struct LldpChassisId {
  int64_t IdSubtype = 0;
  std::string Id;
};

struct CdpDeviceId {
  std::string Id;
  int64_t Format = 0;
};

struct DeviceInfo {
  std::string EntPhysicalSerialNum;
  std::string EntPhysicalModelName;
  std::string Dot1dBaseBridgeAddress;
  std::string LldpXMedLocSerialNum;
  std::string LldpXMedLocMfgName;
  std::string LldpXMedLocModelName;
  LldpChassisId LldpLocChassis;  // always
  Capabilities LldpLocSysCapEnabled;
  CdpDeviceId CdpGlobalDevice;  // always
  std::string EngineId;
  std::string IfPhysAddress;
  std::string SysName;
  std::string SysObjectId;
  int64_t SysServices = 0;
  std::string SysDescr;
};

struct IfStackTableKey {
  int32_t IfStackHigherLayer = 0;
  int32_t IfStackLowerLayer = 0;
};

struct DeviceInterfaces {
  bool ReadFromCache = false;  // always
  int64_t IfTableLastChange = 0;
  IndexMap<std::string> IfPhysAddress;
  IndexMap<int64_t> IfType;
  IndexMap<std::string> IfName;
  IndexMap<std::string> IfAlias;
  IndexMap<std::string> IfDescr;
  IndexMap<uint64_t> IfSpeedBps;
  IndexMap<IfStackTableKey> IfStackTableKeys;  // keyed by the row hash
  IndexMap<int64_t> IfStackStatus;             // keyed by the row hash
};

struct DeviceLldpState {
  bool ReadFromCache = false;  // always
  int64_t LldpLocChassisIdSubtype = 0;
  std::string LldpLocChassisId;
  std::string LldpLocSysName;
  std::string LldpLocSysDesc;
  Capabilities LldpLocSysCapSupported;
  Capabilities LldpLocSysCapEnabled;
  std::string LldpXMedLocSerialNum;
  std::string LldpXMedLocMfgName;
  std::string LldpXMedLocModelName;
  std::string LldpXMedLocAssetId;
  int64_t LldpStatsRemTablesLastChangeTime = 0;
  IndexMap<int64_t> LldpLocPortIdSubtype;
  IndexMap<std::string> LldpLocPortId;
  IndexMap<std::string> LldpLocPortDesc;
  IndexMap<int64_t> LldpRemChassisIdSubtype;
  IndexMap<std::string> LldpRemChassisId;
  IndexMap<int64_t> LldpRemPortIdSubtype;
  IndexMap<std::string> LldpRemPortId;
  IndexMap<std::string> LldpRemPortDesc;
  IndexMap<std::string> LldpRemSysName;
  IndexMap<std::string> LldpRemSysDesc;
  IndexMap<Capabilities> LldpRemSysCapSupported;  // entries may be [] or null
  IndexMap<Capabilities> LldpRemSysCapEnabled;
  IndexMap<std::string> LldpXMedRemSerialNum;
  IndexMap<std::string> LldpXMedRemMfgName;
  IndexMap<std::string> LldpXMedRemModelName;
  IndexMap<std::string> LldpXMedRemAssetId;
};

struct DeviceCdpState {
  bool ReadFromCache = false;  // always
  bool CdpGlobalRun = false;
  std::string CdpGlobalDeviceId;
  int64_t CdpGlobalDeviceIdFormat = 0;
  int64_t CdpGlobalLastChange = 0;
  IndexMap<bool> CdpInterfaceEnable;  // false entries are written
  IndexMap<std::string> CdpInterfaceName;
  IndexMap<int64_t> CdpCacheAddressType;
  IndexMap<std::string> CdpCacheAddress;
  IndexMap<std::string> CdpCacheVersion;
  IndexMap<std::string> CdpCacheDeviceId;
  IndexMap<std::string> CdpCacheDevicePort;
  IndexMap<std::string> CdpCachePlatform;
  IndexMap<std::string> CdpCacheCapabilities;
  IndexMap<std::string> CdpCacheVtpMgmtDomain;
  IndexMap<int64_t> CdpCacheNativeVlan;
  IndexMap<int64_t> CdpCacheDuplex;
  IndexMap<int64_t> CdpCacheLastChange;
};

struct DeviceIpAddresses {
  IndexMap<std::string> IpAddress;
  IndexMap<std::string> Netmask;
};

// The three maps share the route key (a hash of the row index).
struct DeviceRoutingTable {
  IndexMap<std::string> Dests;
  IndexMap<std::string> NextHops;
  IndexMap<int64_t> IfIndex;
};

// Keyed by the portTable index text "module.port".
struct DevicePortDuplexStatus {
  std::map<std::string, int64_t> PortDuplex;
  std::map<std::string, int64_t> PortIfIndex;
};

struct CviVlanInterfaceIndexTableKey {
  int32_t CviVlanId = 0;
  int32_t CviPhysicalIfIndex = 0;
};

struct CiscoVlanState {
  IndexMap<std::string> VlanNames;
  IndexMap<int64_t> VtpVlanState;
  IndexMap<int64_t> VtpVlanIfIndex;
  IndexMap<int64_t> VlanTrunkPortDynamicStatus;
  IndexMap<int64_t> VlanTrunkPortNativeVlan;
  IndexMap<std::string> VlanTrunkPortVlansEnabled;
  IndexMap<std::string> VlanTrunkPortVlansEnabled2k;
  IndexMap<std::string> VlanTrunkPortVlansEnabled3k;
  IndexMap<std::string> VlanTrunkPortVlansEnabled4k;
  IndexMap<int64_t> VmVlan;
  IndexMap<CviVlanInterfaceIndexTableKey> CviVlanInterfaceIndexTableKeys;
  IndexMap<int64_t> CviRoutedVlanIfIndex;
};

struct JnxExVlanPortGroupTableKey {
  int32_t JnxExVlanPortGroupIndex = 0;
  int32_t JnxExVlanPortVlanPort = 0;
};

struct JuniperVlanState {
  IndexMap<std::string> JnxExVlanName;
  IndexMap<int64_t> JnxExVlanPortGroupInstance;
  IndexMap<int64_t> JnxExVlanTag;
  IndexMap<JnxExVlanPortGroupTableKey> JnxExVlanPortGroupTableKeys;
  IndexMap<int64_t> JnxExVlanPortVlanStatus;
  IndexMap<int64_t> JnxExVlanPortAccessMode;
};

struct DeviceVlanState {
  CiscoVlanState Cisco;      // always
  JuniperVlanState Juniper;  // always
};

struct DeviceLagState {
  int64_t Dot3adTablesLastChanged = 0;
  IndexMap<int64_t> Dot3adAggPortAttachedAggId;
  IndexMap<int64_t> CVpcPeerKeepAliveMsgSendInterface;
};

// One member per probed object: the first value the device returned.
struct DeviceOidSupport {
  std::string SysDescr;
  int64_t IfType = 0;
  int64_t IfStackStatus = 0;
  int64_t Dot3adAggPortAttachedAggId = 0;
  int64_t Duplex = 0;
  std::string LldpRemPortId;
  std::string LldpV2RemPortId;
  std::string CdpCacheDevicePort;
  int64_t CviRoutedVlanIfIndex = 0;
  int64_t CVpcPeerKeepAliveMsgSendInterface = 0;
  int64_t CiscoDuplex = 0;
  int64_t VtpVlanIfIndex = 0;
  int64_t VlanTrunkPortDynamicStatus = 0;
  int64_t IpAdEntIfIndex = 0;
  int64_t IpCidrRouteIfIndex = 0;
  int64_t InetCidrRouteIfIndex = 0;
  int64_t IpRouteIfIndex = 0;
  int64_t Dot1qVlanStatus = 0;
  int64_t Dot1qVlanStaticRowStatus = 0;
  int64_t JnxVlanPortStatus = 0;
  int64_t JnxExVlanPortStatus = 0;
};

// "pass" or "fail" per section; empty when the section did not run.
struct DeviceImportStatus {
  std::string DeviceQueryOidSupport;
  std::string DeviceQueryExtendedInterface;
  std::string DeviceQueryInterfaces;
  std::string DeviceQueryAddresses;
  std::string DeviceQueryRoutes;
  std::string DeviceQueryDuplex;
  std::string DeviceQueryVlans;
  std::string DeviceQueryLags;
  std::string TopoQueryLldp;
  std::string TopoQueryCdp;
};

// A cached section: the device's change stamp when it was read, and the
// record in packed form (packed.h). Immutable once built.
struct CacheEntry {
  int64_t LastChange = 0;
  std::string Packed;
};

// What one import hands to the next run of the same collection. An entry is
// kept only for a section that passed under a change stamp (0 means the
// device gives none, and such a section is walked every time); entries are
// shared with the previous state until a section replaces them.
struct ImportState {
  std::shared_ptr<const CacheEntry> Cdp;
  std::shared_ptr<const CacheEntry> Lldp;
  std::shared_ptr<const CacheEntry> Interfaces;
};

nlohmann::ordered_json ToJson(const DeviceInfo& v);
nlohmann::ordered_json ToJson(const DeviceInterfaces& v);
nlohmann::ordered_json ToJson(const DeviceLldpState& v);
nlohmann::ordered_json ToJson(const DeviceCdpState& v);
nlohmann::ordered_json ToJson(const DeviceIpAddresses& v);
nlohmann::ordered_json ToJson(const DeviceRoutingTable& v);
nlohmann::ordered_json ToJson(const DevicePortDuplexStatus& v);
nlohmann::ordered_json ToJson(const DeviceVlanState& v);
nlohmann::ordered_json ToJson(const DeviceLagState& v);
nlohmann::ordered_json ToJson(const DeviceOidSupport& v);
nlohmann::ordered_json ToJson(const DeviceImportStatus& v);

}  // namespace inventory_agent::collectors::snmp::device_import
