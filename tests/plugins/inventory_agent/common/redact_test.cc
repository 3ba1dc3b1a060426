#include "plugins/inventory_agent/common/redact.h"

#include <gtest/gtest.h>

namespace inventory_agent::common {
namespace {

TEST(RedactTest, MaskedFormKeepsOnlyTheLength) {
  EXPECT_EQ(MaskSecret("0123456789"), "<redacted>:len=10");
  EXPECT_EQ(MaskSecret(""), "");
}

TEST(RedactTest, SensitiveHeaderNames) {
  struct Case {
    const char* name;
    bool sensitive;
  } cases[] = {
      {"Authorization", true}, {" proxy-authorization ", true},
      {"Cookie", true},        {"Set-Cookie", true},
      {"X-Api-Key", true},     {"X-Pan-Key-Id", true},
      {"X-Auth-Token", true},  {"X-Client-Secret", true},
      {"Credentials", true},   {"apikey", true},
      {"Accept", false},       {"Content-Type", false},
      {"X-Timestamp", false},  {"Keyboard", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveHeader(c.name), c.sensitive) << c.name;
}

TEST(RedactTest, HeaderMapMasksOnlySensitiveValuesAndLeavesInputAlone) {
  std::map<std::string, std::string> in = {
      {"Authorization", "Bearer abc"}, {"Accept", "*/*"}, {"X-Api-Key", ""}};
  auto out = RedactHeaderMap(in);
  EXPECT_EQ(out.at("Authorization"), "<redacted>:len=10");
  EXPECT_EQ(out.at("Accept"), "*/*");
  EXPECT_EQ(out.at("X-Api-Key"), "");
  EXPECT_EQ(in.at("Authorization"), "Bearer abc");
  EXPECT_TRUE(RedactHeaderMap({}).empty());
}

TEST(RedactTest, HeaderList) {
  std::vector<std::string> in = {"Authorization: Bearer xyz", "Cookie:   ", "no colon here", "Accept: */*",
                                 "X-Token :  s3cr3t  "};
  std::vector<std::string> want = {"Authorization: <redacted>:len=10", "Cookie: ", "no colon here",
                                   "Accept: */*", "X-Token : <redacted>:len=6"};
  EXPECT_EQ(RedactHeaderList(in), want);
  EXPECT_TRUE(RedactHeaderList({}).empty());
}

TEST(RedactTest, URLs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@host.example:8443/p/a?token=abc&a=1",
       "https://%3Credacted%3E:%3Credacted%3E@host.example:8443/p/a?a=1&token=%3Credacted%3E"},
      {"http://h/x?b=2&a=1&zz", "http://h/x?b=2&a=1&zz"},  // nothing sensitive: query kept as written
      {"http://h/x?API_KEY=1&API_KEY=2&q=a+b", "http://h/x?API_KEY=%3Credacted%3E&q=a+b"},
      {"http://h/x?access_token=t#frag", "http://h/x?access_token=%3Credacted%3E#frag"},
      {"", ""},
      {"http://bad host/x?token=1", "http://bad host/x?token=1"},  // not a URL: unchanged
      {"http://h/%zz?token=1", "http://h/%zz?token=1"},
      {":nope", ":nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactTest, JSON) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // a non-text value under a sensitive key is walked, not masked
      {R"({"credentials":{"community":"public","version":"2c"}})",
       "{\n\t\"credentials\": {\n\t\t\"community\": \"\\u003credacted\\u003e:len=6\",\n\t\t\"version\": "
       "\"2c\"\n\t}\n}"},
      {R"({"jwtToken":12})", "{\n\t\"jwtToken\": 12\n}"},
      {R"({"b":1.50,"a":[1e21,1e-7,0.000001,"x&y"],"c":{},"d":[]})",
       "{\n\t\"a\": [\n\t\t1e+21,\n\t\t1e-7,\n\t\t0.000001,\n\t\t\"x\\u0026y\"\n\t],\n\t\"b\": "
       "1.5,\n\t\"c\": {},\n\t\"d\": []\n}"},
      {R"({"url":"http://u:p@h/?key=1","headers":["Authorization: Basic Zm9vYmFy",3],"httpHeaders":{"X-Api-Key":"k","A":"b"}})",
       "{\n\t\"headers\": [\n\t\t\"Authorization: \\u003credacted\\u003e:len=14\",\n\t\t3\n\t],\n"
       "\t\"httpHeaders\": {\n\t\t\"A\": \"b\",\n\t\t\"X-Api-Key\": \"\\u003credacted\\u003e:len=1\"\n\t},\n"
       "\t\"url\": \"http://%3Credacted%3E:%3Credacted%3E@h/?key=%3Credacted%3E\"\n}"},
      {R"([{"agent_token":"abc","authPass":"","privPass":"xy"}])",
       "[\n\t{\n\t\t\"agent_token\": \"\\u003credacted\\u003e:len=3\",\n\t\t\"authPass\": \"\",\n"
       "\t\t\"privPass\": \"\\u003credacted\\u003e:len=2\"\n\t}\n]"},
      {"not json {", "not json {"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactJSON(c.in), c.want) << c.in;
}

TEST(RedactTest, FreeFormBodies) {
  struct Case {
    const char* in;
    int limit;
    const char* want;
  } cases[] = {
      {"denied; Authorization: Bearer eyJhbGciOi.x.y end", 0, "denied; Authorization: Bearer <redacted> end"},
      {"authorization=basic Zm9vOmJhcg==", 0, "authorization=basic <redacted>"},
      {"user=bob&password=hunter2&x=1", 0, "user=bob&password=<redacted>&x=1"},
      {"api-key = abc, token=def", 0, "api-key=<redacted>, token=<redacted>"},
      {R"(oops "jwtToken": "abc" and secret: "q")", 0,
       R"(oops "jwtToken": "<redacted>" and secret: "<redacted>")"},
      {"monkey=1", 0, "monkey=1"},  // "key" only as a whole word
      {"0123456789", 4, "0123...(truncated)"},
      {"  {\"jwtToken\":\"abc\"}  ", 0, "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=3\"\n}"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactBodyForLogWithLimit(c.in, c.limit), c.want) << c.in;
}

// What a backend may echo back in an error answer: every sensitive key is masked
// whether the body is valid JSON, JSON spoilt by one bad escape or byte, or
// free text.
TEST(RedactTest, EchoedSecretsAreMaskedInEveryForm) {
  const std::string secret = "Zq7s3cr3tVal";
  const char* keys[] = {"jwtToken",   "credentials",   "agent_token", "agentToken",
                        "community",  "authPass",      "privPass",    "token",
                        "password",   "pass",          "secret",      "access_token",
                        "auth_token", "authorization", "Token",       "PASSWORD"};
  for (const char* key : keys) {
    std::string k = key;
    const std::string bodies[] = {
        "{\"" + k + "\":\"" + secret + "\",\"n\":1}",               // valid JSON
        "{\"" + k + "\":\"" + secret + "\",\"bad\":\"\\q\"}",       // one invalid escape
        "{\"" + k + "\":\"" + secret + "\",\"bad\":\"\xff\"}",      // one invalid byte
        "{\"" + k + "\":\"" + secret + "\\\"x\",\"bad\":\"\\q\"}",  // escaped quote in the value
        "{\"" + k + "\": " + secret + "}",                          // unquoted value
        "error: " + k + "=" + secret + " refused",
        "error: " + k + ": " + secret + " refused",
        "{\"" + k + "\":\"" + secret,  // cut inside the value
    };
    for (const std::string& body : bodies) {
      std::string out = RedactBodyForLogWithLimit(body, 0);
      EXPECT_EQ(out.find(secret), std::string::npos) << body << " -> " << out;
    }
  }
  for (const std::string& body : {"refused: Bearer " + secret, "{\"error\":\"bad Bearer " + secret + "\"}",
                                  "{\"message\":\"invalid token: " + secret + "\"}",
                                  "Authorization: " + secret, "authorization: Bearer\t" + secret}) {
    std::string out = RedactBodyForLogWithLimit(body, 0);
    EXPECT_EQ(out.find(secret), std::string::npos) << body << " -> " << out;
  }
  // Inside valid JSON the value is masked with its length, as every JSON secret.
  EXPECT_EQ(RedactJSON(R"({"password":"hunter2","token":"abc"})"),
            "{\n\t\"password\": \"\\u003credacted\\u003e:len=7\",\n\t\"token\": "
            "\"\\u003credacted\\u003e:len=3\"\n}");
}

// Input nested deeper than the walk may go is masked whole instead of walked.
TEST(RedactTest, DeeplyNestedJSONIsMaskedWhole) {
  std::string deep = std::string(20000, '[') + "\"jwt\"" + std::string(20000, ']');
  EXPECT_EQ(RedactJSON(deep), MaskSecret(deep));
  EXPECT_EQ(RedactBodyForLogWithLimit(deep, 2048), MaskSecret(deep));
  std::string deepObject;
  for (int i = 0; i < 20000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(20000, '}');
  EXPECT_EQ(RedactJSON(deepObject), MaskSecret(deepObject));
  // Nesting up to the limit is walked as usual.
  std::string ok =
      std::string(kMaxRedactDepth - 1, '[') + "{\"token\":\"abc\"}" + std::string(kMaxRedactDepth - 1, ']');
  std::string out = RedactJSON(ok);
  EXPECT_NE(out.find("\\u003credacted\\u003e:len=3"), std::string::npos);
}

}  // namespace
}  // namespace inventory_agent::common
