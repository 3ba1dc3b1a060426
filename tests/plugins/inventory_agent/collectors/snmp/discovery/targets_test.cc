// Seed expansion and the whitelist/blacklist filters, as tables of entries and what they give.
#include "plugins/inventory_agent/collectors/snmp/discovery/targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace inventory_agent::collectors::snmp::discovery {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Gathers each target in the order the expansion hands it out. The sink returns true every time,
// because false would end the expansion early and shorten the list being compared.
std::vector<std::string> expand(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  ExpandTargets(entries, [&](const std::string& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

TEST(ExpandTargets, PrefixesRangesAndNames) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> want;
  } cases[] = {
      {{"10.0.0.0/30"}, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.5/32"}, {"10.0.0.5"}},
      {{"10.0.0.0/31"}, {}},
      {{"2001:db8::/126"}, {}},
      {{"10.0.0.9/30"}, {"10.0.0.9", "10.0.0.10"}},  // host bits set: the prefix's own hosts
      {{"not/a/prefix", "10.0.0.0/33", "10.0.0.0/"}, {}},
      {{"10.0.0.250-10.0.1.2"},
       {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.1.1", "10.0.1.2"}},
      {{"10.0.1.2 - 10.0.0.250"},
       {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.1.1", "10.0.1.2"}},
      {{"255.255.255.252-255.255.255.255"}, {"255.255.255.252", "255.255.255.253", "255.255.255.254"}},
      {{"core-sw-1", "10.0.0.1-10.0.0.2-10.0.0.3", "10.0.0.1-host"},
       {"core-sw-1", "10.0.0.1-10.0.0.2-10.0.0.3", "10.0.0.1-host"}},
      {{"", "10.0.0.7", "sw1.lan", "10.0.0.7"}, {"10.0.0.7", "sw1.lan", "10.0.0.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    // ElementsAreArray compares order as well as content, so targets must come out in entry order
    // and ascending within an entry.
    EXPECT_THAT(expand(c.entries), ElementsAreArray(c.want));
  }
}

TEST(ExpandTargets, ShortPrefixesKeepInnerZeroAndBroadcastBytes) {
  std::vector<std::string> got = expand({"10.0.0.0/23"});
  ASSERT_EQ(got.size(), 510u);
  EXPECT_EQ(got.front(), "10.0.0.1");
  EXPECT_EQ(got[254], "10.0.0.255");
  EXPECT_EQ(got[255], "10.0.1.0");
  EXPECT_EQ(got.back(), "10.0.1.254");
}

TEST(ExpandTargets, StopsWhenTheSinkSaysSo) {
  // The whole IPv4 space and the entries after it cost only what the sink takes.
  std::vector<std::string> got;
  ExpandTargets({"0.0.0.0/0", "10.0.0.0/8", "later"}, [&](const std::string& t) {
    got.push_back(t);
    return got.size() < 3;
  });
  EXPECT_THAT(got, ElementsAreArray({"0.0.0.1", "0.0.0.2", "0.0.0.3"}));
}

// The blacklist wins over the whitelist, and a whitelist with a real entry refuses whatever it
// does not match, names included. The empty target is refused even without lists. A whitelist
// holding only an empty string counts as no whitelist, otherwise "anything" would be refused.
TEST(TargetFilters, WhitelistAndBlacklist) {
  struct Case {
    const char* name;
    std::vector<std::string> whitelist, blacklist;
    std::vector<std::string> allowed, refused;
  } cases[] = {
      {"no lists", {}, {}, {"10.0.0.1", "core-sw-1", "2001:db8::1"}, {""}},
      {"whitelist prefix refuses names", {"10.0.0.0/8"}, {}, {"10.1.2.3"}, {"core-sw-1", "192.168.0.1"}},
      {"blacklisted bare address", {}, {"10.0.0.7"}, {"10.0.0.8"}, {"10.0.0.7"}},
      {"blacklist prefix beats whitelist", {"10.0.0.0/8"}, {"10.9.0.0/16"}, {"10.8.0.1"}, {"10.9.0.1"}},
      {"names compare case-insensitively",
       {"Core-SW-1"},
       {"BAD-host"},
       {"core-sw-1", "CORE-sw-1"},
       {"bad-host", "other"}},
      {"whitelisted address text",
       {"10.0.0.5", "192.168.0.0/24"},
       {},
       {"10.0.0.5", "192.168.0.9"},
       {"10.0.0.6"}},
      {"IPv6 prefixes",
       {"2001:db8::/32"},
       {"2001:db8:bad::/48"},
       {"2001:db8::1"},
       {"2001:db8:bad::1", "10.0.0.1"}},
      {"IPv4-mapped IPv6 is IPv4", {}, {"10.0.0.0/8"}, {}, {"::ffff:10.0.0.1"}},
      {"empty entries ignored", {""}, {""}, {"anything"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetFilters f = NewTargetFilters(c.whitelist, c.blacklist);
    for (const std::string& t : c.allowed) EXPECT_TRUE(IsAllowedTarget(f, t)) << t;
    for (const std::string& t : c.refused) EXPECT_FALSE(IsAllowedTarget(f, t)) << t;
  }
}

// The length must be plain digits within the family's width, hence no sign, no trailing text and
// no 129 for IPv6, and the part before the slash must be an address. Length zero is the valid
// lower bound in both families.
TEST(ParsePrefix, RefusesWhatIsNotAPrefix) {
  for (const char* text :
       {"10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8x", "::/129", "host/8", "/8"}) {
    EXPECT_FALSE(ParsePrefix(text)) << text;
  }
  EXPECT_TRUE(ParsePrefix("::/0"));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0"));
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::discovery
