/*
 * Checks which identity documents ParseOvIdentity accepts, and that the others come back as an
 * error result instead of a half-filled identity.
 */
#include "main/identity.h"

#include <gtest/gtest.h>

namespace agent_main {
namespace {

// Absent and null fields both leave the defaults, 0 and an empty token; unknown fields are
// skipped.
TEST(IdentityTest, Decodes) {
  struct Case {
    std::string_view json;
    int64_t id;
    std::string token;
  };
  const Case cases[] = {
      {R"({"agent_id": 42, "agent_token": "tok", "other": [1]})", 42, "tok"},
      {R"({"agent_id": -7})", -7, ""},
      {R"({"agent_id": 9223372036854775807})", INT64_MAX, ""},
      {R"({})", 0, ""},
      {R"({"agent_id": null, "agent_token": null})", 0, ""},
  };
  for (const Case& c : cases) {
    auto r = ParseOvIdentity(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->agentId, c.id) << c.json;
    EXPECT_EQ(r->agentToken, c.token) << c.json;
  }
}

// 9223372036854775808 is one above INT64_MAX and must be refused, not wrapped to a negative id.
TEST(IdentityTest, Refuses) {
  for (std::string_view json :
       {R"({"agent_id": "42"})", R"({"agent_id": 1.5})", R"({"agent_id": 9223372036854775808})",
        R"({"agent_token": 5})", R"([1])", "", "{", "null"}) {
    EXPECT_FALSE(ParseOvIdentity(json).ok()) << json;
  }
  // A hostile file nested past the JSON depth bound is refused before a tree is built.
  std::string deep = R"({"agent_id": 1, "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  base::Result<OvIdentity> id = ParseOvIdentity(deep);
  ASSERT_FALSE(id.ok());
  // The text is otherwise well-formed, so checking the message proves that depth was the reason.
  EXPECT_NE(id.error().message().find("nesting deeper than"), std::string::npos) << id.error().message();
}

}  // namespace
}  // namespace agent_main
