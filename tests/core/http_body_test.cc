/*
 * Checks that a request body comes out the same however it is split on arrival, and that oversized
 * or damaged bodies are refused with the right error. decode passes the pieces to one HttpBody
 * through Add and then takes the text or the error from Finish. The first test covers bodies that
 * fit, some of them exactly at the limit; the second covers size errors, which must match
 * kErrBodyTooLarge, and gzip errors, which must not.
 */
#include "core/http_body.h"

#include <gtest/gtest.h>

#include <string>

#include "compress/gzip.h"

namespace core {
namespace {

// Feeds `wire` in pieces of `piece` bytes, as the server reads them.
base::Result<std::string> decode(std::string_view coding, const std::string& wire, size_t limit,
                                 size_t piece) {
  HttpBody body(coding, limit);
  // What Add returns is not looked at, and pieces keep coming after a failure, so the error has to
  // last until Finish. An empty wire makes no Add call.
  for (size_t at = 0; at < wire.size(); at += piece) body.Add(std::string_view(wire).substr(at, piece));
  return body.Finish();
}

TEST(HttpBody, DecodesInAnyPiecesUpToTheLimit) {
  const std::string text(300000, 'x');  // several inflate windows
  const std::string gz = compress::GzipCompress(text);
  struct Case {
    const char* name;
    const char* coding;
    std::string wire;
    size_t limit;
    std::string want;
  } cases[] = {
      {"identity", "", "{}", 10, "{}"},
      {"identity by name", "Identity", "{}", 10, "{}"},
      {"identity at the limit", "", std::string(10, 'a'), 10, std::string(10, 'a')},
      {"gzip", "gzip", gz, text.size(), text},
      {"x-gzip", "X-GZIP", gz, text.size(), text},
      {"two gzip members", "gzip", gz + compress::GzipCompress("yz"), text.size() + 2, text + "yz"},
      {"empty gzip body", "gzip", "", 10, ""},
  };
  for (const Case& c : cases) {
    // Size plus one hands over the wire in one piece, and keeps the step above zero for the empty
    // body.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, c.wire.size() + 1}) {
      base::Result<std::string> got = decode(c.coding, c.wire, c.limit, piece);
      ASSERT_TRUE(got.ok()) << c.name << " in pieces of " << piece << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(HttpBody, RefusesWhatIsTooLargeOrBroken) {
  const std::string gz = compress::GzipCompress(std::string(100000, '['));
  std::string noise(1000, '\0');  // does not compress: its gzip form is larger
  uint32_t x = 1;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The 1000 bytes would fit the limit of 1001 once decoded, but their gzip form does not, so it
  // is the received size that must trip.
  const std::string noisy = compress::GzipCompress(noise);
  struct Case {
    const char* name;
    const char* coding;
    std::string wire;
    size_t limit;
    bool tooLarge;
    const char* text;
  } cases[] = {
      {"identity over the limit", "", std::string(11, 'a'), 10, true,
       "request body too large: over 10 bytes"},
      {"gzip decoded over the limit", "gzip", gz, 99999, true,
       "request body too large: decoded over 99999 bytes"},
      {"gzip received over the limit", "gzip", noisy, noise.size() + 1, true, "request body too large: over"},
      {"truncated gzip", "gzip", gz.substr(0, gz.size() / 2), 1 << 20, false,
       "bad gzip request body: unexpected EOF"},
      {"not gzip", "gzip", "{\"a\":1}", 1 << 20, false, "bad gzip request body: incorrect header check"},
      {"garbage after a member", "gzip", gz + "junk", 1 << 20, false, "bad gzip request body: "},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{4096}, c.wire.size()}) {
      base::Result<std::string> got = decode(c.coding, c.wire, c.limit, piece);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(base::Is(got.error(), kErrBodyTooLarge), c.tooLarge) << c.name;
      // rfind at position 0 tests for a prefix, since some expected texts leave off the end of the
      // message.
      EXPECT_EQ(got.error().message().rfind(c.text, 0), 0u) << c.name << ": " << got.error().message();
    }
  }
  EXPECT_TRUE(HttpBody::Decodes("gzip") && HttpBody::Decodes("") && HttpBody::Decodes("identity"));
  EXPECT_FALSE(HttpBody::Decodes("br") || HttpBody::Decodes("deflate") || HttpBody::Decodes("gzip, gzip"));
}

}  // namespace
}  // namespace core
