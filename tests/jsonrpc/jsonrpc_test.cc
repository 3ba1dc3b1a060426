/*
 * Feeds raw request text to a MethodRepository and compares the raw answer text, so member order,
 * spacing and error wording are all pinned. Most tests go through the fixture's serve(), which
 * sends the body down the compressing entry point; those that need the parsed requests or the
 * callbacks call ServeBytes instead. The fixture's repository works on a small handler table of
 * its own, and its sinks write into fixture fields that the tests then read. The last test uses
 * the process-wide method table instead, and there order matters: a method has to be registered
 * before a default-built repository takes the table.
 */
#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/gzip.h"
#include "jsonrpc/unmarshal.h"

namespace jsonrpc {
namespace {

// The narrow type of small is deliberate: 255 still fits, while 256 must be refused by decoding
// and come back as -32602 instead of wrapping to 0.
struct EchoParams {
  std::string text;
  uint8_t small = 0;
};
// The JSON library finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as EchoParams.
void from_json(const Json& j, EchoParams& p) {
  DecodeField(j, "text", p.text);
  DecodeField(j, "small", p.small);
}

// Each entry pairs a handler with its flag bits. Entries with 0 are subject to the API token
// check; SetNoApi lifts that check and SetExternal opens the method to external callers.
MethodTable testTable() {
  MethodTable t;
  t["echo"] = {HandlerFunc([](core::CThreadCtx*, const RawJson& params) {
                 EchoParams p;
                 // A decoding error goes back as the reply's error with no result beside it.
                 // Absent params take this path too, and the caller sees "Invalid params".
                 if (auto err = Unmarshal(params, p)) return Reply{std::nullopt, err};
                 return ResultOf(Json{{"text", p.text}, {"small", p.small}});
               }),
               0};
  // This reply holds neither a result nor an error; the repository turns it into "result":true.
  t["nothing"] = {HandlerFunc([](core::CThreadCtx*, const RawJson&) { return Reply{}; }), 0};
  t["fail"] = {HandlerFunc([](core::CThreadCtx*, const RawJson&) { return InvalidReqf("bad {}", 7); }), 0};
  t["open"] = {HandlerFunc([](core::CThreadCtx* tctx, const RawJson& params) {
                 // Puts the params text itself into the result as a string, so a test can see that
                 // spacing and a number like 2.50 arrive unchanged, and that absent params differ
                 // from empty ones.
                 return ResultOf(Json{{"ctx", tctx != nullptr}, {"params", params.value_or("<absent>")}});
               }),
               SetNoApi(0)};
  t["ext"] = {HandlerFunc([](core::CThreadCtx*, const RawJson&) { return ResultOf("ext"); }),
              SetExternal(SetNoApi(0))};
  // The bytes ff and fe never occur in valid UTF-8, so the handler itself succeeds and the failure
  // only appears when the response is turned into JSON text.
  t["badutf8"] = {
      HandlerFunc([](core::CThreadCtx*, const RawJson&) { return ResultOf(std::string("\xff\xfe")); }),
      SetNoApi(0)};
  return t;
}

// GoogleTest builds a new fixture object for each test, so tokens, limits, log entries and
// counters set in one test do not reach the next.
class RepoTest : public ::testing::Test {
 protected:
  RepoTest() : repo(testTable()) {
    repo.SetErrorSink([this](std::string_view msg, std::string_view err) {
      // Joins both arguments with " | " so that one string comparison covers the message and the
      // error detail together.
      logged.push_back(std::string(msg) + " | " + std::string(err));
    });
    // Never dereferenced: the handlers only see that a context is passed.
    repo.SetCtx(reinterpret_cast<core::CThreadCtx*>(&ctxValue), [this] { loopChecks++; });
  }
  // The default flags ask for both the token check and the version check. Tests that are not about
  // tokens pass kReqCheckVersion alone, since otherwise a request without params to a method with
  // flags 0 is refused.
  std::string serve(std::string body, ReqFlags flags = kReqCheckApi | kReqCheckVersion) {
    RpcReq req;
    req.flags = flags;
    req.reqData = std::move(body);
    // This entry point answers a gzip body with a gzip body, so a test that compresses its request
    // must also uncompress the returned text.
    return repo.ServeBytesCompress(std::move(req)).RespData;
  }

  int ctxValue = 0;
  int loopChecks = 0;
  MethodRepository repo;
  std::vector<std::string> logged;
};

// Every case runs without the token check, so requests may leave params out. The version case
// shows that the answer repeats the caller's "1.0" instead of replacing it with "2.0".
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
      {"no id, still answered", R"({"jsonrpc":"2.0","method":"nothing"})",
       R"({"jsonrpc":"2.0","result":true})"},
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
      {"raw params reach the handler",
       R"({"jsonrpc":"2.0","method":"open","params":{"b": [1, 2.50]},"id":7})",
       R"({"jsonrpc":"2.0","result":{"ctx":true,"params":"{\"b\": [1, 2.50]}"},"id":7})"},
      {"absent params", R"({"jsonrpc":"2.0","method":"open","id":8})",
       R"({"jsonrpc":"2.0","result":{"ctx":true,"params":"<absent>"},"id":8})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.req, kReqCheckVersion), c.resp) << c.name;
}

// One element that cannot be parsed spoils a whole batch: the answer is a single object, not an
// array. The body with a space before its bracket shows that a batch is recognised only when the
// bracket is the very first byte; otherwise the array is decoded as one request and refused.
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
    // The log is shared by all cases of the loop, so it is emptied first; otherwise the check for
    // exactly one entry would fail from the second case on.
    logged.clear();
    Json resp = Json::parse(serve(c.req));
    // A fatal check, because looking up a member by name in a JSON array would throw.
    ASSERT_TRUE(resp.is_object()) << c.req;
    EXPECT_EQ(resp["jsonrpc"], "2.0");
    EXPECT_FALSE(resp.contains("id"));
    EXPECT_EQ(resp["error"]["code"], kParseError) << c.req;
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
    // Only the prefix is compared because the library's own message goes on with details of the
    // position.
    EXPECT_EQ(resp["error"]["message"].get<std::string>().rfind(c.messagePrefix, 0), 0u)
        << c.req << " -> " << resp["error"]["message"];
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("failed parsing request bytes | jsonrpc: code: -32700", 0), 0u) << logged[0];
  }
}

// The token travels inside params under the key "api_h". All requests here keep id 1, so the
// refusal text is the same whatever the reason for it.
TEST_F(RepoTest, ApiTokenCheck) {
  const std::string noParams = R"({"jsonrpc":"2.0","method":"nothing","id":1})";
  const std::string noKey = R"({"jsonrpc":"2.0","method":"nothing","params":{},"id":1})";
  const std::string good = R"({"jsonrpc":"2.0","method":"nothing","params":{"api_h":"tok"},"id":1})";
  const std::string wrong = R"({"jsonrpc":"2.0","method":"nothing","params":{"api_h":"other"},"id":1})";
  // An array cannot hold the key, so it is refused even while no token has been set.
  const std::string notObject = R"({"jsonrpc":"2.0","method":"nothing","params":[1],"id":1})";
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})";
  const std::string ok = R"({"jsonrpc":"2.0","result":true,"id":1})";

  // Before a token exists any params object passes, absent params do not.
  EXPECT_EQ(serve(noParams), refused);
  EXPECT_EQ(serve(noKey), ok);
  EXPECT_EQ(serve(notObject), refused);

  // Setting the token changes the verdict on an unchanged request: noKey passed just above and is
  // refused from here on.
  repo.SetAPI("tok");
  EXPECT_EQ(serve(noKey), refused);
  EXPECT_EQ(serve(wrong), refused);
  EXPECT_EQ(serve(good), ok);
  // NoApi methods and requests without the check are not refused.
  EXPECT_EQ(Json::parse(serve(R"({"jsonrpc":"2.0","method":"open","id":1})"))["result"]["ctx"], true);
  // The token is still set at this point; leaving out kReqCheckApi is what lets the request
  // through.
  EXPECT_EQ(serve(noParams, kReqCheckVersion), ok);
}

// "open" carries the NoApi flag and is still refused, so being free of the token check does not
// make a method reachable from outside. That takes the External flag, which "ext" has.
TEST_F(RepoTest, ExternalSourcesReachOnlyExternalMethods) {
  EXPECT_EQ(
      serve(R"({"jsonrpc":"2.0","method":"open","id":1})", kReqExternal),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Method is not allowed for external sources"},"id":1})");
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","method":"ext","id":1})", kReqExternal),
            R"({"jsonrpc":"2.0","result":"ext","id":1})");
}

// A response that cannot be encoded costs the whole batch: the answer to id 1 is dropped as well,
// and the client gets one error object without an id.
TEST_F(RepoTest, UnencodableResultBecomesInternalError) {
  EXPECT_EQ(
      serve(R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"badutf8","id":2}])"),
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error - could not marshal response"}})");
  ASSERT_EQ(logged.size(), 1u);
  // The entry must begin with this text; what the encoder says after the bar is left open.
  EXPECT_EQ(logged[0].rfind("Could not marshal one of the responses: | ", 0), 0u) << logged[0];
}

TEST_F(RepoTest, GzipBodyGetsGzipAnswer) {
  const std::string req = R"({"jsonrpc":"2.0","method":"nothing","params":{},"id":1})";
  std::string answer = serve(compress::GzipCompress(req));
  // Fatal, because the next line dereferences the uncompressed result.
  ASSERT_TRUE(compress::GzipIsCompressed(answer));
  EXPECT_EQ(*compress::GzipUncompress(answer), R"({"jsonrpc":"2.0","result":true,"id":1})");

  // Nine bytes with the magic are not gzip: parsed as JSON, and refused as such.
  std::string nine("\x1f\x8b\x08\0\0\0\0\0\0", 9);
  // The length 9 is given to the string explicitly, since its zero bytes would otherwise end it
  // after the third byte.
  Json resp = Json::parse(serve(nine));
  EXPECT_EQ(resp["error"]["code"], kParseError);
  // A body with the magic that does not decompress is served as it is.
  std::string broken = std::string("\x1f\x8b\x08", 3) + std::string(20, 'x');
  // At 23 bytes this body passes for gzip, so the answer is compressed even though the body could
  // not be inflated.
  EXPECT_TRUE(compress::GzipIsCompressed(serve(broken)));
}

TEST_F(RepoTest, VerboseTraceCallbacksAndCapture) {
  std::string trace;
  std::vector<std::string> order;
  // Appends instead of assigning, so the comparison below does not depend on how many pieces the
  // trace arrives in.
  repo.SetTraceSink([&](std::string_view s) { trace += s; });
  repo.SetVerbose(true);
  repo.SetCapture(true);
  RpcReq req;
  req.reqData = R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"nope"}])";
  // The callbacks run once for the whole call, not once for each request: two requests still leave
  // exactly one "pre" and one "post".
  req.WithCallbacks([&] { order.push_back("pre"); }, [&] { order.push_back("post"); });
  // The request is passed without a move because its reqData is needed again for the expected
  // trace.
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

// The depth limit is checked ahead of the token check: deepParams has no token key and still gets
// the nesting error.
TEST_F(RepoTest, DeepNestingIsRefusedBeforeAnythingIsBuilt) {
  // Builds balanced brackets, so depth is the only thing wrong: nested(3) is "[[[]]]", and
  // nested(20000) is 40,000 characters.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string tooDeep =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: nesting deeper than 128 levels"}})";
  // 20,000 levels in 40 KB, as a body, as params, and gzip-compressed.
  EXPECT_EQ(serve(nested(20000)), tooDeep);
  const std::string deepParams =
      R"({"jsonrpc":"2.0","method":"echo","params":{"text":)" + nested(20000) + "},\"id\":1}";
  EXPECT_EQ(serve(deepParams), tooDeep);
  EXPECT_EQ(*compress::GzipUncompress(serve(compress::GzipCompress(deepParams))), tooDeep);
  // Params nested within the limit still reach the handler.
  EXPECT_EQ(
      serve(R"({"jsonrpc":"2.0","method":"open","params":)" + nested(100) + R"(,"id":2})", kReqCheckVersion),
      R"({"jsonrpc":"2.0","result":{"ctx":true,"params":")" + nested(100) + R"("},"id":2})");
  // Handlers decoding params themselves get the same limit.
  EchoParams p;
  // Called directly, the decoder reports the depth error with its own "json:" prefix; "Parse
  // error:" appears only in answers from the repository.
  EXPECT_EQ(DecodeJson(R"({"text":)" + nested(20000) + "}", p).message(),
            "json: nesting deeper than 128 levels");
}

TEST_F(RepoTest, BatchAndBodyLimits) {
  // For n of at least 1 the text is 3n+1 bytes long: batch(2) is "[{},{}]", 7 bytes, and
  // 22,000,000 entries make 66,000,001 bytes. The objects are empty because only their number
  // matters.
  auto batch = [](size_t n) {
    std::string b = "[";
    for (size_t i = 0; i < n; i++) b += i == 0 ? "{}" : ",{}";
    return b + "]";
  };
  // The largest batch is served, one request more is one -32600 error.
  RpcReq full;
  full.reqData = batch(kMaxBatchRequests);
  RpcResp resp = repo.ServeBytes(full);
  EXPECT_TRUE(resp.Parsed);
  // An empty object names no method, yet it still counts as a request and gets its own response.
  EXPECT_EQ(resp.Resps.size(), kMaxBatchRequests);
  const std::string tooMany =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: batch of more than 10000 requests"}})";
  EXPECT_EQ(serve(batch(kMaxBatchRequests + 1)), tooMany);
  // 63 MB of [{},{},...] in a 64 KB gzip body: refused without building 22 million requests.
  std::string huge = batch(22'000'000);
  std::string gz = compress::GzipCompress(huge);
  // clear() alone keeps the capacity, so shrink_to_fit() follows to ask for the 66 MB back before
  // serving inflates a second copy.
  huge.clear();
  huge.shrink_to_fit();
  // Confirms the premise of this case: the body is small on arrival, so a limit on the received
  // size alone would not stop it.
  EXPECT_LT(gz.size(), 256u * 1024);
  EXPECT_EQ(*compress::GzipUncompress(serve(gz)), tooMany);

  // The body limit holds for plain bodies and, after inflation, for gzip bodies.
  repo.SetMaxBodyBytes(1000);
  const std::string tooLarge =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: body over 1000 bytes"}})";
  const std::string padded =
      R"({"jsonrpc":"2.0","method":"nothing","params":{"pad":")" + std::string(2000, ' ') + R"("},"id":1})";
  EXPECT_EQ(serve(padded, kReqCheckVersion), tooLarge);
  // The 2000 spaces shrink to far fewer than 1000 bytes, so only a check after inflation can
  // refuse this body.
  EXPECT_EQ(*compress::GzipUncompress(serve(compress::GzipCompress(padded), kReqCheckVersion)), tooLarge);
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","method":"nothing","id":1})", kReqCheckVersion),
            R"({"jsonrpc":"2.0","result":true,"id":1})");
}

TEST_F(RepoTest, EntryPointsRunTheLoopCheck) {
  // These requests lack params and are refused under the default flags, yet each dispatch still
  // counts: 1 for serving plus 2 for the requests gives 3.
  serve(R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"nothing","id":2}])");
  EXPECT_EQ(loopChecks, 3);  // serving, and each request's dispatch
  repo.SetAPI("tok");
  EXPECT_EQ(loopChecks, 4);
}

// Missing data prints as <nil>, while present data prints as compact JSON.
TEST(Error, TextForm) {
  EXPECT_EQ((Error{kInvalidParams, "Invalid params", std::nullopt}).String(),
            "jsonrpc: code: -32602, message: Invalid params, data: <nil>");
  EXPECT_EQ((Error{1, "m", Json{{"k", 1}}}).String(), "jsonrpc: code: 1, message: m, data: {\"k\":1}");
}

// The table belongs to the process, so the steps must keep this order: register, try the
// duplicate, let a repository take the table, then try the late method. Death tests run their
// statement in a child process, so neither failed registration changes the table here.
TEST(MethodTable, RegistersOnceAndDiesOnDoubleOrLateRegistration) {
  auto none = [] { return HandlerFunc([](core::CThreadCtx*, const RawJson&) { return Reply{}; }); };
  RegisterCB("table_test_method", none(), {RpcOptNoApi});
  MethodTable t = Methods();
  // Fatal, because operator[] on the next line would quietly insert an entry with default flags if
  // the name were missing.
  ASSERT_TRUE(t.count("table_test_method"));
  EXPECT_TRUE(GetNoApi(t["table_test_method"].flags));
  EXPECT_FALSE(GetExternal(t["table_test_method"].flags));
  EXPECT_DEATH(RegisterCB("table_test_method", none()), "method table_test_method already registered");
  // Once a repository has taken the table, a new method would never be served.
  EXPECT_TRUE(MethodRepository().Methods().count("table_test_method"));
  // The repository above was a temporary and is already destroyed; the table stays closed all the
  // same.
  EXPECT_DEATH(RegisterCB("late_method", none()),
               "method late_method registered after the RPC repository was initialised");
}

}  // namespace
}  // namespace jsonrpc
