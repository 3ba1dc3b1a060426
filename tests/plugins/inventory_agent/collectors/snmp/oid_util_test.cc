/*
 * Checks the helpers that work on OIDs as text: numeric ordering, subtree membership, parsing into
 * integers, and the row keys and hash taken from a varbind name. Each helper is called directly
 * with literal OIDs, so the tests share no state. Bad input comes back as a failed result or an
 * empty optional, except in OidLess, which still yields an order.
 */
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

#include <gtest/gtest.h>

namespace inventory_agent::collectors::snmp {
namespace {

TEST(OidLessTest, OrdersByNumericComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.3.6.1.2.1.2.2.1.2.9", "1.3.6.1.2.1.2.2.1.2.10", true},
      {"1.3.6.1.2.1.2.2.1.2.10", "1.3.6.1.2.1.2.2.1.2.9", false},
      {"1.3.6.1", "1.3.6.1.0", true},
      {"1.3.6.1.0", "1.3.6.1", false},
      {"1.3.6.1", "1.3.6.1", false},
      {".1.3.6.1.2", "1.3.6.1.10", true},  // one leading dot is ignored
      {"1.3.4294967296", "1.3.1", true},   // 2^32 wraps to 0
      {"1.3.6x.9", "1.3.6.1", true},       // "x" ends the sequence after 6
      {"1.3.6.1.2.1.2.2.1.1", "1.3.6.1.2.1.2.2.1.10.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(OidLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// The prefix must end in a dot: without it "1.1" would also match the text of column "1.10".
TEST(OidSubtreeTest, PrefixIncludesTrailingDot) {
  EXPECT_TRUE(InSubtree(".1.3.6.1.2.1.2.2.1.1.5", "1.3.6.1.2.1.2.2.1.1."));
  EXPECT_FALSE(InSubtree(".1.3.6.1.2.1.2.2.1.10.5", "1.3.6.1.2.1.2.2.1.1."));
}

TEST(ParseOidIntsTest, AcceptsSignsRejectsEmptyAndJunk) {
  auto ok = ParseOidInts(".1.3.-6.+7");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<int64_t>{1, 3, -6, 7}));
  for (const char* bad : {"", ".", "1..3", "1.3.", "1.a.3", "1.-"})
    EXPECT_FALSE(ParseOidInts(bad).ok()) << bad;
}

TEST(RowKeyTest, KeysFromNames) {
  EXPECT_EQ(RowIndexFromName(".1.3.6.1.2.1.2.2.1.2.7", "1.3.6.1.2.1.2.2.1.2"), 7u);
  EXPECT_EQ(RowIndexFromName(".1.3.6.1.2.1.4.20.1.2.10.0.0.1", "1.3.6.1.2.1.4.20.1.2"), 1u);
  EXPECT_EQ(RowIndexFromName(".1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2"), std::nullopt);  // no rest
  EXPECT_EQ(RowIndexFromName(".1.3.6.1.2.1.2.2.1.20.7", "1.3.6.1.2.1.2.2.1.2"),
            std::nullopt);  // other column
  // 99999999999 does not fit in 32 bits and gives no key, where OidLess would wrap it.
  EXPECT_EQ(RowIndexFromName(".1.3.6.1.2.1.2.2.1.2.99999999999", "1.3.6.1.2.1.2.2.1.2"), std::nullopt);

  EXPECT_EQ(RowSuffixFromName(".1.3.6.1.2.1.4.20.1.2.10.0.0.1", "1.3.6.1.2.1.4.20.1.2"), "10.0.0.1");
  EXPECT_EQ(RowSuffixFromName(".1.3.6.1.2.1.4.20.1.3.10.0.0.1", "1.3.6.1.2.1.4.20.1.2"), std::nullopt);

  // The components are 1, 3, 6, 5, 3. Offset -2 counts from the end and picks 5; offsets out of
  // range are clamped, 99 to the last component and -99 to the first.
  EXPECT_EQ(OidOffsetKeyFromPdu(".1.3.6.5.3", -2), 5u);
  EXPECT_EQ(OidOffsetKeyFromPdu(".1.3.6.5.3", 99), 3u);
  EXPECT_EQ(OidOffsetKeyFromPdu(".1.3.6.5.3", -99), 1u);
  EXPECT_EQ(OidOffsetKeyFromPdu("1.x.3", 0), std::nullopt);
}

TEST(RowKeyTest, HashIsFnv1aOverLowBytes) {
  // FNV-1a of the bytes 05 00 00 00 03 00 00 00.
  uint32_t h = 2166136261u;
  for (uint8_t b : {5, 0, 0, 0, 3, 0, 0, 0}) {
    h ^= b;
    h *= 16777619u;
  }
  // The hash covers the components from the offset to the end, here 5 and 3, so -2 and 3 name the
  // same start. Offsets outside the five components give nothing instead of being clamped.
  EXPECT_EQ(OidHashFromPdu(".1.3.6.5.3", -2), h);
  EXPECT_EQ(OidHashFromPdu(".1.3.6.5.3", 3), h);
  EXPECT_EQ(OidHashFromPdu(".1.3.6.5.3", 5), std::nullopt);
  EXPECT_EQ(OidHashFromPdu(".1.3.6.5.3", -6), std::nullopt);
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
