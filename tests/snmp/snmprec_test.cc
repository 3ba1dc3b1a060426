// The recording reader: every value form the repository's recordings use, OID order, and faults
// that name the source and line.
#include "snmp/snmprec.h"

#include <gtest/gtest.h>

namespace snmp {
namespace {

// Feeds literal recordings to the reader and checks the table or the error message that comes
// back. The first test compares a whole parsed table with a hand-written list in numeric OID
// order, the second checks message text for one faulty record at a time, and the last covers a
// path that cannot be opened. Messages are matched as substrings.
TEST(SnmprecTest, ReadsEveryTypeAndSortsInOidOrder) {
  // Records are deliberately out of order. The value is all that follows the second bar, so
  // "name|with bars" keeps its own bar, while the \r of a CRLF ending is dropped. An x after the
  // type number means hex: 4x with 48690a gives "Hi\n".
  const std::string text =
      "# a comment, then a blank line\n\n"
      "1.3.6.1.4.1.99999.1.9.0|68x|9f780442f60000\n"
      "1.3.6.1.2.1.1.5.0|4|name|with bars\r\n"
      "1.3.6.1.2.1.1.1.0|4x|48690a\n"
      "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.9\n"
      "1.3.6.1.2.1.1.3.0|67|4294967295\n"
      "1.3.6.1.2.1.2.2.1.10.1|65|7\n"
      "1.3.6.1.2.1.2.2.1.5.1|66|1000\n"
      "1.3.6.1.2.1.31.1.1.1.6.1|70|18446744073709551615\n"
      "1.3.6.1.2.1.4.20.1.1.10.0.0.1|64|10.0.0.1\n"
      "1.3.6.1.2.1.4.20.1.1.10.0.0.2|64x|0A000002\n"
      "1.3.6.1.4.1.99999.1.4.0|2|-17\n"
      "1.3.6.1.4.1.99999.1.5.0|128|\n"
      "1.3.6.1.4.1.99999.1.6.0|129|\n"
      "1.3.6.1.4.1.99999.1.10.0|5|\n"
      "1.3.6.1.4.1.99999.1.11.0|4|\n";
  auto table = ParseSnmprec(text, "t.snmprec");
  ASSERT_TRUE(table.ok()) << table.error().message();
  // Order is by numeric arc, not by text: column 5 comes before 10, subtree 4 before 31, and 9.0
  // before 10.0.
  std::vector<Varbind> want = {
      {*Oid::Parse("1.3.6.1.2.1.1.1.0"), Value::OctetString("Hi\n")},
      {*Oid::Parse("1.3.6.1.2.1.1.2.0"), Value::ObjectIdentifier(*Oid::Parse("1.3.6.1.4.1.9"))},
      {*Oid::Parse("1.3.6.1.2.1.1.3.0"), Value::TimeTicks(4294967295u)},
      {*Oid::Parse("1.3.6.1.2.1.1.5.0"), Value::OctetString("name|with bars")},
      {*Oid::Parse("1.3.6.1.2.1.2.2.1.5.1"), Value::Gauge32(1000)},
      {*Oid::Parse("1.3.6.1.2.1.2.2.1.10.1"), Value::Counter32(7)},
      {*Oid::Parse("1.3.6.1.2.1.4.20.1.1.10.0.0.1"), Value::IpAddress(10, 0, 0, 1)},
      {*Oid::Parse("1.3.6.1.2.1.4.20.1.1.10.0.0.2"), Value::IpAddress(10, 0, 0, 2)},
      {*Oid::Parse("1.3.6.1.2.1.31.1.1.1.6.1"), Value::Counter64(UINT64_MAX)},
      {*Oid::Parse("1.3.6.1.4.1.99999.1.4.0"), Value::Integer(-17)},
      {*Oid::Parse("1.3.6.1.4.1.99999.1.5.0"), Value::Exception(Type::kNoSuchObject)},
      {*Oid::Parse("1.3.6.1.4.1.99999.1.6.0"), Value::Exception(Type::kNoSuchInstance)},
      {*Oid::Parse("1.3.6.1.4.1.99999.1.9.0"), Value::Opaque(std::string("\x9f\x78\x04\x42\xf6\x00\x00", 7))},
      {*Oid::Parse("1.3.6.1.4.1.99999.1.10.0"), Value::Null()},
      {*Oid::Parse("1.3.6.1.4.1.99999.1.11.0"), Value::OctetString("")},
  };
  EXPECT_EQ(*table, want);
}

TEST(SnmprecTest, FaultsNameTheSourceAndLine) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The numeric cases sit just outside their ranges: 2147483648 is one above the signed 32-bit
  // maximum and 4294967296 is 2^32. Hex fails both on an odd digit count (abc) and on non-hex
  // letters (zz). The duplicate message carries the source but no line number.
  const std::vector<Case> cases = {
      {"1.3.6.x|2|1", "r.snmprec:2: bad OID \"1.3.6.x\""},
      {"1.3.6.1|2", "r.snmprec:2: expected oid|type|value"},
      {"1.3.6.1|2|12a", "r.snmprec:2: bad Integer value \"12a\""},
      {"1.3.6.1|2|2147483648", "bad Integer value"},
      {"1.3.6.1|65|4294967296", "bad unsigned 32-bit value"},
      {"1.3.6.1|70|-1", "bad Counter64 value"},
      {"1.3.6.1|4x|abc", "bad hex value"},
      {"1.3.6.1|4x|zz", "bad hex value"},
      {"1.3.6.1|64|10.0.0", "bad IpAddress value"},
      {"1.3.6.1|64|10.0.0.256", "bad IpAddress value"},
      {"1.3.6.1|64x|0a0000", "bad IpAddress value"},
      {"1.3.6.1|6|not.an.oid", "bad OID value"},
      {"1.3.6.1|99|1", "r.snmprec:2: unknown type 99"},
      {"1.3.6.1|4:testvar|x", "names a variation module, which is not supported"},
      {"1.3.6.1.2.1.1.5.0|4|again", "r.snmprec: duplicate OID 1.3.6.1.2.1.1.5.0"},
  };
  for (const Case& c : cases) {
    auto table = ParseSnmprec("1.3.6.1.2.1.1.5.0|4|first\n" + c.line + "\n", "r.snmprec");
    ASSERT_FALSE(table.ok()) << c.line;
    EXPECT_NE(table.error().message().find(c.want), std::string::npos)
        << c.line << ": " << table.error().message();
  }
}

TEST(SnmprecTest, LoadNamesTheUnreadableFile) {
  auto table = LoadSnmprec("/nonexistent/x.snmprec");
  ASSERT_FALSE(table.ok());
  EXPECT_NE(table.error().message().find("/nonexistent/x.snmprec"), std::string::npos);
}

}  // namespace
}  // namespace snmp
