/*
 * Converts varbind values to numbers, text or hex, and builds walk columns whose handlers pass
 * rows to a callback. The numeric converters visit the value variant directly and read text
 * through ParseDecimalInt64; the text converters build on one another, from ValueText through
 * HexOf to the colon-separated form. Each column builder moves its callback into a handler, which
 * derives a key from the varbind's name and skips the varbind when there is none. Nothing is kept
 * between calls except what a handler captured.
 */
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace inventory_agent::collectors::snmp {
namespace {

// Joins several lambdas into one callable for std::visit. Overload resolution prefers a lambda
// naming the exact type over a generic const auto& one, which therefore takes just the leftover
// alternatives.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

std::string_view bytesView(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// |v| without overflow for the most negative value.
uint64_t magnitude(int64_t v) {
  // Unsigned subtraction wraps instead of overflowing: -5 converts to 2^64-5, and 0 minus that is
  // 5. The lowest int64_t gives 2^63.
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  // std::from_chars accepts a minus but no plus sign, so a leading plus is taken off first: "+42"
  // is read as "42".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test rejects trailing characters, so "42 " and "4x" fail; ec catches text without
  // digits or beyond the int64_t range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool HasNumericValue(const Varbind& vb) {
  if (std::holds_alternative<int64_t>(vb.Value) || std::holds_alternative<uint64_t>(vb.Value)) return true;
  const auto* text = std::get_if<std::string>(&vb.Value);
  return text != nullptr && ParseDecimalInt64(*text).has_value();
}

std::string ValueText(const VarbindValue& v) {
  return std::visit(
      Overload{[](std::monostate) { return std::string(); }, [](int64_t x) { return std::to_string(x); },
               [](uint64_t x) { return std::to_string(x); }, [](double x) { return fmt::format("{}", x); },
               [](const Bytes& b) { return std::string(bytesView(b)); },
               [](const std::string& s) { return s; }},
      v);
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15, where a negative signed char would give a
  // negative index. 0xAB yields digits 10 and 11, "ab".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

uint64_t PduToUint(const Varbind& vb) {
  return std::visit(Overload{[](int64_t x) { return magnitude(x); }, [](uint64_t x) { return x; },
                             [](const std::string& s) {
                               auto v = ParseDecimalInt64(s);
                               return v ? magnitude(*v) : uint64_t{0};
                             },
                             [](const auto&) { return uint64_t{0}; }},
                    vb.Value);
}

int64_t PduToInt64(const Varbind& vb) {
  return std::visit(Overload{[](int64_t x) { return x; }, [](uint64_t x) { return static_cast<int64_t>(x); },
                             [](const std::string& s) { return ParseDecimalInt64(s).value_or(0); },
                             [](const auto&) { return int64_t{0}; }},
                    vb.Value);
}

std::string PduToString(const Varbind& vb) { return ValueText(vb.Value); }

// Numbers go through their text form: the integer 10 becomes "10" and then "3130", not "0a".
std::string PduToHexString(const Varbind& vb) { return HexOf(ValueText(vb.Value)); }

std::string PduToHexStringSeparated(const Varbind& vb) {
  const std::string hex = PduToHexString(vb);
  std::string out;
  out.reserve(hex.size() * 3 / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

std::string PduToStringOrHexSeparated(const Varbind& vb) {
  const Bytes* b = std::get_if<Bytes>(&vb.Value);
  if (b == nullptr) return PduToString(vb);
  for (uint8_t c : *b) {
    // A single byte outside 32 to 126 turns the whole value into hex: the bytes 'e', '0', 0 give
    // "65:30:00".
    if (c < 32 || c > 126) return PduToHexStringSeparated(vb);
  }
  return std::string(bytesView(*b));
}

namespace {

Column keyedColumn(std::string root, std::function<std::optional<uint32_t>(std::string_view)> key,
                   KeyedFn fn) {
  Column c;
  c.Root = std::move(root);
  c.Handle = [key = std::move(key), fn = std::move(fn)](const Varbind& vb) {
    if (auto k = key(vb.Name)) fn(*k, vb);
    return base::Error{};
  };
  return c;
}

}  // namespace

Column ColumnTable(std::string_view root, KeyedFn fn) {
  // The handler runs later, during the walk, when the caller's view may no longer be valid, so the
  // key lambda captures an owned copy.
  std::string r(StripLeadingDot(root));
  return keyedColumn(
      r, [r](std::string_view name) { return RowIndexFromName(name, r); }, std::move(fn));
}

Column ColumnSuffix(std::string_view root, SuffixFn fn) {
  Column c;
  c.Root = std::string(StripLeadingDot(root));
  c.Handle = [r = c.Root, fn = std::move(fn)](const Varbind& vb) {
    if (auto k = RowSuffixFromName(vb.Name, r)) fn(*k, vb);
    return base::Error{};
  };
  return c;
}

Column ColumnOffsetKey(std::string_view root, int offset, KeyedFn fn) {
  return keyedColumn(
      std::string(StripLeadingDot(root)),
      [offset](std::string_view name) { return OidOffsetKeyFromPdu(name, offset); }, std::move(fn));
}

Column ColumnHashed(std::string_view root, int start, KeyedFn fn) {
  // Keys are 32 bits wide, so two different names can share a hash and reach fn as the same row.
  return keyedColumn(
      std::string(StripLeadingDot(root)),
      [start](std::string_view name) { return OidHashFromPdu(name, start); }, std::move(fn));
}

std::string PduTypeName(uint8_t tag) {
  switch (tag) {
    case 0x00:
      return "EndOfContents";
    case 0x01:
      return "Boolean";
    case 0x02:
      return "Integer";
    case 0x03:
      return "BitString";
    case 0x04:
      return "OctetString";
    case 0x05:
      return "Null";
    case 0x06:
      return "ObjectIdentifier";
    case 0x07:
      return "ObjectDescription";
    case 0x40:
      return "IPAddress";
    case 0x41:
      return "Counter32";
    case 0x42:
      return "Gauge32";
    case 0x43:
      return "TimeTicks";
    case 0x44:
      return "Opaque";
    case 0x45:
      return "NsapAddress";
    case 0x46:
      return "Counter64";
    case 0x47:
      return "Uinteger32";
    case 0x78:
      return "OpaqueFloat";
    case 0x79:
      return "OpaqueDouble";
    default:
      // fmt prints a uint8_t as a number, so tag 0x80 gives "Asn1BER(128)".
      return fmt::format("Asn1BER({})", tag);
  }
}

}  // namespace inventory_agent::collectors::snmp
