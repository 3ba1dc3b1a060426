/*
 * Turns the text printed by the two tools into lists of entries that can be compared with ==, and
 * cuts such lists down to what a walk or a column should deliver. The two parsers meet on one set
 * of type names and on hex for octet strings, so differences in quoting and layout disappear
 * before any comparison. WalkPrefix and Under then select entries by name, using the collectors'
 * own OID helpers. The exception types that ParseBulkwalk assigns are the ones IsExceptionEntry
 * looks for, so those names have to change together.
 */
#include "walk_output.h"

#include <fmt/format.h>

#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace snmp_client_it {
namespace {

// Reading each byte as unsigned char keeps values above 7f from turning negative, and the padding
// gives every byte two digits: a newline becomes "0a".
std::string hexOf(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The bytes of a double-quoted text with \" and \\ escapes.
std::string unquote(const std::string& s) {
  std::string out;
  // The first and last characters are dropped as the quotes without being looked at. The second
  // bound in the escape test keeps a backslash just before the closing quote as an ordinary
  // character.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

}  // namespace

bool IsExceptionEntry(const Entry& e) {
  return e.type == "NoSuchObject" || e.type == "NoSuchInstance" || e.type == "EndOfMibView";
}

// Only the first two spaces separate fields, so a value keeps its own: `.1.3 OctetString "a b"`
// gives the value 612062. A line with fewer fields still yields an entry with the rest empty,
// which makes unexpected output show up as a difference.
std::vector<Entry> ParseSnmpq(const std::string& out) {
  std::vector<Entry> entries;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Entry e;
    size_t a = line.find(' ');
    e.oid = line.substr(0, a);
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    e.type = a == std::string::npos ? "" : line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    std::string v = b == std::string::npos ? "" : line.substr(b + 1);
    if (e.type == "OctetString" || e.type == "Opaque") {
      v = v.starts_with("0x") ? v.substr(2) : hexOf(unquote(v));
    }
    e.value = v;
    entries.push_back(e);
  }
  return entries;
}

std::vector<Entry> ParseBulkwalk(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(".") || lines.empty()) {
      lines.push_back(line);
    } else {
      // The newline belongs to the string value, so it is put back and later appears as 0a in the
      // hex.
      lines.back() += "\n" + line;
    }
  }
  std::vector<Entry> entries;
  for (const std::string& l : lines) {
    size_t eq = l.find(" = ");
    // Lines without a name and value, such as messages, are dropped here.
    if (eq == std::string::npos) continue;
    Entry e;
    e.oid = l.substr(0, eq);
    std::string rest = l.substr(eq + 3);
    if (rest.starts_with("No Such Object")) {
      e.type = "NoSuchObject";
    } else if (rest.starts_with("No Such Instance")) {
      e.type = "NoSuchInstance";
    } else if (rest.starts_with("No more variables")) {
      e.type = "EndOfMibView";
    } else if (rest == "\"\"") {
      e.type = "OctetString";
    } else {
      size_t colon = rest.find(": ");
      std::string type = rest.substr(0, colon);
      std::string v = colon == std::string::npos ? "" : rest.substr(colon + 2);
      if (type == "INTEGER") {
        e.type = "Integer";
      } else if (type == "STRING") {
        e.type = "OctetString";
        v = hexOf(unquote(v));
      } else if (type == "Hex-STRING") {
        e.type = "OctetString";
        std::string hex;
        // Keeping only hex digits removes the spaces and any joined line breaks, and lower case
        // matches hexOf: "00 1B 21" becomes "001b21".
        for (char c : v) {
          if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
        }
        v = hex;
      } else if (type == "OID") {
        e.type = "ObjectIdentifier";
      } else if (type == "Timeticks") {
        e.type = "TimeTicks";
        // For "(12345) 0:02:03.45" the closing bracket is at index 6, so five characters from
        // index 1 are taken, giving "12345".
        v = v.substr(1, v.find(')') - 1);
      } else {
        e.type = type;  // IpAddress, Counter32, Gauge32, Counter64 read the same
      }
      e.value = v;
    }
    entries.push_back(e);
  }
  return entries;
}

std::vector<Entry> WalkPrefix(const std::vector<Entry>& entries, const std::string& root) {
  namespace snmp = inventory_agent::collectors::snmp;
  const std::string prefix = std::string(snmp::StripLeadingDot(root)) + ".";
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (!snmp::InSubtree(e.oid, prefix)) continue;
    if (IsExceptionEntry(e)) break;
    // Equal names also end the walk, because neither is less than the other.
    if (!out.empty() && !snmp::OidLess(out.back().oid, e.oid)) break;
    out.push_back(e);
  }
  return out;
}

std::vector<Entry> Under(const std::vector<Entry>& entries, const std::string& root) {
  namespace snmp = inventory_agent::collectors::snmp;
  const std::string bare(snmp::StripLeadingDot(root));
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (snmp::InSubtree(e.oid, bare + ".") || snmp::StripLeadingDot(e.oid) == bare) out.push_back(e);
  }
  return out;
}

std::string Describe(const std::vector<Entry>& entries, size_t max) {
  std::string out = fmt::format("{} entries", entries.size());
  for (size_t i = 0; i < entries.size() && i < max; ++i) {
    out += fmt::format("\n  {} {} {}", entries[i].oid, entries[i].type, entries[i].value);
  }
  return out;
}

}  // namespace snmp_client_it
