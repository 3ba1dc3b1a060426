// backend-sim's quick check of data bodies: it may vouch only for texts that
// a full JSON parse accepts as an object with "id" and "data", and it must
// vouch for the bodies the agent sends, or every result is parsed again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/backend_sim/json_scan.h"

namespace backend_sim {
namespace {

bool FullParseAccepts(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("id") && j.contains("data");
}

TEST(BackendSimScanTest, VouchesOnlyForWhatTheFullParseAccepts) {
  struct Case {
    std::string text;
    bool quick;
  } cases[] = {
      // What the agent sends: compact, ASCII, escaped JSON documents inside strings.
      {R"({"id":"t1","data":[{"id":"c1","time":1766311200456,"status":"OK","data":"{\"a\":[1,2.5,-3],\"b\":\"x\\/y\"}"}]})",
       true},
      {R"({"id":"t","data":null})", true},
      {"{ \"data\" :\t[ {\"error\":{\"code\":594,\"message\":\"m\\n\"}} ] ,\r\n\"id\":\"t\" }\n", true},
      {R"({"id":"t","data":[true,false,null,0,-0,0.5,{}],"extra":{"deep":[[[]]]}})", true},
      // Valid, but left to the full parse.
      {R"({"id":"t","data":"caf\u00e9"})", false},
      {"{\"id\":\"t\",\"data\":\"caf\xc3\xa9\"}", false},
      {R"({"id":"t","data":[1e3]})", false},
      {R"({"id":"t","data":[1234567890123456789012]})", false},
      {R"({"\u0069d":"t","data":[]})", false},
      {std::string(300, '[') + std::string(300, ']'), false},
      {R"({"id":"t","data":)" + std::string(300, '[') + std::string(300, ']') + "}", false},
      // Not a data body at all.
      {R"({"id":"t"})", false},
      {R"([{"id":"t","data":[]}])", false},
      {R"({"id":"t","data":[01]})", false},
      {R"({"id":"t","data":[1.]})", false},
      {R"({"id":"t","data":[-]})", false},
      {R"({"id":"t","data":[],})", false},
      {R"({"id":"t","data":[]} x)", false},
      {R"({"id":"t","data":[]}{})", false},
      {"{\"id\":\"t\",\"data\":\"a\x01\"}", false},
      {R"({"id":"t","data":"\x"})", false},
      {R"({"id":"t","data":"open)", false},
      {R"({"id":"t","data":tru})", false},
      {R"({"id":"t" "data":1})", false},
      {R"({"id":"t","data":[1,]})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    bool quick = QuickDataBodyOk(c.text);
    EXPECT_EQ(quick, c.quick);
    if (quick) {
      EXPECT_TRUE(FullParseAccepts(c.text));
    }
  }
}

}  // namespace
}  // namespace backend_sim
