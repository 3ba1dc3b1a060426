// Value converters and column builders that every SNMP runner uses to turn
// varbinds into report fields.
//
//   uint64_t used = PduToUint(vb);                     // magnitudes of integers
//   std::vector<Column> cols = {
//       ColumnTable("1.3.6.1.2.1.25.3.3.1.2", [&](uint32_t row, const Varbind& vb) {
//         load[row] = PduToUint(vb);
//       })};
//   client.BulkWalkColumns(ctx, cols);
//
// Converters look at the value only (never the name or the type tag) and never
// fail: a value of the wrong kind converts to 0 or empty text. A column
// builder's handler derives the row key from the varbind's name, calls the
// function when there is one, skips the varbind otherwise and never aborts the
// walk. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"
#include "plugins/inventory_agent/collectors/snmp/varbind.h"

namespace inventory_agent::collectors::snmp {

// Absent value 0; integers of any sign give their magnitude; a text holding a
// signed decimal 64-bit number gives its magnitude; anything else 0.
uint64_t PduToUint(const Varbind& vb);
// As PduToUint keeping the sign (unsigned values above the signed range wrap).
int64_t PduToInt64(const Varbind& vb);
// Absent value ""; text and bytes as they are; other values in decimal text.
std::string PduToString(const Varbind& vb);
// Lower-case hex of text or bytes; other values: hex of their decimal text.
std::string PduToHexString(const Varbind& vb);
// PduToHexString with ":" between bytes ("0a:1b:2c").
std::string PduToHexStringSeparated(const Varbind& vb);
// Bytes that are all printable ASCII as text, other bytes as separated hex;
// values that are not bytes as PduToString.
std::string PduToStringOrHexSeparated(const Varbind& vb);

// A signed decimal 64-bit number filling the whole text ("+" or "-" allowed).
std::optional<int64_t> ParseDecimalInt64(std::string_view text);
// True for integer values and texts ParseDecimalInt64 reads: the values the
// numeric converters take as numbers rather than turning into 0.
bool HasNumericValue(const Varbind& vb);

// The default text form of a value (decimal integers, shortest round-trip
// doubles, text and bytes unchanged; absent gives "").
std::string ValueText(const VarbindValue& v);

// The name of a value's type tag ("Integer", "OctetString", "IPAddress", ...;
// "Asn1BER(<tag>)" for a tag without a name), as results and errors print it.
std::string PduTypeName(uint8_t tag);
// Lower-case hex of `bytes`, two digits per byte.
std::string HexOf(std::string_view bytes);

using KeyedFn = std::function<void(uint32_t key, const Varbind&)>;
using SuffixFn = std::function<void(const std::string& key, const Varbind&)>;

// Key: the last component below `root` (as WalkTable).
Column ColumnTable(std::string_view root, KeyedFn fn);
// Key: the whole suffix below `root` (as WalkTableSuffix).
Column ColumnSuffix(std::string_view root, SuffixFn fn);
// Key: the component at `offset` of the whole name (negative counts from the
// end); the name is not tested against the root.
Column ColumnOffsetKey(std::string_view root, int offset, KeyedFn fn);
// Key: FNV-1a of the components from `start` (negative counts from the end);
// the name is not tested against the root.
Column ColumnHashed(std::string_view root, int start, KeyedFn fn);

}  // namespace inventory_agent::collectors::snmp
