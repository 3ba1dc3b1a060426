// SNMP values and variable bindings as the engine encodes and decodes them.
//
// A Value is tagged with its ASN.1 BER type (Type's numeric values are the wire tags, so
// static_cast<uint8_t>(v.type) is the one-byte tag callers report). Build values with the named
// constructors; read the member that belongs to the type (see the field comments). Opaque values
// that wrap the float/double forms decode to OpaqueKind::kFloat/kDouble with the number in `real`.
// Plain value types; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/oid.h"

namespace snmp {

enum class Type : uint8_t {
  kInteger = 0x02,
  kOctetString = 0x04,
  kNull = 0x05,
  kObjectIdentifier = 0x06,
  kIpAddress = 0x40,
  kCounter32 = 0x41,
  kGauge32 = 0x42,
  kTimeTicks = 0x43,
  kOpaque = 0x44,
  kCounter64 = 0x46,
  kNoSuchObject = 0x80,
  kNoSuchInstance = 0x81,
  kEndOfMibView = 0x82,
};

// The contents of an Opaque value: raw bytes, or the float/double forms some agents use.
enum class OpaqueKind : uint8_t { kRaw, kFloat, kDouble };

// The name of a type ("Integer", "Counter64", "NoSuchObject", ...); "Unknown(0x..)" otherwise.
std::string TypeName(Type t);
// True for NoSuchObject, NoSuchInstance and EndOfMibView.
bool IsException(Type t);

struct Value {
  Type type = Type::kNull;
  OpaqueKind opaque = OpaqueKind::kRaw;  // kOpaque only
  int64_t integer = 0;                   // kInteger
  uint64_t uint = 0;                     // kCounter32, kGauge32, kTimeTicks, kCounter64
  double real = 0;                       // kOpaque with kFloat or kDouble
  std::string bytes;                     // kOctetString, kIpAddress (4 octets), kOpaque kRaw
  Oid oid;                               // kObjectIdentifier

  static Value Null() { return {}; }
  static Value Integer(int32_t v);
  static Value OctetString(std::string v);
  static Value ObjectIdentifier(Oid v);
  static Value IpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Value Counter32(uint32_t v);
  static Value Gauge32(uint32_t v);
  static Value TimeTicks(uint32_t v);
  static Value Counter64(uint64_t v);
  static Value Opaque(std::string raw);
  static Value OpaqueFloat(float v);
  static Value OpaqueDouble(double v);
  // NoSuchObject, NoSuchInstance or EndOfMibView.
  static Value Exception(Type t);

  // A short human-readable form for logs and test output ("Counter32: 5", "IpAddress: 10.0.0.1").
  std::string ToString() const;

  friend bool operator==(const Value& a, const Value& b);
};

struct Varbind {
  Oid name;
  Value value;

  friend bool operator==(const Varbind& a, const Varbind& b) = default;
};

}  // namespace snmp
