/*
 * Compresses strings in memory and checks what the reading side makes of them, whole, joined,
 * damaged or too large. Strict decompression reports a message that tells header faults from data
 * faults, while the lenient form hands back its input on failure. Damaged inputs are cut or
 * altered copies of a good stream.
 */
#include "compress/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace compress {
namespace {

// The last input begins with gzip's own header bytes, so data that looks compressed must still
// survive the trip. Empty input also yields a full header and trailer, enough to pass the length
// check.
TEST(Gzip, RoundTripsTextAndBinary) {
  for (std::string in : {std::string(), std::string("hello"), std::string(200000, 'x'),
                         std::string("\0\x1f\x8b\x08\xff", 5)}) {
    std::string z = GzipCompress(in);
    EXPECT_TRUE(GzipIsCompressed(z));
    auto out = GzipUncompress(z);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, in);
    EXPECT_EQ(GzipTryUncompress(z), in);
  }
}

// Length and the first three bytes decide: 3 + 6 bytes fail and 3 + 7 pass, although zeros after
// the magic hold no complete stream.
TEST(Gzip, MagicNeedsMoreThanNineBytes) {
  const std::string magic("\x1f\x8b\x08", 3);
  struct Case {
    std::string in;
    bool gzip;
  } cases[] = {
      {magic + std::string(6, '\0'), false},                            // 9 bytes
      {magic + std::string(7, '\0'), true},                             // 10 bytes
      {std::string("\x1f\x8b\x07", 3) + std::string(10, '\0'), false},  // not deflate
      {"{\"jsonrpc\":\"2.0\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GzipIsCompressed(c.in), c.gzip) << c.in.size();
}

// The gzip format allows members back to back; stopping at the first end would give just "ab".
TEST(Gzip, ReadsConcatenatedMembers) {
  auto out = GzipUncompress(GzipCompress("ab") + GzipCompress("cd"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "abcd");
}

// A gzip trailer is 8 bytes, checksum then length, so cutting 6 leaves the compressed data whole
// but the trailer short. Garbage after a good member counts as an unzip error, not a header one.
TEST(Gzip, ErrorsNameTheStage) {
  std::string z = GzipCompress(std::string(1000, 'a') + "tail");
  struct Case {
    const char* name;
    std::string in;
    const char* prefix;
  } cases[] = {
      {"short header", z.substr(0, 5), "could not create gzip reader: "},
      {"bad flags", std::string("\x1f\x8b\x08\xe0", 4) + std::string(20, '\0'),
       "could not create gzip reader: "},
      {"truncated data", z.substr(0, z.size() - 6), "unzip error: "},
      {"bad checksum", z.substr(0, z.size() - 8) + std::string(8, '\x55'), "unzip error: "},
      {"trailing garbage", z + "garbage!!!!", "unzip error: "},
  };
  for (const auto& c : cases) {
    auto out = GzipUncompress(c.in);
    ASSERT_FALSE(out.ok()) << c.name;
    // rfind from position 0 is a starts-with test, leaving the rest of the message free.
    EXPECT_EQ(out.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << out.error().message();
    // The lenient form falls back to the input.
    EXPECT_EQ(GzipTryUncompress(c.in), c.in) << c.name;
  }
}

TEST(Gzip, CapsOutput) {
  std::string z = GzipCompress(std::string(1 << 20, 'a'));
  auto out = GzipUncompress(z, 1000);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "unzip error: output over 1000 bytes");
  EXPECT_TRUE(base::Is(out.error(), kErrOutputTooLarge));
  // Damage must not carry the size error's identity, so callers can tell the two apart.
  auto corrupt = GzipUncompress(z.substr(0, z.size() - 6));
  ASSERT_FALSE(corrupt.ok());
  EXPECT_FALSE(base::Is(corrupt.error(), kErrOutputTooLarge));
}

}  // namespace
}  // namespace compress
