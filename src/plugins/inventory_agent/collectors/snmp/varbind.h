// Varbind: one variable binding as the SNMP query client hands it to collectors.
//
// `Name` is dotted OID text with one leading dot, `Type` the one-byte BER tag
// (0x80 NoSuchObject, 0x81 NoSuchInstance, 0x82 EndOfMibView are exceptions),
// and `Value` holds an integer of the type's kind (int64_t for Integer,
// uint64_t for the counters, gauges and time ticks), the bytes of an octet
// string or raw Opaque, dotted text for object identifiers and IP addresses, a
// double for float/double Opaques, or nothing. Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace inventory_agent::collectors::snmp {

inline constexpr uint8_t kTypeNoSuchObject = 0x80;
inline constexpr uint8_t kTypeNoSuchInstance = 0x81;
inline constexpr uint8_t kTypeEndOfMibView = 0x82;

inline bool IsExceptionType(uint8_t type) {
  return type == kTypeNoSuchObject || type == kTypeNoSuchInstance || type == kTypeEndOfMibView;
}

using Bytes = std::vector<uint8_t>;
using VarbindValue = std::variant<std::monostate, int64_t, uint64_t, double, Bytes, std::string>;

struct Varbind {
  VarbindValue Value;
  std::string Name;
  uint8_t Type = 0;

  friend bool operator==(const Varbind&, const Varbind&) = default;
};

}  // namespace inventory_agent::collectors::snmp
