/*
 * Checks how raw SNMP octets, given as hex text, become MAC addresses, network addresses, names
 * and capability lists. Input that does not fit a format mostly comes back as it was, so a caller
 * still has something to show.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/formatters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace inventory_agent::collectors::snmp::device_import {
namespace {

TEST(FormattersTest, HexToText) {
  struct Case {
    std::string hex, mac, decoded, network;
  };
  // A zero byte ends decoded text, so "4769300000" gives "Gi0", while bytes outside ASCII leave
  // the hex as it is. A network address starts with a family byte, 01 or 02, and needs exactly 4
  // or 16 bytes after it.
  const Case cases[] = {
      {"001a2b3c4d5e", "00:1a:2b:3c:4d:5e", "", "001a2b3c4d5e"},
      {"4769302f31", "47:69:30:2f:31", "Gi0/1", "4769302f31"},
      {"4769300000", "47:69:30:00:00", "Gi0", "4769300000"},
      {"c3a9", "c3:a9", "c3a9", "c3a9"},
      {"41", "41", "A", "41"},
      {"0a0d", "0a:0d", "\n\r", "0a0d"},
      {"zz", "zz", "zz", "zz"},
      {"abc", "abc", "0abc", "abc"},
      {"", "", "", ""},
      {"01c0a80001", "01:c0:a8:00:01", "01c0a80001", "192.168.0.1"},
      {"01c0a800", "01:c0:a8:00", "01c0a800", "01c0a800"},
      {"0220010db8000000000000000000000001", "02:20:01:0d:b8:00:00:00:00:00:00:00:00:00:00:00:01",
       "0220010db8000000000000000000000001", "2001:0db8:0000:0000:0000:0000:0000:0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(formatMacAddress(c.hex), c.mac);
    EXPECT_EQ(formatNetworkAddress(c.hex), c.network);
    EXPECT_EQ(decodeHexString(c.hex), c.decoded);
  }
}

TEST(FormattersTest, ChassisAndPortIdsBySubtype) {
  const std::string name = "73772d636f72652d31";  // sw-core-1
  struct Case {
    int64_t subtype;
    std::string hex, chassis, port;
  };
  // The same subtype number means different things for the two ids: a MAC address is 4 for a
  // chassis but 3 for a port. Subtypes 0 and 8 return the hex untouched.
  const Case cases[] = {
      {1, name, "sw-core-1", "sw-core-1"},
      {2, name, "sw-core-1", "sw-core-1"},
      {3, "001a2b3c4d5e", "", "00:1a:2b:3c:4d:5e"},  // a zero byte ends the text
      {4, "001a2b3c4d5e", "00:1a:2b:3c:4d:5e", "001a2b3c4d5e"},
      {4, "30303a31613a32623a33633a34643a3565", "00:1a:2b:3c:4d:5e", "30303a31613a32623a33633a34643a3565"},
      {5, "010a000001", "10.0.0.1", "\x01\n"},
      {6, name, "sw-core-1", "sw-core-1"},
      {7, name, "sw-core-1", "sw-core-1"},
      {0, name, name, name},
      {8, name, name, name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype);
    EXPECT_EQ(formatChassisId(c.subtype, c.hex), c.chassis);
    EXPECT_EQ(formatPortId(c.subtype, c.hex), c.port);
  }
}

TEST(FormattersTest, SystemCapabilities) {
  auto text = [](std::string_view hex) {
    const Capabilities caps = parseSystemCapability(hex);
    return caps ? nlohmann::json(*caps).dump() : std::string("null");
  };
  // Bits are numbered from the top of the first byte: 0x28 is 00101000, which sets bits 2 and 4.
  EXPECT_EQ(text("28"), "[2,4]");
  EXPECT_EQ(text("2800"), "[2,4]");
  EXPECT_EQ(text("80"), "[0]");
  EXPECT_EQ(text("ff"), "[0,1,2,3,4,5,6,7]");
  // No bits set is a valid empty list, unlike empty or malformed input, which gives no value.
  EXPECT_EQ(text("00"), "[]");
  EXPECT_EQ(text(""), "null");
  EXPECT_EQ(text("2"), "null");
  EXPECT_EQ(text("x8"), "null");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::device_import
