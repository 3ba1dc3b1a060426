/*
 * Checks how a target URL configuration turns into a URL, a log line and JSON. The `{{.Field}}`
 * template is filled from the configuration's own fields, and the device id is supplied in the
 * last step. The log and JSON tests compare exact text, so key names, key order and masking are
 * all pinned here.
 */
#include "plugins/inventory_agent/common/target_url.h"

#include <gtest/gtest.h>

namespace inventory_agent::common {
namespace {

TEST(TargetUrlTest, FillsTheDefaultTemplate) {
  auto t = TargetURLConfig::Default("/control", kConfigUrlFormat, "999");
  t.Scheme = "https";
  t.Host = "10.1.2.3";
  t.Port = 443;
  // The id passed here wins over the 999 given to Default: the path ends in 1234, and AgentId
  // keeps that value after the call.
  auto url = t.ParseUrlWithDeviceId("1234");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url,
            "https://10.1.2.3:443/control/unified-inventory/api/v2/inventory/remote-collection/config/1234");
  EXPECT_EQ(t.AgentId, "1234");
}

TEST(TargetUrlTest, TemplateCases) {
  TargetURLConfigBase f{"http", "h", 80, "tcp4", "/b", "7"};
  struct Case {
    const char* format;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{{ .Network }}|{{.Port}}|{{.AgentId}}", "tcp4|80|7"},
      {"{{.Missing}}", nullptr},
      {"{{.Host", nullptr},
      {"{{Host}}", nullptr},
      {"{{.}}", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FillTemplate(c.format, f);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.format;
    } else {
      ASSERT_TRUE(got.ok()) << c.format << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The error has to name the unknown field, so that a bad template can be found from the message
  // alone.
  EXPECT_NE(FillTemplate("{{.Missing}}", f).error().message().find("Missing"), std::string::npos);
}

TEST(TargetUrlTest, LogFormsHideSecrets) {
  auto t = TargetURLConfig::Default("/data", kDataUrlFormat, "5");
  t.HTTPHeaders = {{"X-Api-Key", "abcd"}, {"X-Env", "lab"}};
  std::string s = t.String();
  // The API key's value is masked but its length is kept (abcd gives len=4), while X-Env stays
  // readable.
  EXPECT_NE(s.find("HTTPHeaders:map[X-Api-Key:<redacted>:len=4 X-Env:lab]"), std::string::npos) << s;
  EXPECT_EQ(s.find("abcd"), std::string::npos);
  EXPECT_EQ((CommonConfig{true, "jwt-secret"}).String(), "{Verbose:true JwtToken:<redacted>:len=10}");
}

TEST(TargetUrlTest, JsonKeysAtOneLevel) {
  TargetURLConfig t;
  ASSERT_TRUE(
      base::DecodeJson(R"({"scheme":"https","host":"b","port":8443,"basePath":"/c","urlFormat":"{{.Host}}",
                                   "httpHeaders":{"A":"1"}})",
                       t)
          .ok());
  EXPECT_EQ(t.Port, 8443u);
  EXPECT_EQ(t.HTTPHeaders.at("A"), "1");
  auto out = base::EncodeJson(t);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      *out,
      R"({"scheme":"https","host":"b","port":8443,"basePath":"/c","urlFormat":"{{.Host}}","httpHeaders":{"A":"1"}})");
  // Port is unsigned, so -1 must be refused rather than wrapped to a huge number.
  EXPECT_FALSE(base::DecodeJson(R"({"port":-1})", t).ok());
  CommonConfig c;
  ASSERT_TRUE(base::DecodeJson(R"({"verbose":true,"jwtToken":"j"})", c).ok());
  EXPECT_TRUE(c.Verbose);
  EXPECT_EQ(*base::EncodeJson(CommonConfig{}), "{}");
}

}  // namespace
}  // namespace inventory_agent::common
