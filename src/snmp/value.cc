#include "snmp/value.h"

#include <fmt/format.h>

namespace snmp {

std::string TypeName(Type t) {
  switch (t) {
    case Type::kInteger: return "Integer";
    case Type::kOctetString: return "OctetString";
    case Type::kNull: return "Null";
    case Type::kObjectIdentifier: return "ObjectIdentifier";
    case Type::kIpAddress: return "IpAddress";
    case Type::kCounter32: return "Counter32";
    case Type::kGauge32: return "Gauge32";
    case Type::kTimeTicks: return "TimeTicks";
    case Type::kOpaque: return "Opaque";
    case Type::kCounter64: return "Counter64";
    case Type::kNoSuchObject: return "NoSuchObject";
    case Type::kNoSuchInstance: return "NoSuchInstance";
    case Type::kEndOfMibView: return "EndOfMibView";
  }
  return fmt::format("Unknown(0x{:02x})", static_cast<unsigned>(t));
}

bool IsException(Type t) {
  return t == Type::kNoSuchObject || t == Type::kNoSuchInstance || t == Type::kEndOfMibView;
}

Value Value::Integer(int32_t v) {
  Value out;
  out.type = Type::kInteger;
  out.integer = v;
  return out;
}

Value Value::OctetString(std::string v) {
  Value out;
  out.type = Type::kOctetString;
  out.bytes = std::move(v);
  return out;
}

Value Value::ObjectIdentifier(Oid v) {
  Value out;
  out.type = Type::kObjectIdentifier;
  out.oid = std::move(v);
  return out;
}

Value Value::IpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Value out;
  out.type = Type::kIpAddress;
  out.bytes = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
  return out;
}

static Value unsignedValue(Type t, uint64_t v) {
  Value out;
  out.type = t;
  out.uint = v;
  return out;
}

Value Value::Counter32(uint32_t v) { return unsignedValue(Type::kCounter32, v); }
Value Value::Gauge32(uint32_t v) { return unsignedValue(Type::kGauge32, v); }
Value Value::TimeTicks(uint32_t v) { return unsignedValue(Type::kTimeTicks, v); }
Value Value::Counter64(uint64_t v) { return unsignedValue(Type::kCounter64, v); }

Value Value::Opaque(std::string raw) {
  Value out;
  out.type = Type::kOpaque;
  out.bytes = std::move(raw);
  return out;
}

Value Value::OpaqueFloat(float v) {
  Value out;
  out.type = Type::kOpaque;
  out.opaque = OpaqueKind::kFloat;
  out.real = v;
  return out;
}

Value Value::OpaqueDouble(double v) {
  Value out;
  out.type = Type::kOpaque;
  out.opaque = OpaqueKind::kDouble;
  out.real = v;
  return out;
}

Value Value::Exception(Type t) {
  Value out;
  out.type = t;
  return out;
}

std::string Value::ToString() const {
  std::string name = TypeName(type);
  switch (type) {
    case Type::kInteger: return fmt::format("{}: {}", name, integer);
    case Type::kOctetString: return fmt::format("{}: {:?}", name, bytes);
    case Type::kObjectIdentifier: return fmt::format("{}: {}", name, oid.ToString());
    case Type::kIpAddress:
      if (bytes.size() == 4) {
        return fmt::format("{}: {}.{}.{}.{}", name, static_cast<uint8_t>(bytes[0]),
                           static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]),
                           static_cast<uint8_t>(bytes[3]));
      }
      return fmt::format("{}: {:?}", name, bytes);
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
    case Type::kCounter64: return fmt::format("{}: {}", name, uint);
    case Type::kOpaque:
      if (opaque == OpaqueKind::kRaw) return fmt::format("{}: {:?}", name, bytes);
      return fmt::format("{} {}: {}", name, opaque == OpaqueKind::kFloat ? "Float" : "Double", real);
    default: return name;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::kInteger: return a.integer == b.integer;
    case Type::kOctetString:
    case Type::kIpAddress: return a.bytes == b.bytes;
    case Type::kObjectIdentifier: return a.oid == b.oid;
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
    case Type::kCounter64: return a.uint == b.uint;
    case Type::kOpaque:
      return a.opaque == b.opaque && (a.opaque == OpaqueKind::kRaw ? a.bytes == b.bytes : a.real == b.real);
    default: return true;
  }
}

}  // namespace snmp
