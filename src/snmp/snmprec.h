// Snmprec: reads the .snmprec recording format (one `oid|type|value` line per object) into a
// table sorted in OID order, the form a responder walks.
//
// Types are the BER tags in decimal: 2 Integer, 4 OctetString, 5 Null, 6 ObjectIdentifier,
// 64 IpAddress, 65 Counter32, 66 Gauge32, 67 TimeTicks, 68 Opaque, 70 Counter64, and 128/129/130
// for the noSuchObject/noSuchInstance/endOfMibView exceptions. A trailing `x` (`4x`, `64x`,
// `68x`) gives the value as hex octets. Blank lines and lines starting with '#' are skipped.
// Every fault names the source and line ("data.snmprec:12: bad OID ..."); variation modules
// (`4:module`) are refused. Values, lines and the table are bounded. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "snmp/value.h"

namespace snmp {

// The most records one recording may hold.
inline constexpr size_t kMaxSnmprecRecords = 4 << 20;

// Parses `text`; `source` names it in errors. Duplicate OIDs are an error.
base::Result<std::vector<Varbind>> ParseSnmprec(std::string_view text, std::string_view source);
// Reads and parses the file at `path`.
base::Result<std::vector<Varbind>> LoadSnmprec(const std::string& path);

}  // namespace snmp
