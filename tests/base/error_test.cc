/*
 * Checks that errors keep their identity and text through wrapping, and that a Result holds either
 * a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error kSentinel = Error::New("walk limit reached");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  // Wrapping a success stays a success, so callers may wrap without testing first.
  EXPECT_TRUE(Wrapf(e, "outer: {}", e).ok());
}

TEST(Error, WrapKeepsEveryLayerAndFindsSentinel) {
  // The sentinel is passed twice: first as the cause that Is finds, then as the format argument
  // that supplies its text.
  Error inner = Wrapf(kSentinel, "snmp: walk: {}", kSentinel);
  Error outer = Wrapf(inner, "device_import: {}", inner);
  EXPECT_EQ(outer.message(), "device_import: snmp: walk: walk limit reached");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, Error::New("walk limit reached")));  // same text, other error
  EXPECT_FALSE(Is(kSentinel, outer));
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Errorf("bad {}", 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 3");
}

}  // namespace
}  // namespace base
