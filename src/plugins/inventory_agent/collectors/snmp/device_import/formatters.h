// Readable text for the hex forms of LLDP identifiers, addresses and
// capability bits as devices send them. Every function takes lowercase hex
// text (two digits per byte), never fails and falls back to returning its
// input when the hex does not fit the expected shape. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"

namespace inventory_agent::collectors::snmp::device_import {

// "001a2b3c4d5e" -> "00:1a:2b:3c:4d:5e"; empty or odd-length text unchanged.
std::string formatMacAddress(std::string_view hex);
// The bytes before the first zero byte as text when all are below 0x80;
// otherwise the hex (prefixed with "0" when its length is odd).
std::string decodeHexString(std::string_view hex);
// An IANA address family byte followed by the address: IPv4 in dotted
// decimal, IPv6 as eight groups of four digits; anything else unchanged.
std::string formatNetworkAddress(std::string_view hex);
// By LldpChassisIdSubtype (1..7) and LldpPortIdSubtype (1..7).
std::string formatChassisId(int64_t subtype, std::string_view hex);
std::string formatPortId(int64_t subtype, std::string_view hex);
// The bits set in the first byte, most significant first as 0; absent when
// the text does not start with a hex byte.
Capabilities parseSystemCapability(std::string_view hex);

}  // namespace inventory_agent::collectors::snmp::device_import
