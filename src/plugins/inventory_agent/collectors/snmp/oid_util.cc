/*
 * Works on OID text without building OID objects. Comparison reads components leniently and in
 * place, while the key functions for offsets and hashes go through the strict ParseOidInts and
 * yield no key when it fails. The two row-key functions share restBelow, which cuts the root off a
 * name.
 */
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

#include <algorithm>
#include <charconv>

namespace inventory_agent::collectors::snmp {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the components of an OID text one at a time, as OidLess defines them.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool Next(uint32_t& value) {
    if (stopped_ || p_ == end_ || (!isDigit(*p_) && *p_ != '.')) return false;
    // Two dots in a row read as a component of 0, and a trailing dot adds no component, so "1."
    // and "1" read alike.
    uint32_t v = 0;
    while (p_ != end_ && isDigit(*p_)) v = v * 10u + static_cast<uint32_t>(*p_++ - '0');
    if (p_ != end_ && *p_ == '.') {
      ++p_;
    } else {
      stopped_ = true;
    }
    value = v;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
  bool stopped_ = false;
};

std::optional<std::string_view> restBelow(std::string_view name, std::string_view root) {
  name = StripLeadingDot(name);
  if (name.size() <= root.size() + 1 || !name.starts_with(root) || name[root.size()] != '.') {
    return std::nullopt;
  }
  return name.substr(root.size() + 1);
}

}  // namespace

std::string_view StripLeadingDot(std::string_view oid) {
  if (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  return oid;
}

bool OidLess(std::string_view a, std::string_view b) {
  a = StripLeadingDot(a);
  b = StripLeadingDot(b);
  if (a == b) return false;
  // Names under comparison share long prefixes: skip the identical whole
  // components at the front (only digits and dots, so both read them alike).
  const size_t n = std::min(a.size(), b.size());
  size_t start = 0;
  for (size_t i = 0; i < n && a[i] == b[i]; ++i) {
    if (a[i] == '.') {
      start = i + 1;
    } else if (!isDigit(a[i])) {
      break;
    }
  }
  ComponentReader ra(a.substr(start)), rb(b.substr(start));
  for (;;) {
    uint32_t va = 0, vb = 0;
    bool ha = ra.Next(va), hb = rb.Next(vb);
    // Whichever runs out first is the smaller; if both end together neither is less.
    if (!ha || !hb) return !ha && hb;
    if (va != vb) return va < vb;
  }
}

base::Result<std::vector<int64_t>> ParseOidInts(std::string_view oid) {
  oid = StripLeadingDot(oid);
  if (oid.empty()) return base::Errorf("snmp: empty OID");
  std::vector<int64_t> out;
  for (;;) {
    size_t dot = oid.find('.');
    std::string_view part = oid.substr(0, dot);
    std::string_view digits = part;
    // from_chars does not accept a plus, so the sign is taken off here and applied when the value
    // is stored.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return base::Errorf("snmp: invalid OID component {:?} in {:?}", std::string(part), std::string(oid));
    }
    out.push_back(part.front() == '-' ? -v : v);
    if (dot == std::string_view::npos) return out;
    oid.remove_prefix(dot + 1);
  }
}

std::optional<uint32_t> RowIndexFromName(std::string_view name, std::string_view root) {
  auto rest = restBelow(name, root);
  if (!rest) return std::nullopt;
  // Without a dot, rfind gives npos, and adding 1 wraps to 0, so a single component is taken
  // whole.
  std::string_view last = rest->substr(rest->rfind('.') + 1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  if (last.empty() || ec != std::errc() || end != last.data() + last.size()) return std::nullopt;
  return v;
}

std::optional<std::string> RowSuffixFromName(std::string_view name, std::string_view root) {
  auto rest = restBelow(name, root);
  if (!rest) return std::nullopt;
  return std::string(*rest);
}

std::optional<uint32_t> OidOffsetKeyFromPdu(std::string_view name, int offset) {
  auto parts = ParseOidInts(name);
  if (!parts.ok()) return std::nullopt;
  const int64_t count = static_cast<int64_t>(parts->size());
  // For four components, offset -1 gives position 3, 9 is clamped to 3 and -9 to 0. A successful
  // parse has at least one component, so the clamp always lands on one.
  int64_t i = offset < 0 ? offset + count : offset;
  if (i < 0) i = 0;
  if (i >= count) i = count - 1;
  return static_cast<uint32_t>((*parts)[static_cast<size_t>(i)]);
}

std::optional<uint32_t> OidHashFromPdu(std::string_view name, int start) {
  auto parts = ParseOidInts(name);
  if (!parts.ok()) return std::nullopt;
  const int64_t count = static_cast<int64_t>(parts->size());
  int64_t i = start < 0 ? start + count : start;
  // Unlike the offset key, a start outside the components gives no key instead of being clamped.
  if (i < 0 || i >= count) return std::nullopt;
  uint32_t h = 2166136261u;
  for (; i < count; ++i) {
    uint32_t v = static_cast<uint32_t>((*parts)[static_cast<size_t>(i)]);
    for (int b = 0; b < 4; ++b) {
      h ^= (v >> (8 * b)) & 0xffu;
      h *= 16777619u;
    }
  }
  return h;
}

}  // namespace inventory_agent::collectors::snmp
