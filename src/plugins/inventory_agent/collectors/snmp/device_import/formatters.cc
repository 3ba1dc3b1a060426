/*
 * Converts hex text from devices into readable identifiers, addresses and capability bits. The
 * chassis and port formatters choose by subtype between the text, MAC and network address
 * converters, and hexByte does the digit parsing wherever byte values matter. Nothing is shared
 * between calls.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/formatters.h"

#include <fmt/format.h>

#include <optional>

namespace inventory_agent::collectors::snmp::device_import {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at hex[i], hex[i+1], or nothing when either is not a hex digit.
std::optional<uint8_t> hexByte(std::string_view hex, size_t i) {
  // Reads two characters without a bounds check, so callers must ensure that i + 1 is inside the
  // text.
  const int hi = hexDigit(hex[i]);
  const int lo = hexDigit(hex[i + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // "1a" gives 1 * 16 + 10 = 26.
  return static_cast<uint8_t>(hi * 16 + lo);
}

}  // namespace

std::string formatMacAddress(std::string_view hex) {
  // Only the length is checked; characters that are not hex digits are passed through.
  if (hex.empty() || hex.size() % 2 != 0) return std::string(hex);
  std::string out;
  out.reserve(hex.size() * 3 / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex.substr(i, 2));
  }
  return out;
}

std::string decodeHexString(std::string_view hex) {
  if (hex.empty()) return {};
  // Padding makes the digits pair up: "abc" becomes "0abc", which is also what the fallbacks
  // return.
  std::string padded = hex.size() % 2 != 0 ? "0" + std::string(hex) : std::string(hex);
  std::string text;
  for (size_t i = 0; i < padded.size(); i += 2) {
    const std::optional<uint8_t> b = hexByte(padded, i);
    if (!b) return padded;
    if (*b == 0) break;
    if (*b >= 0x80) return padded;
    text += static_cast<char>(*b);
  }
  // Bytes after the first zero byte are dropped, but must still be hex.
  for (size_t i = text.size() * 2; i < padded.size(); i += 2) {
    if (!hexByte(padded, i)) return padded;
  }
  return text;
}

std::string formatNetworkAddress(std::string_view hex) {
  if (hex.size() < 2) return std::string(hex);
  const std::optional<uint8_t> family = hexByte(hex, 0);
  if (!family) return std::string(hex);
  // Two family digits plus eight address digits: "01c0a80001" becomes 192.168.0.1.
  if (*family == 1 && hex.size() == 10) {
    uint8_t b[4];
    for (size_t i = 0; i < 4; ++i) {
      const std::optional<uint8_t> v = hexByte(hex, 2 + 2 * i);
      if (!v) return std::string(hex);
      b[i] = *v;
    }
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  // Two family digits plus 32 address digits. Groups keep their leading zeros and are not checked
  // for hex.
  if (*family == 2 && hex.size() == 34) {
    std::string out;
    for (size_t g = 0; g < 8; ++g) {
      if (g > 0) out += ':';
      out.append(hex.substr(2 + 4 * g, 4));
    }
    return out;
  }
  return std::string(hex);
}

std::string formatChassisId(int64_t subtype, std::string_view hex) {
  switch (subtype) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
      return decodeHexString(hex);
    case 4:
      // Some devices send the MAC address as its 17 characters of text.
      return hex.size() == 34 ? decodeHexString(hex) : formatMacAddress(hex);
    case 5:
      return formatNetworkAddress(hex);
    default:
      return std::string(hex);
  }
}

// The numbering differs from the chassis one: here 3 is the MAC address and 4 the network address,
// so the two switches cannot be merged.
std::string formatPortId(int64_t subtype, std::string_view hex) {
  switch (subtype) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 7:
      return decodeHexString(hex);
    case 3:
      return formatMacAddress(hex);
    case 4:
      return formatNetworkAddress(hex);
    default:
      return std::string(hex);
  }
}

Capabilities parseSystemCapability(std::string_view hex) {
  if (hex.size() < 2) return std::nullopt;
  const std::optional<uint8_t> b = hexByte(hex, 0);
  if (!b) return std::nullopt;
  std::vector<int> bits;
  for (int pos = 0; pos < 8; ++pos) {
    // "28" is binary 00101000 and gives positions 2 and 4. "00" gives an empty list, which differs
    // from an absent one.
    if (*b & (0x80 >> pos)) bits.push_back(pos);
  }
  return bits;
}

}  // namespace inventory_agent::collectors::snmp::device_import
