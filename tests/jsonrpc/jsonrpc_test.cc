#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/gzip.h"
#include "jsonrpc/unmarshal.h"

namespace jsonrpc {
namespace {

struct EchoParams {
  std::string text;
  uint8_t small = 0;
};
void from_json(const Json& j, EchoParams& p) {
  DecodeField(j, "text", p.text);
  DecodeField(j, "small", p.small);
}

MethodTable testTable() {
  MethodTable t;
  t["echo"] = {HandlerFunc([](void*, const RawJson& params) {
                 EchoParams p;
                 if (auto err = Unmarshal(params, p)) return Reply{std::nullopt, err};
                 return ResultOf(Json{{"text", p.text}, {"small", p.small}});
               }),
               0};
  t["nothing"] = {HandlerFunc([](void*, const RawJson&) { return Reply{}; }), 0};
  t["fail"] = {HandlerFunc([](void*, const RawJson&) { return InvalidReqf("bad {}", 7); }), 0};
  t["open"] = {HandlerFunc([](void* ctx, const RawJson& params) {
                 return ResultOf(Json{{"ctx", ctx != nullptr}, {"params", params.value_or("<absent>")}});
               }),
               SetNoApi(0)};
  t["ext"] = {HandlerFunc([](void*, const RawJson&) { return ResultOf("ext"); }), SetExternal(SetNoApi(0))};
  t["badutf8"] = {HandlerFunc([](void*, const RawJson&) { return ResultOf(std::string("\xff\xfe")); }), SetNoApi(0)};
  return t;
}

class RepoTest : public ::testing::Test {
 protected:
  RepoTest() : repo(testTable()) {
    repo.SetErrorSink([this](std::string_view msg, std::string_view err) {
      logged.push_back(std::string(msg) + " | " + std::string(err));
    });
    repo.SetCtx(&ctxValue);
  }
  std::string serve(std::string body, ReqFlags flags = kReqCheckApi | kReqCheckVersion) {
    RpcReq req;
    req.flags = flags;
    req.reqData = std::move(body);
    return repo.ServeBytesCompress(std::move(req)).RespData;
  }

  int ctxValue = 0;
  MethodRepository repo;
  std::vector<std::string> logged;
};

TEST_F(RepoTest, AnswersSingleAndBatchRequests) {
  struct Case {
    const char* name;
    std::string req;
    std::string resp;
  } cases[] = {
      {"empty body", "", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"empty batch", "[]", "[]"},
      {"result true when the handler returns none", R"({"jsonrpc":"2.0","method":"nothing","id":1})",
       R"({"jsonrpc":"2.0","result":true,"id":1})"},
      {"id kept as its original text", R"({"jsonrpc":"2.0","method":"nothing","id": "a\u0062"})",
       R"({"jsonrpc":"2.0","result":true,"id":"a\u0062"})"},
      {"no id, still answered", R"({"jsonrpc":"2.0","method":"nothing"})", R"({"jsonrpc":"2.0","result":true})"},
      {"unknown method in a batch",
       R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"nope","id":2}])",
       R"([{"jsonrpc":"2.0","result":true,"id":1},{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2}])"},
      {"a batch of one stays an array", R"([{"jsonrpc":"2.0","method":"nothing","id":1}])",
       R"([{"jsonrpc":"2.0","result":true,"id":1}])"},
      {"handler error, batch goes on",
       R"([{"jsonrpc":"2.0","method":"fail","id":1},{"jsonrpc":"2.0","method":"nothing","id":2}])",
       R"([{"jsonrpc":"2.0","error":{"code":-32600,"message":"bad 7"},"id":1},{"jsonrpc":"2.0","result":true,"id":2}])"},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"nothing","id":3})",
       R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":3})"},
      {"params decoded", R"({"jsonrpc":"2.0","method":"echo","params":{"text":"hi","small":255},"id":4})",
       R"({"jsonrpc":"2.0","result":{"text":"hi","small":255},"id":4})"},
      {"params out of range", R"({"jsonrpc":"2.0","method":"echo","params":{"small":256},"id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":5})"},
      {"params absent", R"({"jsonrpc":"2.0","method":"echo","id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":6})"},
      {"raw params reach the handler", R"({"jsonrpc":"2.0","method":"open","params":{"b": [1, 2.50]},"id":7})",
       R"({"jsonrpc":"2.0","result":{"ctx":true,"params":"{\"b\": [1, 2.50]}"},"id":7})"},
      {"absent params", R"({"jsonrpc":"2.0","method":"open","id":8})",
       R"({"jsonrpc":"2.0","result":{"ctx":true,"params":"<absent>"},"id":8})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.req, kReqCheckVersion), c.resp) << c.name;
}

TEST_F(RepoTest, ParseErrorsAreSingleObjectsAndLogged) {
  struct Case {
    std::string req;
    std::string messagePrefix;
  } cases[] = {
      {"null", "Parse error: null request"},
      {"[{\"method\":\"nothing\"},null]", "Parse error: null request"},
      {"{\"jsonrpc\":\"2.0\",", "Parse error: [json.exception.parse_error"},
      {" [{\"method\":\"nothing\"}]", "Parse error: cannot decode array into a request object"},
      {"{\"method\":5}", "Parse error: cannot decode number into request field \"method\" of type string"},
      {"{\"method\":\"x\"} trailing", "Parse error: [json.exception.parse_error"},
      {"\"\xff\"", "Parse error: [json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    logged.clear();
    Json resp = Json::parse(serve(c.req));
    ASSERT_TRUE(resp.is_object()) << c.req;
    EXPECT_EQ(resp["jsonrpc"], "2.0");
    EXPECT_FALSE(resp.contains("id"));
    EXPECT_EQ(resp["error"]["code"], kParseError) << c.req;
    EXPECT_EQ(resp["error"]["message"].get<std::string>().rfind(c.messagePrefix, 0), 0u)
        << c.req << " -> " << resp["error"]["message"];
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("failed parsing request bytes | jsonrpc: code: -32700", 0), 0u) << logged[0];
  }
}

TEST_F(RepoTest, ApiTokenCheck) {
  const std::string noParams = R"({"jsonrpc":"2.0","method":"nothing","id":1})";
  const std::string noKey = R"({"jsonrpc":"2.0","method":"nothing","params":{},"id":1})";
  const std::string good = R"({"jsonrpc":"2.0","method":"nothing","params":{"api_h":"tok"},"id":1})";
  const std::string wrong = R"({"jsonrpc":"2.0","method":"nothing","params":{"api_h":"other"},"id":1})";
  const std::string notObject = R"({"jsonrpc":"2.0","method":"nothing","params":[1],"id":1})";
  const std::string refused = R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})";
  const std::string ok = R"({"jsonrpc":"2.0","result":true,"id":1})";

  // Before a token exists any params object passes, absent params do not.
  EXPECT_EQ(serve(noParams), refused);
  EXPECT_EQ(serve(noKey), ok);
  EXPECT_EQ(serve(notObject), refused);

  repo.SetAPI("tok");
  EXPECT_EQ(serve(noKey), refused);
  EXPECT_EQ(serve(wrong), refused);
  EXPECT_EQ(serve(good), ok);
  // NoApi methods and requests without the check are not refused.
  EXPECT_EQ(Json::parse(serve(R"({"jsonrpc":"2.0","method":"open","id":1})"))["result"]["ctx"], true);
  EXPECT_EQ(serve(noParams, kReqCheckVersion), ok);
}

TEST_F(RepoTest, ExternalSourcesReachOnlyExternalMethods) {
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","method":"open","id":1})", kReqExternal),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Method is not allowed for external sources"},"id":1})");
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","method":"ext","id":1})", kReqExternal),
            R"({"jsonrpc":"2.0","result":"ext","id":1})");
}

TEST_F(RepoTest, UnencodableResultBecomesInternalError) {
  EXPECT_EQ(serve(R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"badutf8","id":2}])"),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error - could not marshal response"}})");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Could not marshal one of the responses: | ", 0), 0u) << logged[0];
}

TEST_F(RepoTest, GzipBodyGetsGzipAnswer) {
  const std::string req = R"({"jsonrpc":"2.0","method":"nothing","params":{},"id":1})";
  std::string answer = serve(compress::GzipCompress(req));
  ASSERT_TRUE(compress::GzipIsCompressed(answer));
  EXPECT_EQ(*compress::GzipUncompress(answer), R"({"jsonrpc":"2.0","result":true,"id":1})");

  // Nine bytes with the magic are not gzip: parsed as JSON, and refused as such.
  std::string nine("\x1f\x8b\x08\0\0\0\0\0\0", 9);
  Json resp = Json::parse(serve(nine));
  EXPECT_EQ(resp["error"]["code"], kParseError);
  // A body with the magic that does not decompress is served as it is.
  std::string broken = std::string("\x1f\x8b\x08", 3) + std::string(20, 'x');
  EXPECT_TRUE(compress::GzipIsCompressed(serve(broken)));
}

TEST_F(RepoTest, VerboseTraceCallbacksAndCapture) {
  std::string trace;
  std::vector<std::string> order;
  repo.SetTraceSink([&](std::string_view s) { trace += s; });
  repo.SetVerbose(true);
  repo.SetCapture(true);
  RpcReq req;
  req.reqData = R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"nope"}])";
  req.WithCallbacks([&] { order.push_back("pre"); }, [&] { order.push_back("post"); });
  RpcResp resp = repo.ServeBytes(req);
  EXPECT_TRUE(resp.Parsed);
  ASSERT_EQ(resp.Reqs.size(), 2u);
  EXPECT_EQ(resp.Resps.size(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"pre", "post"}));
  EXPECT_EQ(trace, "[verbose] Got Request to Server:\n" + req.reqData + "\n\n" +
                       "[verbose] Sending Response to Client:\n" + resp.RespData + "\n\n");
  EXPECT_EQ(repo.CapturedRequests().size(), 2u);
  EXPECT_EQ(repo.CapturedResponses().size(), 2u);
  EXPECT_EQ(repo.CapturedRequests()[1].Method, "nope");
}

TEST(Error, TextForm) {
  EXPECT_EQ((Error{kInvalidParams, "Invalid params", std::nullopt}).String(),
            "jsonrpc: code: -32602, message: Invalid params, data: null");
  EXPECT_EQ((Error{1, "m", Json{{"k", 1}}}).String(), "jsonrpc: code: 1, message: m, data: {\"k\":1}");
}

TEST(MethodTable, RegistersOnceAndDiesOnDoubleRegistration) {
  RegisterCB("table_test_method", HandlerFunc([](void*, const RawJson&) { return Reply{}; }), {RpcOptNoApi});
  MethodTable t = Methods();
  ASSERT_TRUE(t.count("table_test_method"));
  EXPECT_TRUE(GetNoApi(t["table_test_method"].flags));
  EXPECT_FALSE(GetExternal(t["table_test_method"].flags));
  EXPECT_TRUE(MethodRepository().Methods().count("table_test_method"));
  EXPECT_DEATH(RegisterCB("table_test_method", HandlerFunc([](void*, const RawJson&) { return Reply{}; })),
               "method table_test_method already registered");
}

}  // namespace
}  // namespace jsonrpc
