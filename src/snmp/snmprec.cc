/*
 * Turns recording text into a table of varbinds sorted by OID, or into the first error met.
 * LoadSnmprec hands the file's text to ParseSnmprec, which cuts off one line at a time; parseLine
 * splits the line at its bars and parseValue picks the decoder by tag. The helpers report only
 * what is wrong with a line, and ParseSnmprec puts the source and line number in front. One bad
 * line rejects the whole text, and nothing is kept between calls.
 */
#include "snmp/snmprec.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/file.h"
#include "base/quote.h"

namespace snmp {

namespace {

// Hex octets, two digits each (upper or lower case).
bool parseHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    // from_chars stops at the first character that is not a digit, so the end is checked too: "4g"
    // would otherwise pass as 4.
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// The whole text must be the number. from_chars skips no blanks and takes no plus sign, so " 7",
// "+7" and "7a" are refused, and a number too large for T fails through ec.
template <typename T>
bool parseNumber(std::string_view text, T& v) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parseUnsigned(std::string_view text, uint64_t max, uint64_t& v) {
  return parseNumber(text, v) && v <= max;
}

bool parseIpv4(std::string_view text, std::string& out) {
  out.clear();
  for (int i = 0; i < 4; ++i) {
    // The first three octets end at a dot, the fourth at the end of the text. For "10.0.0.1.5" the
    // last round sees "1.5", which parseUnsigned refuses.
    size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    uint64_t octet = 0;
    if (!parseUnsigned(text.substr(0, dot), 255, octet)) return false;
    out.push_back(static_cast<char>(octet));
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

// The value of one record; an error text (without the location) on failure.
base::Result<Value> parseValue(int tag, bool hex, std::string_view text) {
  auto bad = [&](const char* what) { return base::Errorf("bad {} value {}", what, base::Quote(text)); };
  std::string octets;
  // Decoded ahead of the switch, so malformed hex fails the same way for every tag. Cases that
  // allow no hex form test the flag again themselves.
  if (hex && !parseHex(text, octets)) return bad("hex");
  const uint64_t u32 = std::numeric_limits<uint32_t>::max();
  uint64_t u = 0;
  switch (tag) {
    case 2: {
      int32_t v = 0;
      if (hex || !parseNumber(text, v)) return bad("Integer");
      return Value::Integer(v);
    }
    case 4:
      return Value::OctetString(hex ? std::move(octets) : std::string(text));
    case 5:
      // The text is not looked at, so whatever follows the second bar is dropped; the exception
      // tags below do the same.
      return Value::Null();
    case 6: {
      if (hex) return bad("OID");
      auto oid = Oid::Parse(text);
      if (!oid.ok()) return bad("OID");
      return Value::ObjectIdentifier(std::move(*oid));
    }
    case 64: {
      if (!hex && !parseIpv4(text, octets)) return bad("IpAddress");
      // Matters for the hex form, which can have any length: "0a0001" decodes to three octets and
      // is refused here, before b() indexes up to 3.
      if (octets.size() != 4) return bad("IpAddress");
      auto b = [&](int i) { return static_cast<uint8_t>(octets[i]); };
      return Value::IpAddress(b(0), b(1), b(2), b(3));
    }
    case 65:
    case 66:
    case 67:
      if (hex || !parseUnsigned(text, u32, u)) return bad("unsigned 32-bit");
      if (tag == 65) return Value::Counter32(static_cast<uint32_t>(u));
      return tag == 66 ? Value::Gauge32(static_cast<uint32_t>(u))
                       : Value::TimeTicks(static_cast<uint32_t>(u));
    case 68:
      return Value::Opaque(hex ? std::move(octets) : std::string(text));
    case 70:
      if (hex || !parseUnsigned(text, std::numeric_limits<uint64_t>::max(), u)) return bad("Counter64");
      return Value::Counter64(u);
    case 128:
    case 129:
    case 130:
      return Value::Exception(static_cast<Type>(tag));
    default:
      return base::Errorf("unknown type {}", tag);
  }
}

base::Result<Varbind> parseLine(std::string_view line) {
  const size_t bar1 = line.find('|');
  // Only the first two bars separate fields, so a value may contain more: "1.3.6|4|a|b" has the
  // value "a|b". With no first bar, bar2 becomes npos as well, and one test covers both.
  const size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return base::Errorf("expected oid|type|value");
  auto oid = Oid::Parse(line.substr(0, bar1));
  if (!oid.ok()) return base::Errorf("bad OID {}", base::Quote(line.substr(0, bar1)));
  std::string_view type = line.substr(bar1 + 1, bar2 - bar1 - 1);
  if (type.find(':') != std::string_view::npos)
    return base::Errorf("type {} names a variation module, which is not supported", base::Quote(type));
  // "4x" becomes tag 4 with hex set. The suffix has to go before parseNumber, which accepts digits
  // only.
  const bool hex = type.ends_with('x');
  if (hex) type.remove_suffix(1);
  int tag = 0;
  if (!parseNumber(type, tag)) return base::Errorf("bad type {}", base::Quote(type));
  auto value = parseValue(tag, hex, line.substr(bar2 + 1));
  if (!value.ok()) return value.error();
  return Varbind{std::move(*oid), std::move(*value)};
}

}  // namespace

base::Result<std::vector<Varbind>> ParseSnmprec(std::string_view text, std::string_view source) {
  std::vector<Varbind> table;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Tested before the line is parsed, so the table never exceeds the limit. Skipped lines do not
    // count towards it, though they do count in lineNo.
    if (table.size() == kMaxSnmprecRecords)
      return base::Errorf("{}:{}: more than {} records", source, lineNo, kMaxSnmprecRecords);
    auto vb = parseLine(line);
    if (!vb.ok()) return base::Wrapf(vb.error(), "{}:{}: {}", source, lineNo, vb.error());
    table.push_back(std::move(*vb));
  }
  std::stable_sort(table.begin(), table.end(),
                   [](const Varbind& a, const Varbind& b) { return a.name < b.name; });
  // Sorting has made equal OIDs neighbours, so comparing adjacent records finds any duplicate in
  // one pass.
  auto dup = std::adjacent_find(table.begin(), table.end(),
                                [](const Varbind& a, const Varbind& b) { return a.name == b.name; });
  if (dup != table.end()) return base::Errorf("{}: duplicate OID {}", source, dup->name.ToString(false));
  return table;
}

base::Result<std::vector<Varbind>> LoadSnmprec(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseSnmprec(*text, path);
}

}  // namespace snmp
