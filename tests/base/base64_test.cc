/*
 * Checks both base64 encoders and the decoder against one table of known texts, then checks where
 * decoding stops and what it refuses.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// RFC 4648 test vectors, plus bytes that land on the two alphabets' last letters.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The last row's bytes fb ff bf split into the six-bit values 62, 63, 62, 63, hence +/+/ or
  // -_-_. Its explicit length of 4 keeps the trailing zero byte, which would otherwise end the
  // literal.
  const struct {
    std::string in;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"42:agent-token", "NDI6YWdlbnQtdG9rZW4=", "NDI6YWdlbnQtdG9rZW4"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.standard) << c.in;
    EXPECT_EQ(Base64UrlEncode(c.in), c.url) << c.in;
    EXPECT_EQ(Base64Decode(c.standard), c.in) << c.standard;
  }
}

TEST(Base64, DecodeStopsAtPaddingAndRejectsForeignBytes) {
  EXPECT_EQ(Base64Decode("Zm8=ignored"), "fo");
  EXPECT_EQ(Base64Decode("Zm8"), "fo");  // padding may be left out
  // Each text holds one kind of byte outside the standard alphabet: a space, a star, the URL
  // alphabet's - and _, a newline.
  for (const char* bad : {"Zm 8=", "Zm8*", "-_-_", "Zg\n=="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace base
