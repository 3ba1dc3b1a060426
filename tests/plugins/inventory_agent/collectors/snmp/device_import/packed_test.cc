/*
 * Round-trips the LLDP, CDP and interface records through Pack and Unpack, then hands Unpack
 * damaged bytes that it must refuse. Records are compared through bytes(), the CBOR form of their
 * JSON, so one comparison covers what ToJson writes; what it leaves out is compared member by
 * member. The damage cases are built by hand from the packed layout, scalars first and maps after
 * them, and most are gzipped so that they get past decompression to the record reader. A change to
 * the packed layout therefore has to be carried into those byte strings too.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/packed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compress/gzip.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

constexpr uint32_t kMaxKey = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kRawBytes("\xff\x00\xc3", 3);  // not UTF-8, with a NUL

// The record's JSON, raw bytes and all (dump() would refuse the text that is
// not UTF-8).
template <typename T>
std::vector<uint8_t> bytes(const T& v) {
  return nlohmann::ordered_json::to_cbor(ToJson(v));
}

template <typename T>
T roundTrip(const T& in) {
  // A refused Unpack is recorded without ending the test, so the caller's comparison still runs,
  // on whatever out then holds.
  T out;
  EXPECT_TRUE(Unpack(Pack(in), out));
  return out;
}

TEST(PackedTest, EveryKeptMemberComesBackExactly) {
  DeviceLldpState lldp;
  lldp.LldpLocChassisIdSubtype = kMin;
  lldp.LldpLocChassisId = kRawBytes;
  lldp.LldpLocSysName = "sw-1";
  lldp.LldpLocSysCapSupported = std::vector<int>{};  // empty, not null
  lldp.LldpLocSysCapEnabled = std::vector<int>{2, 4, -1};
  lldp.LldpXMedLocAssetId = "asset";
  lldp.LldpStatsRemTablesLastChangeTime = kMax;
  // Keys 0 and 4294967295 are the two ends of the key range, and the texts include an empty one
  // and one with a NUL inside.
  lldp.LldpLocPortId = {{0, ""}, {7, "Gi0/7"}, {kMaxKey, kRawBytes}};
  // Null, empty and filled lists sit side by side in one map, since each has to come back as
  // itself.
  lldp.LldpRemSysCapSupported = {{1, std::nullopt}, {2, std::vector<int>{}}, {3, std::vector<int>{5}}};
  lldp.LldpRemChassisIdSubtype = {{1, -1}, {2, 0}, {3, kMax}};
  lldp.LldpXMedRemAssetId = {{kMaxKey, "last"}};
  const DeviceLldpState l = roundTrip(lldp);
  EXPECT_EQ(bytes(l), bytes(lldp));
  // Top-level capabilities are left out of the JSON when empty or null; the
  // record still tells them apart.
  EXPECT_EQ(l.LldpLocSysCapSupported, lldp.LldpLocSysCapSupported);
  EXPECT_EQ(l.LldpLocSysCapEnabled, lldp.LldpLocSysCapEnabled);
  EXPECT_EQ(l.LldpLocChassisId, kRawBytes);

  DeviceCdpState cdp;
  cdp.CdpGlobalRun = true;
  cdp.CdpGlobalDeviceId = "core-1";
  cdp.CdpGlobalLastChange = 6972053;
  cdp.CdpInterfaceEnable = {{1, false}, {2, true}};
  cdp.CdpCacheAddress = {{10001, "10.0.0.1"}};
  cdp.CdpCacheLastChange = {{10001, 0}, {10002, -5}};
  EXPECT_EQ(bytes(roundTrip(cdp)), bytes(cdp));

  DeviceInterfaces ifs;
  ifs.IfPhysAddress = {{1, "00:1a:2b:3c:4d:5e"}, {2, ""}};
  ifs.IfType = {{1, 6}, {2, 24}};
  ifs.IfName = {{1, "Gi0/1"}, {kMaxKey, "Gi9/9"}};
  ifs.IfAlias = {{1, kRawBytes}};
  ifs.IfDescr = {{1, "GigabitEthernet0/1"}};
  // Copied before the members below are set, so bare holds just what should survive packing.
  DeviceInterfaces bare = ifs;
  // What every run reads afresh is not kept.
  ifs.ReadFromCache = true;
  ifs.IfTableLastChange = 9157;
  ifs.IfSpeedBps = {{1, 1000000000}};
  ifs.IfStackStatus = {{77, 1}};
  ifs.IfStackTableKeys = {{77, {1, 2}}};
  EXPECT_EQ(bytes(roundTrip(ifs)), bytes(bare));
}

TEST(PackedTest, DamagedInputIsRefused) {
  DeviceCdpState cdp;
  cdp.CdpCacheDeviceId = {{1, "a"}, {2, "b"}};
  const std::string good = Pack(cdp);
  // The scalars in packing order (run, device id, format, last change); the
  // 13 maps follow.
  const std::string head("\x01\x00\x00\x00", 4);
  struct Case {
    const char* name;
    std::string in;
    bool gzip;
  };
  // Numbers are varints of seven bits a byte, low bits first. The count ff ff ff ff 0f is
  // 4294967295 entries with no input behind it, and the key 80 80 80 80 10 is 16 << 28 =
  // 4294967296, one above the largest. The text case announces 0x10 = 16 bytes and supplies two.
  // In the repeated key case the second key is written as 0, a step of nothing from the first key,
  // 1.
  const Case cases[] = {
      {"not gzip", "plain", false},
      {"truncated gzip", good.substr(0, good.size() - 1), false},
      {"empty record", "", true},
      {"bool over 1", std::string("\x02\x00\x00\x00", 4), true},
      {"map count past the input", head + "\xff\xff\xff\xff\x0f", true},
      {"text past the input", head + std::string("\x00\x01\x01\x10", 4) + "ab", true},
      {"repeated key", head + std::string("\x02\x01\x01\x00\x01", 5), true},
      {"key over 32 bits", head + std::string("\x01\x80\x80\x80\x80\x10\x00", 7), true},
      {"varint over 64 bits", std::string(12, '\xff'), true},
      {"trailing byte", head + std::string(13, '\x00') + "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceCdpState out;
    EXPECT_FALSE(Unpack(c.gzip ? compress::GzipCompress(c.in) : c.in, out));
  }
  DeviceCdpState out;
  // The same bytes as the last case without its "x" are accepted, which shows that the extra byte
  // alone caused that refusal.
  EXPECT_TRUE(Unpack(compress::GzipCompress(head + std::string(13, '\x00')), out));  // the empty maps
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::device_import
