// The agent's RPC methods on a thread context without the agent plugin: the
// answers that need no plugin, and the refusals.
#include "plugins/inventory_agent/agent/rpc_methods.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/thread_ctx.h"
#include "jsonrpc/method.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "tests/support/report_recorder.h"

namespace inventory_agent::agent {
namespace {

using jsonrpc::Json;

// Calls the registered handlers directly on a context that has no agent plugin, with the
// parameters as raw JSON text, so no transport or request envelope takes part.
class AgentRpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterAgentRpcMethods(); }
  void TearDown() override { tctx_->Delete(); }

  // The reply as {"result": ...} or {"error": {...}}.
  Json call(const std::string& method, std::optional<std::string> params = std::nullopt) {
    // The table is kept in a local variable because the iterator found in it is used until the
    // handler has run.
    jsonrpc::MethodTable methods = jsonrpc::Methods();
    auto it = methods.find(method);
    EXPECT_NE(it, methods.end()) << method;
    // EXPECT_NE records a failure but does not stop, so this return prevents a dereference of
    // end(). The null it gives equals none of the expected replies.
    if (it == methods.end()) return nullptr;
    // Every method called through this helper must carry the no-API flag.
    EXPECT_TRUE(jsonrpc::GetNoApi(it->second.flags)) << method;
    jsonrpc::Reply r = it->second.handler->ServeJSONRPC(tctx_.get(), params);
    if (r.error) {
      Json e;
      to_json(e, *r.error);
      return Json{{"error", e}};
    }
    // A reply with neither an error nor a result is shown as true.
    return Json{{"result", r.result.value_or(Json(true))}};
  }

  std::unique_ptr<core::CThreadCtx> tctx_ = core::NewThreadCtx(0);
};

// Refusals carry the code -32600 throughout. For bad parameters the code -32602 appears only
// inside the message text.
Json invalid(const std::string& message) { return Json{{"error", {{"code", -32600}, {"message", message}}}}; }

TEST_F(AgentRpcTest, RefusalsWithoutThePluginOrWithBadParams) {
  const std::string badParams = "jsonrpc: code: -32602, message: Invalid params, data: <nil>";
  struct Case {
    const char* method;
    std::optional<std::string> params;
    Json want;
  };
  // The set_config cases show the order of its checks: missing, mistyped or empty parameters are
  // refused as such although the plugin is absent too, and only a usable file name gets as far as
  // the plugin refusal. test_sentry_crash is called only with parameters that do not decode, so
  // the test gets a reply back.
  const Case cases[] = {
      {"get_config", std::nullopt, invalid("inventory agent plugin is not loaded")},
      {"get_counters", std::nullopt, invalid("inventory agent plugin is not loaded")},
      {"get_resource_usage", std::nullopt, invalid("inventory agent plugin is not loaded")},
      {"set_config", R"({"file": "/etc/hostname"})", invalid("inventory agent plugin is not loaded")},
      {"set_config", std::nullopt, invalid(badParams)},
      {"set_config", R"({"file": ""})", invalid("file parameter is required")},
      {"set_config", R"({"file": ["x"]})", invalid(badParams)},
      {"set_backend_trace", std::nullopt, invalid(badParams)},
      {"set_backend_trace", R"({"enabled": "yes"})", invalid(badParams)},
      {"set_snmp_trace", std::nullopt, invalid(badParams)},
      {"test_sentry_error", R"({"withStack": 1})", invalid(badParams)},
      {"test_sentry_crash", R"([1])", invalid(badParams)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.params), c.want) << c.method << " " << c.params.value_or("(none)");
  }
}

TEST_F(AgentRpcTest, TraceSwitchesAnswerWhatTheyNowHold) {
  // Going through both values means at least one call changes each switch, whatever it held
  // before. The state is read back as well, since a handler could echo the parameter without
  // storing it.
  for (bool on : {false, true}) {
    const std::string params = on ? R"({"enabled": true})" : R"({"enabled": false})";
    EXPECT_EQ(call("set_backend_trace", params), (Json{{"result", {{"enabled", on}}}}));
    EXPECT_EQ(common::BackendTraceEnabled(), on);
    EXPECT_EQ(call("set_snmp_trace", params), (Json{{"result", {{"enabled", on}}}}));
    EXPECT_EQ(collectors::snmp::SnmpTraceEnabled(), on);
  }
}

TEST_F(AgentRpcTest, TestSentryErrorReportsWithTheDefaultsOrTheGivenParams) {
  // Must exist before the calls, so that it sees all three reports.
  testsupport::ReportRecorder reports;
  EXPECT_EQ(call("test_sentry_error"),
            (Json{{"result", {{"message", "test_sentry_error"}, {"ok", true}, {"withStack", true}}}}));
  EXPECT_EQ(call("test_sentry_error", R"({"withStack": false})"),
            (Json{{"result", {{"message", "test_sentry_error"}, {"ok", true}, {"withStack", false}}}}));
  // A null withStack counts as not given and falls back to true, while the message is taken from
  // the parameters.
  EXPECT_EQ(call("test_sentry_error", R"({"message": "boom", "withStack": null})"),
            (Json{{"result", {{"message", "boom"}, {"ok", true}, {"withStack", true}}}}));
  // Reports arrive in call order as source and message. The withStack choice shows in the replies
  // but not in these texts, so the first two are equal.
  EXPECT_EQ(reports.Reports(),
            (std::vector<std::string>{"debug|test_sentry_error", "debug|test_sentry_error", "debug|boom"}));
}

}  // namespace
}  // namespace inventory_agent::agent
