/*
 * Builds, names, prints and compares tagged SNMP values. The named constructors set the tag and
 * the one member that belongs to it, leaving the rest at their defaults; printing and equality
 * then switch on the tag to choose which member to read. A tag and its member therefore have to
 * stay in step across all of these functions.
 */
#include "snmp/value.h"

#include <fmt/format.h>

#include <utility>

namespace snmp {

std::string TypeName(Type t) {
  switch (t) {
    case Type::kInteger:
      return "Integer";
    case Type::kOctetString:
      return "OctetString";
    case Type::kNull:
      return "Null";
    case Type::kObjectIdentifier:
      return "ObjectIdentifier";
    case Type::kIpAddress:
      return "IpAddress";
    case Type::kCounter32:
      return "Counter32";
    case Type::kGauge32:
      return "Gauge32";
    case Type::kTimeTicks:
      return "TimeTicks";
    case Type::kOpaque:
      return "Opaque";
    case Type::kCounter64:
      return "Counter64";
    case Type::kNoSuchObject:
      return "NoSuchObject";
    case Type::kNoSuchInstance:
      return "NoSuchInstance";
    case Type::kEndOfMibView:
      return "EndOfMibView";
  }
  // Reached by a tag outside the enumerators, for example one cast from a raw byte: 0x47 gives
  // "Unknown(0x47)".
  return fmt::format("Unknown(0x{:02x})", static_cast<unsigned>(t));
}

bool IsException(Type t) {
  return t == Type::kNoSuchObject || t == Type::kNoSuchInstance || t == Type::kEndOfMibView;
}

namespace {

// A value of type `t` whose member `field` holds `v`.
template <class M, class V>
Value With(Type t, M Value::*field, V v) {
  // The member pointer lets one helper fill whichever field the type uses.
  Value out;
  out.type = t;
  out.*field = std::move(v);
  return out;
}

Value OpaqueReal(OpaqueKind kind, double v) {
  // With() leaves the kind at kRaw, so it must be set afterwards; otherwise printing and equality
  // would read the empty `bytes` instead of `real`.
  Value out = With(Type::kOpaque, &Value::real, v);
  out.opaque = kind;
  return out;
}

}  // namespace

Value Value::Integer(int32_t v) { return With(Type::kInteger, &Value::integer, int64_t{v}); }
Value Value::OctetString(std::string v) { return With(Type::kOctetString, &Value::bytes, std::move(v)); }
Value Value::ObjectIdentifier(Oid v) { return With(Type::kObjectIdentifier, &Value::oid, std::move(v)); }

Value Value::IpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::string octets{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
  return With(Type::kIpAddress, &Value::bytes, std::move(octets));
}

Value Value::Counter32(uint32_t v) { return With(Type::kCounter32, &Value::uint, uint64_t{v}); }
Value Value::Gauge32(uint32_t v) { return With(Type::kGauge32, &Value::uint, uint64_t{v}); }
Value Value::TimeTicks(uint32_t v) { return With(Type::kTimeTicks, &Value::uint, uint64_t{v}); }
Value Value::Counter64(uint64_t v) { return With(Type::kCounter64, &Value::uint, v); }

Value Value::Opaque(std::string raw) { return With(Type::kOpaque, &Value::bytes, std::move(raw)); }
// Widening to double is exact, but the extra digits show: 0.1f prints as 0.10000000149011612.
Value Value::OpaqueFloat(float v) { return OpaqueReal(OpaqueKind::kFloat, v); }
Value Value::OpaqueDouble(double v) { return OpaqueReal(OpaqueKind::kDouble, v); }

Value Value::Exception(Type t) {
  // The type is not checked; only the tag is set and every other member keeps its default.
  Value out;
  out.type = t;
  return out;
}

std::string Value::ToString() const {
  std::string name = TypeName(type);
  switch (type) {
    case Type::kInteger:
      return fmt::format("{}: {}", name, integer);
    case Type::kOctetString:
      // The debug format quotes the string and escapes control characters, so a newline in the
      // data cannot break the output line.
      return fmt::format("{}: {:?}", name, bytes);
    case Type::kObjectIdentifier:
      return fmt::format("{}: {}", name, oid.ToString());
    case Type::kIpAddress:
      // `bytes` is a public member and may hold another length, so the size is checked before
      // indexing. The casts make fmt print numbers rather than characters, with octet 0xC0 as 192.
      if (bytes.size() == 4) {
        return fmt::format("{}: {}.{}.{}.{}", name, static_cast<uint8_t>(bytes[0]),
                           static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]),
                           static_cast<uint8_t>(bytes[3]));
      }
      return fmt::format("{}: {:?}", name, bytes);
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
    case Type::kCounter64:
      return fmt::format("{}: {}", name, uint);
    case Type::kOpaque:
      if (opaque == OpaqueKind::kRaw) return fmt::format("{}: {:?}", name, bytes);
      return fmt::format("{} {}: {}", name, opaque == OpaqueKind::kFloat ? "Float" : "Double", real);
    default:
      // Null and the exception types have no contents, so the name says it all.
      return name;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Equal numbers under different tags differ: Counter32 5 is not Gauge32 5.
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::kInteger:
      return a.integer == b.integer;
    case Type::kOctetString:
    case Type::kIpAddress:
      return a.bytes == b.bytes;
    case Type::kObjectIdentifier:
      return a.oid == b.oid;
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
    case Type::kCounter64:
      return a.uint == b.uint;
    case Type::kOpaque:
      // Only the member the kind uses is compared. Reals follow floating-point rules, so a NaN
      // does not equal even itself.
      return a.opaque == b.opaque && (a.opaque == OpaqueKind::kRaw ? a.bytes == b.bytes : a.real == b.real);
    default:
      // For types without contents, matching tags are enough.
      return true;
  }
}

}  // namespace snmp
