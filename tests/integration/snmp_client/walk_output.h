// Reading what snmpq and net-snmp's snmpbulkwalk print into one comparable
// form: (numeric OID, type, value) with values normalised (octet strings as
// hex bytes, time ticks as plain numbers).
#pragma once

#include <string>
#include <vector>

namespace snmp_client_it {

struct Entry {
  std::string oid;  // with leading dot
  std::string type;
  std::string value;
  bool operator==(const Entry&) const = default;
};

bool IsExceptionEntry(const Entry& e);

// snmpq's "OID TYPE VALUE" lines.
std::vector<Entry> ParseSnmpq(const std::string& out);
// snmpbulkwalk -On -Oe lines ("OID = TYPE: VALUE", continuation lines joined).
std::vector<Entry> ParseBulkwalk(const std::string& out);
// What a walk of `root` delivers: the entries under the root up to the first
// exception or the first name that does not increase.
std::vector<Entry> WalkPrefix(const std::vector<Entry>& entries, const std::string& root);
// The entries under `root` (or equal to it), in their order.
std::vector<Entry> Under(const std::vector<Entry>& entries, const std::string& root);

std::string Describe(const std::vector<Entry>& entries, size_t max = 8);

}  // namespace snmp_client_it
