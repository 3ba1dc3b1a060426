/*
 * Checks a publisher that takes task results from a bounded queue and posts them to a simulated
 * backend, retrying some statuses and giving up on others. Enqueue hands a message over and
 * returns, and once Start has been called the sending happens in the background, so tests wait on
 * the counters before they look at the requests received. Configuration updates travel through a
 * small queue of their own. Delays come from a substitute clock, so retries take no real time and
 * their lengths can be compared exactly.
 */
#include "plugins/inventory_agent/tasks/publisher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/instant_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_recorder.h"

namespace inventory_agent::tasks {
namespace {

using inventory_agent::testing::BackendSimProcess;
using inventory_agent::testing::WriteIdentityFile;
using namespace std::chrono_literals;

using testsupport::ReportRecorder;

// Finds a header whatever its letter case and returns an empty string when it is absent. The
// length check comes first because std::equal with one end iterator would otherwise read past a
// shorter name.
std::string HeaderOf(const nlohmann::json& record, std::string_view name) {
  for (const auto& [k, v] : record["headers"].items()) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v.get<std::string>();
    }
  }
  return "";
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BackendSimOptions opts;
    opts.identityFile = WriteIdentityFile("42", "agent-token-pub-7");
    ASSERT_TRUE(sim_.Start(opts).ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
    jwt_ = sim_.Jwt();
    // The publisher needs no side-job workers and no running main loop: messages are delivered in
    // these tests with neither.
    tctx_ = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 0});
  }
  // The publisher was given a raw pointer to the thread context, so it has to be destroyed before
  // the context is deleted.
  void TearDown() override {
    pub_.reset();
    tctx_->Delete();
  }

  PublisherConfigUpdateMessage Message(std::string jwt, std::map<std::string, std::string> headers = {}) {
    TasksPublisherConfig cfg;
    cfg.SetDefault("0");
    cfg.TargetURL.Host = "127.0.0.1";
    cfg.TargetURL.Port = static_cast<uint32_t>(sim_.port());
    cfg.TargetURL.HTTPHeaders = std::move(headers);
    return {common::CommonConfig{false, std::move(jwt)}, cfg};
  }
  // Stores the publisher in the fixture and returns a reference to it. The next Make destroys it,
  // so older references must not be used after that.
  Publisher& Make(PublisherConfigUpdateMessage msg) {
    auto p = NewPublisher(
        {.ThreadCtx = tctx_.get(), .AgentId = "42", .HttpClient = &client_, .Initial = msg, .Time = &clock_});
    EXPECT_TRUE(p.ok()) << p.error().message();
    pub_ = std::move(*p);
    return *pub_;
  }
  static PublishMessage Msg(std::string id) {
    std::vector<CollectionItemResponse> data = {
        {.Id = "c1", .Time = 1, .Status = "OK", .Data = "{}", .Error = {}}};
    return PublishMessage{id, TaskResponse{id, data}};
  }
  void Faults(const char* statuses) {
    ASSERT_TRUE(
        sim_.Control("POST", "/sim/faults", fmt::format(R"({{"endpoint":"data","statuses":{}}})", statuses))
            .ok());
  }
  nlohmann::json Records() { return *sim_.Control("GET", "/sim/records?endpoint=data"); }
  // Waits until the worker has finished with `n` messages.
  bool Handled(uint64_t n) {
    return testsupport::Eventually(
        [&] { return pub_->counters().publishOk + pub_->counters().publishFailed >= n; });
  }

  BackendSimProcess sim_;
  common::CloudHttpClient client_;
  std::string jwt_;
  testsupport::InstantTime clock_;
  std::unique_ptr<core::CThreadCtx> tctx_;
  std::unique_ptr<Publisher> pub_;
};

// One message may take several requests: two 503 answers and a 200 give three attempts and two
// HTTP errors, but one publishOk and no publishFailed.
TEST_F(PublisherTest, RetryableStatusesThenSuccessDeliverOnce) {
  Faults("[503,503,200]");
  test::LogCapture logs;
  Publisher& p = Make(Message(jwt_));
  p.Start();
  ASSERT_TRUE(p.Enqueue(Msg("t1")));
  ASSERT_TRUE(Handled(1));
  EXPECT_EQ(p.counters().publishOk, 1u);
  EXPECT_EQ(p.counters().publishFailed, 0u);
  EXPECT_EQ(p.counters().publishAttempts, 3u);
  EXPECT_EQ(p.counters().publishHttpErrors, 2u);
  // The delay doubles between attempts, 200 ms and then 400 ms, and none follows the success.
  EXPECT_EQ(clock_.Waits(), (std::vector<base::Duration>{200ms, 400ms}));
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["status"], 200);
  EXPECT_EQ(records[2]["body"]["id"], "t1");
  EXPECT_EQ(records[2]["body"]["data"][0]["id"], "c1");
  EXPECT_EQ(records[2]["auth"], "jwt");
  // Log lines are JSON, so the quotes around the task id appear with a backslash. The count is
  // two, one line per retried answer.
  EXPECT_EQ(logs.LinesContaining("Publisher: retryable status 503 (Service Unavailable) for task \\\"t1\\\".")
                .size(),
            2u);
  // The JWT goes out in a header and must not turn up in the log, even when attempts fail.
  EXPECT_TRUE(logs.FindSecrets({jwt_}).empty());
}

// A finished job hands over its results already encoded: the body is the one
// the publisher would have made, and every attempt sends all of it.
TEST_F(PublisherTest, PreparedBodyGoesOutWhole) {
  // The first item's data is itself JSON with escaped quotes and must be escaped once more as a
  // string. The second has an error and no data, so both item shapes are compared.
  std::vector<CollectionItemResponse> results = {
      {.Id = "c1", .Time = 5, .Status = "OK", .Data = R"({"ifIndex":1,"name":"eth\"0\""})", .Error = {}},
      {.Id = "c2", .Time = 6, .Status = "FAILED", .Data = {}, .Error = ErrorResponse{594, "m"}}};
  // This copy is taken before encoding, so the checks below would notice if EncodeTaskResponse
  // moved data out of its argument.
  const auto kept = results;
  auto body = EncodeTaskResponse("t1", results);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, *base::EncodeJson(TaskResponse{"t1", kept}));
  EXPECT_EQ(results.size(), kept.size());  // the results stay with the caller
  EXPECT_EQ(results[0].Data, kept[0].Data);

  // With a body the message keeps no second copy of the results; without, it keeps them.
  PublishMessage without = MakePublishMessage("t0", kept, std::nullopt);
  EXPECT_FALSE(without.body.has_value());
  EXPECT_EQ(without.payload.CollectionItemResponses->size(), 2u);
  PublishMessage prepared = MakePublishMessage("t1", results, body);
  EXPECT_FALSE(prepared.payload.CollectionItemResponses.has_value());
  EXPECT_EQ(prepared.payload.Id, "t1");

  // Two programmed answers cover the first message and its retry; the second message then gets the
  // backend's normal answer.
  Faults("[503,200]");
  Publisher& p = Make(Message(jwt_));
  p.Start();
  // The prepared message goes first. Its retry finishes before the next message is taken, so the
  // first two records belong to t1 and the third to t0.
  ASSERT_TRUE(p.Enqueue(std::move(prepared)));
  ASSERT_TRUE(p.Enqueue(std::move(without)));
  ASSERT_TRUE(Handled(2));
  EXPECT_EQ(p.counters().publishOk, 2u);
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  nlohmann::json want = nlohmann::json::parse(*body);
  EXPECT_EQ(records[0]["body"], want);  // the 503
  EXPECT_EQ(records[1]["body"], want);  // the retry: the same bytes again
  EXPECT_EQ(records[2]["body"], nlohmann::json::parse(*base::EncodeJson(TaskResponse{"t0", kept})));
}

TEST_F(PublisherTest, FinalAnswers) {
  // 500 and 429 are retried until three requests are used up, while 400 and 401 end after one
  // request and are reported. 201 counts as success, so acceptance isn't limited to 200.
  struct Case {
    const char* statuses;
    size_t requests;
    bool ok;
    const char* logLine;  // a line that must be logged
    bool reported;
  } cases[] = {
      {"[500,500,500]", 3, false,
       "Publisher: exhausted retries on status 500 (Internal Server Error) for task", false},
      {"[429,429,429]", 3, false, "Publisher: exhausted retries on status 429 (Too Many Requests) for task",
       false},
      {"[400]", 1, false,
       "Publisher: non-retryable status 400 (Bad Request) for task \\\"t1\\\". Response: ", true},
      {"[401]", 1, false, "Publisher: non-retryable status 401 (Unauthorized)", true},
      {"[201]", 1, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses);
    ASSERT_TRUE(sim_.Control("DELETE", "/sim/records").ok());
    Faults(c.statuses);
    ReportRecorder reports;
    test::LogCapture logs;
    Publisher& p = Make(Message(jwt_));
    p.Start();
    ASSERT_TRUE(p.Enqueue(Msg("t1")));
    ASSERT_TRUE(Handled(1));
    EXPECT_EQ(p.counters().publishOk, c.ok ? 1u : 0u);
    EXPECT_EQ(p.counters().publishFailed, c.ok ? 0u : 1u);
    EXPECT_EQ(Records().size(), c.requests);
    if (c.logLine != nullptr) {
      EXPECT_EQ(logs.LinesContaining(c.logLine).size(), 1u);
    }
    auto r = reports.Reports();
    if (c.reported) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].rfind("tasks-publisher|tasks-publisher: non-retryable HTTP status ", 0), 0u) << r[0];
      EXPECT_NE(r[0].find("for task \"t1\"; response="), std::string::npos) << r[0];
    } else {
      EXPECT_TRUE(r.empty());
    }
    // Closes the publisher while this case's log capture and report recorder still exist, since
    // both go out of scope at the end of the iteration.
    pub_->Close();
  }
}

TEST_F(PublisherTest, NoJwtDropsBeforeSending) {
  test::LogCapture logs;
  Publisher& p = Make(Message(""));
  p.Start();
  ASSERT_TRUE(p.Enqueue(Msg("t1")));
  ASSERT_TRUE(p.Enqueue(Msg("t2")));
  ASSERT_TRUE(Handled(2));
  // Both messages are taken from the queue and counted as failed, with no attempt made. The
  // missing JWT is logged for each message, hence two lines.
  EXPECT_EQ(p.counters().publishFailed, 2u);
  EXPECT_EQ(p.counters().publishAttempts, 0u);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(logs.LinesContaining("Publisher: missing JWT token; cannot send payloads.").size(), 2u);
  EXPECT_EQ(
      logs.LinesContaining("Publisher: pre-send verification failed for task \\\"t2\\\", dropping.").size(),
      1u);

  // A configuration update supplies the JWT; the next message goes out.
  p.UpdateConfig(PublisherConfigUpdateMessage{common::CommonConfig{false, jwt_}, std::nullopt});
  // The update is applied in the background and uses a different queue from the messages. Without
  // this wait t3 could be taken first and dropped for lack of a JWT.
  ASSERT_TRUE(testsupport::Eventually([&] { return p.counters().updateConfigOk == 1; }));
  ASSERT_TRUE(p.Enqueue(Msg("t3")));
  ASSERT_TRUE(Handled(3));
  EXPECT_EQ(p.counters().publishOk, 1u);
}

TEST_F(PublisherTest, HeaderRules) {
  // The names are given in lower case to show that matching ignores case. The publisher's own
  // Authorization value replaces the configured one, whereas a configured Content-Type is kept and
  // unknown headers pass through.
  Publisher& p = Make(Message(
      jwt_, {{"authorization", "Basic abc"}, {"content-type", "text/plain"}, {"x-custom-thing", "v"}}));
  p.Start();
  ASSERT_TRUE(p.Enqueue(Msg("t1")));
  ASSERT_TRUE(Handled(1));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["auth"], "jwt");  // the Bearer value replaced the configured one
  EXPECT_EQ(HeaderOf(records[0], "Content-Type"), "text/plain");
  EXPECT_EQ(HeaderOf(records[0], "X-Custom-Thing"), "v");
}

TEST_F(PublisherTest, FullQueueDropsAndCounts) {
  test::LogCapture logs;
  Publisher& p = Make(Message(jwt_));  // not started: nothing takes from the queue
  for (size_t i = 0; i < kPublishQueueCapacity; ++i) ASSERT_TRUE(p.Enqueue(Msg(fmt::format("t{}", i))));
  // The refused message raises publishFailed and pubFailedChanFull but not publishRequests, which
  // counts accepted messages.
  EXPECT_FALSE(p.Enqueue(Msg("one-too-many")));
  EXPECT_EQ(p.counters().pubFailedChanFull, 1u);
  EXPECT_EQ(p.counters().publishFailed, 1u);
  EXPECT_EQ(p.counters().publishRequests, kPublishQueueCapacity);
  EXPECT_EQ(logs.LinesContaining("Publisher: inbound publish channel full, dropped payload for task "
                                 "\\\"one-too-many\\\".")
                .size(),
            1u);
  // What Close leaves in the queue is counted and said, not silently lost.
  p.Close();
  // One message refused earlier plus 5000 discarded by Close gives 5001. The log text below spells
  // out 5000, so it has to change together with kPublishQueueCapacity.
  EXPECT_EQ(p.counters().publishFailed, 1u + kPublishQueueCapacity);
  EXPECT_EQ(logs.LinesContaining("Publisher: discarded 5000 queued payloads at shutdown.").size(), 1u);
  EXPECT_TRUE(Records().empty());

  // The configuration queue holds two updates.
  Publisher& q = Make(Message(jwt_));
  q.UpdateConfig({});
  q.UpdateConfig({});
  q.UpdateConfig({});
  EXPECT_EQ(q.counters().updateConfig, 2u);
  EXPECT_EQ(q.counters().updateConfigFailed, 1u);
}

TEST_F(PublisherTest, CreationErrors) {
  // Builds a fresh set of valid arguments for each case, so the damage done by one case can't
  // reach the next.
  auto base = [&] {
    return PublisherArgs{.ThreadCtx = tctx_.get(),
                         .AgentId = "42",
                         .HttpClient = &client_,
                         .Initial = Message(jwt_),
                         .Time = &clock_};
  };
  struct Case {
    std::function<void(PublisherArgs&)> spoil;
    const char* want;
  } cases[] = {
      {[](auto& a) { a.ThreadCtx = nullptr; }, "publisher: tctx is nil"},
      {[](auto& a) { a.HttpClient = nullptr; }, "publisher: http client is nil"},
      {[](auto& a) { a.AgentId.clear(); }, "publisher: agentID is empty"},
      {[](auto& a) { a.Initial.reset(); }, "publisher: invalid initial config: configuration message is nil"},
      {[](auto& a) { a.Initial->Publisher.reset(); },
       "publisher: invalid initial config: publisher: static config is missing"},
      {[](auto& a) { a.Initial->Publisher->Method.clear(); },
       "publisher: invalid initial config: publisher: HTTP method is missing"},
      {[](auto& a) { a.Initial->Publisher->TargetURL.UrlFormat = "{{.Missing}}"; },
       "publisher: invalid initial config: publisher: failed to parse TargetURL: "},
  };
  for (const auto& c : cases) {
    PublisherArgs a = base();
    c.spoil(a);
    auto p = NewPublisher(std::move(a));
    ASSERT_FALSE(p.ok()) << c.want;
    // A prefix test, because the URL case ends with parser detail that the table leaves out.
    EXPECT_EQ(p.error().message().rfind(c.want, 0), 0u) << p.error().message();
  }
}

TEST(PublisherJsonTest, BodyShape) {
  // A missing result list is encoded as null and the key stays, unlike an item's empty data or
  // error, whose key is left out altogether.
  TaskResponse none{"t", std::nullopt};
  EXPECT_EQ(*base::EncodeJson(none), R"({"id":"t","data":null})");
  TaskResponse two{
      "t", std::vector<CollectionItemResponse>{
               {.Id = "a", .Time = 1, .Status = "OK", .Data = "x", .Error = {}},
               {.Id = "b", .Time = 2, .Status = "FAILED", .Data = {}, .Error = ErrorResponse{594, "m"}}}};
  EXPECT_EQ(*base::EncodeJson(two),
            R"({"id":"t","data":[{"id":"a","time":1,"status":"OK","data":"x"},)"
            R"({"id":"b","time":2,"status":"FAILED","error":{"code":594,"message":"m"}}]})");
  TasksConfig cfg;
  // The id passed to SetDefault ends up as the last path segment of the parsed URL, here 7. The
  // fixture passes "0" and gives the real id through AgentId.
  cfg.SetDefault("7");
  EXPECT_EQ(cfg.Publisher->Method, "POST");
  EXPECT_EQ(*cfg.Publisher->TargetURL.ParseUrl(),
            "http://localhost:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/7");
}

}  // namespace
}  // namespace inventory_agent::tasks
