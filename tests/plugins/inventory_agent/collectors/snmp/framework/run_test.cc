// The common run shape: counters, the failure steps, cancellation versus a
// passed deadline, and the document with its statistics, over the in-memory
// agent (the runners themselves are tested against real responders).
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/snmp/client_factories.h"

namespace inventory_agent::collectors::snmp {
namespace {

using ::testing::HasSubstr;

// Runs go through the real RunSnmpQuery, but the client comes from a replaced factory backed by an
// in-memory agent. The counters belong to the fixture and add up over the runs of one test, so the
// expected totals depend on how many runs came before.
class RunShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_->Add("1.3.6.1.2.1.1.3.0", uint64_t{12345}, 0x43);
    // The factory is a global variable, so the previous one is kept here and put back in TearDown.
    // Without that, later tests would call a lambda whose captured fixture is gone.
    saved_ = NewRunnerClientFromParams;
    NewRunnerClientFromParams =
        [this](const SnmpCollectParams& p) -> base::Result<std::unique_ptr<RunnerClient>> {
      ++built_;
      // Settings still pass through the real conversion before the fake is built, which is how an
      // out-of-range port fails at the build step.
      auto cfg = ClientConfigFromParams(p);
      if (!cfg.ok()) return cfg.error();
      return testsupport::snmp::FakeAgentFactory(agent_)(*cfg);
    };
    params_.Ci.Id = "ci-run";
    params_.Target = {"192.0.2.1", 0, "udp"};
    params_.Auth = {.Version = "2c", .Community = "c", .V3 = std::nullopt};
    params_.Params = {.TimeoutMs = 100, .Retries = 1};
    // Runs after the two explicit values are set, so it fills only the remaining limits and leaves
    // the timeout of 100 and the single retry alone.
    params_.Params.ApplyDefaultsIfUnset();
    params_.Logger = &log_;
  }
  void TearDown() override { NewRunnerClientFromParams = saved_; }

  // Every run uses the same type name and counters. The type becomes the prefix of error and log
  // texts, and the start field n shows up in the "starting collection" line.
  tasks::CollectOutcome run(const base::Context& ctx, const SnmpQuery& q) {
    return RunSnmpQuery(ctx, params_, {.Type = "shape", .Stats = &stats_, .StartFields = {{"n", 1}}}, q);
  }

  // Shared with the clients the factory builds, so a test can change the agent's behaviour between
  // runs, as the connect failure does.
  std::shared_ptr<testing::AgentState> agent_ = std::make_shared<testing::AgentState>();
  RunnerClientFromParamsFn saved_;
  int built_ = 0;
  SnmpCollectParams params_;
  CommandStats stats_;
  core::Logger& log_ = core::GetOrCreateLogger("run-shape-test", core::Level::kDebug);
};

TEST_F(RunShapeTest, SuccessAppendsStatisticsLast) {
  // Must exist before the run, because the start line is written before the query is called.
  test::LogCapture capture;
  auto out =
      run(base::Context::Background(),
          [](const base::Context& ctx, RunnerClient& c, const RunLogger&, QueryOutput& q) -> base::Error {
            auto got = c.Get(ctx, {"1.3.6.1.2.1.1.3.0"});
            if (!got.ok()) return got.error();
            // The query fills three outputs: Doc becomes the response data, Done becomes fields of
            // the completion log line, and State is handed back for the caller to keep.
            q.Doc["target"] = "x";
            q.Doc["b"] = 2;
            q.Done = {{"n_rows", 3}};
            q.State = std::make_shared<int>(7);
            return {};
          });
  ASSERT_EQ(out.Response.Status, "OK");
  EXPECT_EQ(out.Response.Id, "ci-run");
  EXPECT_FALSE(out.Response.Error.has_value());
  // The ordered parser keeps keys as written. The plain one sorts them, giving b, snmpMeta,
  // target, and the check that the statistics come last would mean nothing.
  auto doc = nlohmann::ordered_json::parse(out.Response.Data);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "b", "snmpMeta"}));
  EXPECT_EQ(doc["snmpMeta"]["status"], "OK");
  // The single Get in the query is the one request counted.
  EXPECT_EQ(doc["snmpMeta"]["requestCount"], 1);
  // State comes back without its type, so the reader must cast to exactly what the query stored,
  // here an int.
  EXPECT_EQ(*std::static_pointer_cast<const int>(out.State), 7);
  EXPECT_EQ(stats_.Requests, 1u);
  EXPECT_EQ(stats_.Success, 1u);
  auto start = capture.LinesContaining("shape: starting collection");
  ASSERT_EQ(start.size(), 1u);
  auto line = nlohmann::json::parse(start[0]);
  EXPECT_EQ(line["collector"], "snmp");
  EXPECT_EQ(line["snmp_type"], "shape");
  EXPECT_EQ(line["ci_id"], "ci-run");
  EXPECT_EQ(line["target"], "192.0.2.1");
  EXPECT_EQ(line["n"], 1);
  auto done = capture.LinesContaining("shape: collection complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr(R"("n_rows":3,"query_time_ms":)"));
}

// Three runs fail one step later each time: build, connect, query. The message names the step, and
// Data stays empty until the query step, where it carries the statistics.
TEST_F(RunShapeTest, FailuresByStep) {
  // Passed to the first two runs, which must fail before any query is called. Reaching it fails
  // the test.
  auto never = [](const base::Context&, RunnerClient&, const RunLogger&, QueryOutput&) -> base::Error {
    ADD_FAILURE() << "the query must not run";
    return {};
  };
  params_.Target.Port = 70000;
  auto build = run(base::Context::Background(), never);
  EXPECT_EQ(build.Response.Error->Message, "shape: build client: snmp: target port 70000 is out of range");
  EXPECT_TRUE(build.Response.Data.empty());

  // A valid port gets the run past the build step, so the error set on the agent is what stops it.
  params_.Target.Port = 161;
  agent_->connectError = base::Error::New("snmp: no such host");
  auto connect = run(base::Context::Background(), never);
  EXPECT_EQ(connect.Response.Error->Message, "shape: connect: snmp: no such host");
  EXPECT_EQ(connect.Response.Error->Code, 594);
  EXPECT_TRUE(connect.Response.Data.empty());

  agent_->connectError = {};
  auto query =
      run(base::Context::Background(),
          [](const base::Context& ctx, RunnerClient& c, const RunLogger&, QueryOutput&) -> base::Error {
            auto got = c.Get(ctx, {"1.3.6.1.2.1.1.3.0"});
            base::Error err = base::Error::New("snmp: request timeout");
            // Wrapping keeps err as the cause while the text gains "step: ". The response shows
            // the whole chain, but errorMessage in the statistics shows only the inner text.
            return base::Wrapf(err, "step: {}", err);
          });
  EXPECT_EQ(query.Response.Error->Message, "shape: query: step: snmp: request timeout");
  auto meta = nlohmann::ordered_json::parse(query.Response.Data)["snmpMeta"];
  EXPECT_EQ(meta["status"], "ERROR_OTHER");                  // the text is not the engine's timeout sentinel
  EXPECT_EQ(meta["errorMessage"], "snmp: request timeout");  // the client's error, not the step's
  // One failure for each of the three runs, including the two that never reached the query.
  EXPECT_EQ(stats_.Failed, 3u);
  EXPECT_EQ(stats_.Success, 0u);
}

// Cancellation comes back in Err with an empty response and no state, so nothing is reported for
// the item. A passed deadline is an ordinary failed collection with Err left clear.
TEST_F(RunShapeTest, CancellationIsReturnedButAPassedDeadlineIsAFailure) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled = run(
      ctx,
      [&cancel](const base::Context& ctx, RunnerClient& c, const RunLogger&, QueryOutput&) -> base::Error {
        // Cancelling inside the query means build and connect are already done, so it is the Get
        // that meets the cancelled context.
        cancel();
        auto got = c.Get(ctx, {"1.3.6.1.2.1.1.3.0"});
        // If the agent answered anyway, this plain error would not match kCanceled and the check
        // below would fail.
        return got.ok() ? base::Error::New("answered after cancel")
                        : base::Wrapf(got.error(), "get: {}", got.error());
      });
  EXPECT_TRUE(base::Is(cancelled.Err, base::kCanceled)) << cancelled.Err.message();
  EXPECT_TRUE(cancelled.Response.Status.empty());
  EXPECT_EQ(cancelled.State, nullptr);
  EXPECT_EQ(stats_.FailedCancel, 1u);

  auto late = run(base::Context::Background(),
                  [](const base::Context&, RunnerClient&, const RunLogger&, QueryOutput&) -> base::Error {
                    // The context here has no deadline, so the outcome can depend only on the
                    // returned error, which is still recognised through the wrapping.
                    return base::Wrapf(base::kDeadlineExceeded, "get: {}", base::kDeadlineExceeded);
                  });
  EXPECT_TRUE(late.Err.ok());
  EXPECT_EQ(late.Response.Status, "FAILED");
  EXPECT_EQ(late.Response.Error->Message, "shape: query: get: context deadline exceeded");
  // Still one after two runs, because the cancelled run was counted in FailedCancel and not here.
  EXPECT_EQ(stats_.Failed, 1u);
}

// A field the call names replaces the run's field of that name, so that a
// line about another device (discovery's targets) names it once.
TEST_F(RunShapeTest, RunLoggerFieldsGiveWayToTheCallsOwn) {
  test::LogCapture capture;
  RunLogger log = LoggerFromParams(&params_, "shape");
  log.Debugw("about the run");
  // target is already a field of the run and err is not. The new target takes the old one's place
  // in the line, while err is added at the end.
  log.Debugw("about another device", {{"target", "10.0.0.2"}, {"err", "timeout"}});
  auto run = capture.LinesContaining("about the run");
  auto other = capture.LinesContaining("about another device");
  ASSERT_EQ(run.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_THAT(run[0],
              HasSubstr(R"("collector":"snmp","snmp_type":"shape","ci_id":"ci-run","target":"192.0.2.1")"));
  EXPECT_THAT(
      other[0],
      HasSubstr(
          R"("collector":"snmp","snmp_type":"shape","ci_id":"ci-run","target":"10.0.0.2","err":"timeout")"));
  // Checks that the run's own address is gone altogether and not merely followed by a second
  // target key.
  EXPECT_EQ(other[0].find("192.0.2.1"), std::string::npos) << other[0];
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
