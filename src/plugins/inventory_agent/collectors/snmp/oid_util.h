// OID text helpers of the SNMP query client: OID order, subtree tests and the
// row keys that table walks and column builders derive from varbind names.
//
// OIDs travel as dotted decimal text. Names from the engine carry one leading
// dot; roots are written without it. Every function here is pure and safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace inventory_agent::collectors::snmp {

// `oid` without one leading dot.
std::string_view StripLeadingDot(std::string_view oid);

// True when `a` sorts before `b`: components compare as unsigned 32-bit
// numbers (longer digit runs wrap), a proper prefix sorts first, and a
// character that is neither a digit nor "." ends a text's sequence. Identical
// texts are never less.
bool OidLess(std::string_view a, std::string_view b);

// True when `name` (leading dot dropped) lies strictly below `prefix`, which is
// a root without leading dot followed by ".".
inline bool InSubtree(std::string_view name, std::string_view prefix) {
  return StripLeadingDot(name).starts_with(prefix);
}

// The components of `oid` (one leading dot dropped). Fails on empty text and on
// any empty or non-numeric part; a sign is accepted.
base::Result<std::vector<int64_t>> ParseOidInts(std::string_view oid);

// WalkTable key: the last component of the part of `name` below `root`.
std::optional<uint32_t> RowIndexFromName(std::string_view name, std::string_view root);
// WalkTableSuffix key: the whole non-empty part of `name` below `root`.
std::optional<std::string> RowSuffixFromName(std::string_view name, std::string_view root);
// WalkTableOffsetKey key: the component at `offset` of the whole name; negative
// offsets count from the end and the offset is clamped to the components.
std::optional<uint32_t> OidOffsetKeyFromPdu(std::string_view name, int offset);
// WalkTableHashed key: 32-bit FNV-1a over the components from `start` (negative
// counts from the end), each fed as its low four bytes, least significant first.
std::optional<uint32_t> OidHashFromPdu(std::string_view name, int start);

}  // namespace inventory_agent::collectors::snmp
