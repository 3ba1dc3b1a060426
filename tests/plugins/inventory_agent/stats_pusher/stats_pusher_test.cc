/*
 * Checks how counter databases become a JSON list of names and values, how tick counts to the next
 * interval boundary are computed, and how a pusher posts that list to a simulated backend. The
 * fixture starts the backend, takes a JWT from it and builds pushers whose jobs are captured
 * instead of run, so a test decides when and under which context a push happens. Waits and
 * timestamps come from a substitute clock, which makes retry delays and boundary times exact. The
 * last two tests use a real thread context instead, where worker threads run the push and the main
 * loop handles its completion.
 */
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/time_format.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/instant_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_recorder.h"
#include "tests/support/sim_time.h"

namespace inventory_agent::stats_pusher {
namespace {

using inventory_agent::testing::BackendSimProcess;
using inventory_agent::testing::WriteIdentityFile;
using testsupport::InstantTime;
using namespace std::chrono_literals;
using WallTime = base::TimeSource::WallTime;

// Dereferences the parse result without a check, so pass only valid RFC 3339 literals.
WallTime At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }
std::string Text(WallTime t) { return base::FormatRFC3339Nano(t); }

using testsupport::ReportRecorder;

// A new word starts at a lower-to-upper change, between letters and digits, and where a capital
// run meets a lower-case letter: HTTPClient gives http_client and cpu5min gives cpu_5_min. Spaces,
// dashes and dots become one underscore between words and vanish at the ends, while a colon stays
// as it is.
TEST(StatsPusherNamesTest, SnakeForms) {
  // The non-ASCII case is written as two adjacent literals because a hex escape takes in all hex
  // digits that follow it. Joined, the C of Count would become part of the \xa9 escape.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"fetchAttemptsUsingJwt", "fetch_attempts_using_jwt"},
      {"HTTPClient", "http_client"},
      {"inventory-agent", "inventory_agent"},
      {"cpu5min", "cpu_5_min"},
      {"ID", "id"},
      {"configFetcher", "config_fetcher"},
      {"Async Handler Mgr", "async_handler_mgr"},
      {"  timerw time skew\t", "timerw_time_skew"},
      {"already_snake.case", "already_snake_case"},
      {"A1", "a_1"},
      {"8:15", "8:15"},
      {"", ""},
      {"caf\xc3\xa9"
       "Count",
       "caf\xc3\xa9"
       "count"},  // other bytes are copied and end no word
  };
  for (const auto& c : cases) EXPECT_EQ(ToSnakeCase(c.in), c.want) << c.in;
}

// Sets a counter when the database is read, as the resource monitor does.
class RefreshOnRead final : public core::CCounterOp {
 public:
  // Keeps a reference, so the counter must outlive this object.
  explicit RefreshOnRead(uint64_t& target) : target_(target) {}
  // The counter starts at 0, and a zero counter without DumpZero is left out of the payload. A row
  // with 77 therefore proves that this hook ran before the value was read.
  void PreUpdate() override { target_ = 77; }

 private:
  uint64_t& target_;
};

TEST(StatsPusherPayloadTest, NamesValuesAndWhatIsLeftOut) {
  // zero and zeroShown hold the same value, so DumpZero alone decides which one appears. skipped
  // is 5, so its absence can't be put down to the rule for zeros.
  uint64_t zero = 0, zeroShown = 0, skipped = 5, count = 3, refreshed = 0;
  uint32_t small = 4;
  // Widened to double, 0.1f is about 0.10000000149 and would not equal the expected 0.1. The
  // encoder has to print a float with the digits of its own precision.
  float ratio = 0.1f;
  double load = 2.5;
  std::string name = "eth0", empty;
  std::atomic<uint64_t> atomicCount{11};
  // Covers the states of an untyped holder: text is sent as it is, the number 7 as the string "7",
  // a holder that was never stored to as "<nil>", and empty text is left out like an empty
  // std::string.
  core::AtomicValue holdsText, holdsNumber, holdsNothing, holdsEmptyText;
  holdsText.Store("up");
  holdsNumber.Store(7);
  holdsEmptyText.Store("");
  RefreshOnRead refresh(refreshed);

  // Six of these nine counters reach the payload. fetchRequests is zero, notForBackend is marked
  // SkipObs and emptyText is empty, so those three are dropped.
  auto fetcher = core::NewCCounterDb(
      "configFetcher", {
                           {.Counter = &zero, .Name = "fetchRequests"},
                           {.Counter = &zeroShown, .Name = "currentPeriodicTasks", .DumpZero = true},
                           {.Counter = &skipped, .Name = "notForBackend", .SkipObs = true},
                           {.Counter = &count, .Name = "fetchAttemptsUsingJwt"},
                           {.Counter = &small, .Name = "queueLen"},
                           {.Counter = &ratio, .Name = "ratio"},
                           {.Counter = &load, .Name = "cpuLoad5min"},
                           {.Counter = &name, .Name = "iface"},
                           {.Counter = &empty, .Name = "emptyText"},
                       });
  auto monitor =
      core::NewCCounterDb("resourceManager", {
                                                 {.Counter = &atomicCount, .Name = "rssBytes"},
                                                 {.Counter = &holdsText, .Name = "state"},
                                                 {.Counter = &holdsNumber, .Name = "heldNumber"},
                                                 {.Counter = &holdsNothing, .Name = "heldNothing"},
                                                 {.Counter = &holdsEmptyText, .Name = "heldEmpty"},
                                                 {.Counter = [] { return uint64_t{9}; }, .Name = "computed"},
                                                 {.Counter = &refreshed, .Name = "refreshed"},
                                                 {.Name = "noValue"},
                                             });
  // The hook has to be attached before the payload is built, or refreshed would still be 0 and its
  // row would be missing.
  monitor->SetIOpt(&refresh);
  core::CCounterDbVec vec("inventory-agent");
  vec.Add(fetcher).Add(monitor);

  auto payload = genMetricsJSONPayload(&vec);
  ASSERT_TRUE(payload.ok()) << payload.error().message();
  // Array order counts in this comparison: rows follow the order in which the databases were
  // added, then the order of counters within each. Each name joins the vector's prefix, the
  // database name and the counter name, all in snake case, as in inventory_agent + config_fetcher
  // + queue_len.
  EXPECT_EQ(nlohmann::ordered_json::parse(*payload), nlohmann::ordered_json::parse(R"([
    {"name": "inventory_agent_config_fetcher_current_periodic_tasks", "value": 0},
    {"name": "inventory_agent_config_fetcher_fetch_attempts_using_jwt", "value": 3},
    {"name": "inventory_agent_config_fetcher_queue_len", "value": 4},
    {"name": "inventory_agent_config_fetcher_ratio", "value": 0.1},
    {"name": "inventory_agent_config_fetcher_cpu_load_5_min", "value": 2.5},
    {"name": "inventory_agent_config_fetcher_iface", "value": "eth0"},
    {"name": "inventory_agent_resource_manager_rss_bytes", "value": 11},
    {"name": "inventory_agent_resource_manager_state", "value": "up"},
    {"name": "inventory_agent_resource_manager_held_number", "value": "7"},
    {"name": "inventory_agent_resource_manager_held_nothing", "value": "<nil>"},
    {"name": "inventory_agent_resource_manager_computed", "value": 9},
    {"name": "inventory_agent_resource_manager_refreshed", "value": 77}
  ])"));
}

// A vector without databases is valid and gives an empty list, while a null vector is an error.
// JSON has no form for NaN or infinity, so one such value fails the whole payload instead of
// dropping its row.
TEST(StatsPusherPayloadTest, EmptyAbsentAndUnencodable) {
  core::CCounterDbVec empty("inventory-agent");
  EXPECT_EQ(*genMetricsJSONPayload(&empty), "[]");
  EXPECT_EQ(genMetricsJSONPayload(nullptr).error().message(), "input CCounterDbVec cannot be nil");

  // Each case spoils one of the two counters and leaves the other at 1, which covers the double
  // and the float path separately.
  struct Case {
    double d;
    float f;
    const char* want;
  } cases[] = {
      {std::nan(""), 1, "failed to marshal metrics to JSON: json: unsupported value: NaN"},
      {1, std::numeric_limits<float>::infinity(),
       "failed to marshal metrics to JSON: json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), 1,
       "failed to marshal metrics to JSON: json: unsupported value: -Inf"},
  };
  for (auto c : cases) {
    core::CCounterDbVec vec("inventory-agent");
    // The database is given the addresses of the loop copy's fields, which stay valid until the
    // end of this iteration, after the payload has been built.
    vec.Add(core::NewCCounterDb("db", {{.Counter = &c.d, .Name = "d"}, {.Counter = &c.f, .Name = "f"}}));
    auto payload = genMetricsJSONPayload(&vec);
    ASSERT_FALSE(payload.ok()) << c.want;
    EXPECT_EQ(payload.error().message(), c.want);
  }
}

// A tick is 10 ms. From 10:02:30 to the five-minute boundary at 10:05:00 there are 150 s, hence
// 15000 ticks, and from 10:00:17.3 to 10:01:00 there are 42.7 s, hence 4270. On a boundary the
// result is a full interval, not 0, so a timer armed there doesn't fire at once.
TEST(StatsPusherAlignmentTest, TicksToTheNextBoundary) {
  struct Case {
    const char* now;
    base::Duration interval;
    uint32_t want;
  } cases[] = {
      {"2026-01-05T10:02:30Z", 5min, 15000},
      {"2026-01-05T10:05:00Z", 5min, 30000},  // on a boundary: a full interval
      {"2026-01-05T10:04:59.99Z", 5min, 1},
      {"2026-01-05T10:00:17.3Z", 1min, 4270},
      {"2026-01-05T10:59:59Z", 1h, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicksToNextBoundary(base::UnixMilli(At(c.now)), c.interval), c.want) << c.now;
  }
}

// Holds the backend, the HTTP client and what a pusher is given by raw pointer or callback.
// Pushers are locals of the tests, so they are destroyed before these members.
class StatsPusherTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "agent-token-for-stats-55";

  // The identity file must exist before the backend starts, as its path is one of the start
  // options, and the JWT can be asked for only once the backend runs.
  void SetUp() override {
    testing::BackendSimOptions opts;
    opts.identityFile = WriteIdentityFile("42", kToken);
    ASSERT_TRUE(sim_.Start(opts).ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
    jwt_ = sim_.Jwt();
    own_ = core::NewCCounterDbVec("inventory-agent");
  }

  // Builds a valid configuration for the running backend, which the tests then spoil or trim.
  // Defaults go in first because the host, port and interval set afterwards must win.
  ConfigUpdateMessage Message(std::string jwt, std::string interval = "5m") {
    StatsPusherConfig cfg;
    cfg.SetDefault("0");
    cfg.TargetURL->Host = "127.0.0.1";
    cfg.TargetURL->Port = static_cast<uint32_t>(sim_.port());
    cfg.PushInterval = std::move(interval);
    return {common::CommonConfig{true, std::move(jwt)}, cfg};
  }

  // A pusher on a timer context of its own whose side jobs the test runs.
  StatsPusherArgs Args(ConfigUpdateMessage msg, const base::TimeSource& time) {
    // An existing timer context is kept, together with the clock it was created with. A test that
    // changes clocks must reset tw_ first.
    if (!tw_) tw_ = core::NewTimerCtxNoTicker(time);
    StatsPusherArgs a;
    a.Initial = std::move(msg);
    a.AgentId = "42";
    a.HttpClient = &client_;
    a.GetCounters = [this] { return own_; };
    a.TimerCtx = tw_.get();
    a.Time = &time;
    // Stands in for the side-job pool: it accepts the job, notes the timer context's time and runs
    // nothing. Tests call DoJob themselves or just look at the submission times.
    a.AddJob = [this](std::unique_ptr<core::SideJob> job) -> base::Result<core::JobHandle> {
      submittedAt_.push_back(Text(WallTime(std::chrono::milliseconds(tw_->GetUnixMilli()))));
      jobs_.push_back(std::move(job));
      return core::JobHandle();
    };
    return a;
  }

  // A creation error is recorded as a failure and gives nullptr, so callers must check the result
  // before using it.
  std::unique_ptr<StatsPusher> Make(ConfigUpdateMessage msg, const base::TimeSource& time) {
    auto p = NewStatsPusher(Args(std::move(msg), time));
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    // GetCounters returns own_, so adding the pusher's own counters here is what makes them show
    // up in the payloads it sends.
    own_->AddVec(*(*p)->GetCountersDbVec());
    return std::move(*p);
  }

  // Builds one push and runs it on this thread, as a worker would.
  base::Error PushOnce(StatsPusher& p) {
    // Jobs left from an earlier push are removed, so that exactly one job afterwards means this
    // call submitted it.
    jobs_.clear();
    p.collectAndSendStats();
    if (jobs_.size() != 1) return base::Errorf("no job submitted");
    return jobs_[0]->DoJob(base::Context::Background());
  }

  nlohmann::json StatsRecords() { return *sim_.Control("GET", "/sim/records?endpoint=stats"); }
  // Takes the statuses as JSON array text, for example "[503,200]", which answer the next requests
  // to the stats endpoint in that order. A failed ASSERT here leaves this helper but not the
  // calling test.
  void Faults(const char* statuses) {
    ASSERT_TRUE(
        sim_.Control("POST", "/sim/faults", fmt::format(R"({{"endpoint":"stats","statuses":{}}})", statuses))
            .ok());
  }

  BackendSimProcess sim_;
  common::CloudHttpClient client_;
  std::string jwt_;
  std::shared_ptr<core::CCounterDbVec> own_;
  std::unique_ptr<core::TimerCtx> tw_;
  std::vector<std::unique_ptr<core::SideJob>> jobs_;
  std::vector<std::string> submittedAt_;
};

TEST_F(StatsPusherTest, CreationIsStrict) {
  InstantTime time(At("2026-01-05T10:00:00Z"));
  // Each case breaks one part of otherwise valid arguments, so the error can come from that part
  // alone. 35s and 7m are above the 30s minimum and fail on alignment: neither divides an hour
  // evenly, as 1m and 5m do.
  struct Case {
    std::function<void(StatsPusherArgs&)> spoil;
    const char* want;
  } cases[] = {
      {[](auto& a) { a.Initial.reset(); }, "configuration message is nil"},
      {[](auto& a) { a.Initial->Common.reset(); }, "common configuration is missing"},
      {[](auto& a) { a.Initial->Config.reset(); }, "StatsPusher configuration is missing"},
      {[](auto& a) { a.Initial->Config->Method.clear(); }, "HTTP method is missing"},
      {[](auto& a) { a.Initial->Config->PushInterval.clear(); }, "PushInterval is missing"},
      {[](auto& a) { a.Initial->Config->PushInterval = "35s"; },
       "configured push interval (35s) is less than min allowed or can't be aligned (30s)"},
      {[](auto& a) { a.Initial->Config->PushInterval = "7m"; },
       "configured push interval (7m0s) is less than min allowed or can't be aligned (30s)"},
      {[](auto& a) { a.Initial->Config->PushInterval = "abc"; }, "failed to parse push interval 'abc': "},
      {[](auto& a) { a.Initial->Config->TargetURL.reset(); }, "TargetURL configuration is missing"},
      {[](auto& a) { a.Initial->Config->TargetURL->UrlFormat = "{{.Nope}}"; }, "failed to parse stats URL: "},
      {[](auto& a) { a.HttpClient = nullptr; }, "stats pusher http client is missing"},
      {[](auto& a) { a.AddJob = nullptr; }, "stats pusher thread context is missing"},
  };
  for (const auto& c : cases) {
    auto args = Args(Message(jwt_), time);
    c.spoil(args);
    auto p = NewStatsPusher(std::move(args));
    ASSERT_FALSE(p.ok()) << c.want;
    // rfind with position 0 is a prefix test. It is needed because the parse errors carry further
    // detail after the expected text.
    EXPECT_EQ(p.error().message().rfind(c.want, 0), 0u) << p.error().message();
  }
}

TEST_F(StatsPusherTest, UpdatesAreLenientAndKeepTheOldIntervalOnError) {
  InstantTime time(At("2026-01-05T10:00:00Z"));
  auto p = Make(Message(jwt_), time);
  ASSERT_NE(p, nullptr);
  // A null message and one without a stats section are accepted and change nothing, although both
  // are errors at creation.
  p->UpdateConfig(nullptr);
  ConfigUpdateMessage noConfig{common::CommonConfig{}, std::nullopt};
  p->UpdateConfig(&noConfig);
  // One interval that can't be aligned, one below the minimum and one that doesn't parse; the 5m
  // from creation must survive all three.
  for (const char* bad : {"7m", "10s", "soon"}) {
    ConfigUpdateMessage m{std::nullopt, StatsPusherConfig{}};
    m.Config->PushInterval = bad;
    p->UpdateConfig(&m);
    EXPECT_EQ(p->Interval(), 5min) << bad;
  }
  EXPECT_EQ(p->counters().updateConfig, 6u);  // creation included
  // The three successes are creation, the null message and the message without a section. The
  // three bad intervals are the failures, which gives six updates in all.
  EXPECT_EQ(p->counters().updateConfigOk, 3u);
  EXPECT_EQ(p->counters().updateConfigFailed, 3u);

  // An update without common or method keeps the JWT and the method; the
  // target is replaced and shown as configured.
  ConfigUpdateMessage m = Message("");
  m.Common.reset();
  m.Config->Method.clear();
  m.Config->PushInterval = "1m";
  m.Config->TargetURL->AgentId = "999";
  p->UpdateConfig(&m);
  StatsPusherConfig active = p->GetActiveConfig();
  EXPECT_EQ(active.Method, "POST");
  EXPECT_EQ(active.PushInterval, "1m");
  EXPECT_EQ(active.TargetURL->AgentId, "999");
  EXPECT_EQ(p->Interval(), 1min);
  // A real push shows that the kept JWT and the replaced target work together, which the active
  // configuration alone would not prove.
  ASSERT_TRUE(PushOnce(*p).ok());
  auto records = StatsRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["agentId"], "42");  // the configured id never reaches the URL
  EXPECT_EQ(records[0]["auth"], "jwt");

  // A section without a target keeps the working URL (it used to become empty).
  ConfigUpdateMessage noTarget{std::nullopt, StatsPusherConfig{}};
  // Sets the method but leaves TargetURL unset, so the target from the update before, with agent
  // id 999, has to stay active.
  noTarget.Config->Method = "POST";
  p->UpdateConfig(&noTarget);
  EXPECT_EQ(p->GetActiveConfig().TargetURL->AgentId, "999");
  ASSERT_TRUE(PushOnce(*p).ok());
  EXPECT_EQ(StatsRecords().size(), 2u);
}

// The X-Timestamp header comes from the injected clock and keeps its fraction without trailing
// zeros: .12345, not .123450000.
TEST_F(StatsPusherTest, PushCarriesTheJwtTimestampAndPayload) {
  InstantTime time(At("2026-01-05T10:05:00.12345Z"));
  auto p = Make(Message(jwt_), time);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(PushOnce(*p).ok());
  auto records = StatsRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/control/unified-inventory/api/v2/inventory/remote-collection/stats/42");
  EXPECT_EQ(r["auth"], "jwt");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["headers"]["X-Timestamp"], "2026-01-05T10:05:00.12345Z");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  // The body shows the counters as they stood when the payload was built: one configuration
  // update, from creation, and its success. The pusher's other counters are missing from it, even
  // pushRequests and pushSuccesses, which both read 1 once the push is over.
  EXPECT_EQ(r["body"], nlohmann::json::parse(R"([
    {"name": "inventory_agent_stats_pusher_update_config", "value": 1},
    {"name": "inventory_agent_stats_pusher_update_config_ok", "value": 1}
  ])"));
  EXPECT_EQ(p->counters().pushRequests, 1u);
  EXPECT_EQ(p->counters().pushSuccesses, 1u);
}

TEST_F(StatsPusherTest, StatusHandling) {
  struct Case {
    const char* name;
    const char* faults;  // programmed answers; the sim answers normally after them
    bool staleJwt;       // the sim refuses the JWT with 401 on every attempt
    bool ok;
    // attempts counts requests within one push, at most three. invalidJwt counts those answered
    // with 401.
    uint64_t attempts, invalidJwt;
    // The waits lie between attempts, 1s and then 2s, with none after the last one. A push that
    // succeeds on its second attempt therefore waits once.
    std::vector<base::Duration> waits;
    // A push files one report at most, for its first non-retryable status: 404 followed by 403
    // reports the 404, while the returned error names the last status, 403. The statuses 401, 429,
    // 503, 202 and 204 lead to a retry without a report.
    std::vector<std::string> reports;
    const char* err;
  } cases[] = {
      {"401 three times", "[]", true, false, 3, 3, {1s, 2s}, {}, "stats push unauthorized (JWT invalid)"},
      {"400 400 200",
       "[400,400,200]",
       false,
       true,
       3,
       0,
       {1s, 2s},
       {R"(stats-pusher|stats-pusher: non-retryable HTTP status 400 (Bad Request); response={
	"error": "injected fault"
})"},
       ""},
      {"404 then 403",
       "[404,403,403]",
       false,
       false,
       3,
       0,
       {1s, 2s},
       {R"(stats-pusher|stats-pusher: non-retryable HTTP status 404 (Not Found); response={
	"error": "injected fault"
})"},
       "stats push failed with status 403"},
      {"429 is not reported",
       "[429,429,429]",
       false,
       false,
       3,
       0,
       {1s, 2s},
       {},
       "stats push failed with status 429"},
      {"5xx then success", "[503]", false, true, 2, 0, {1s}, {}, ""},
      {"another 2xx is a failure", "[204,202,200]", false, true, 3, 0, {1s, 2s}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up in the backend, so they are cleared to let the count at the end of the case
    // equal this case's attempts.
    ASSERT_TRUE(sim_.Control("DELETE", "/sim/records").ok());
    Faults(c.faults);
    ReportRecorder reports;
    InstantTime time(At("2026-01-05T10:05:00Z"));
    // The clock is new in each case. Without the reset, Args would reuse a timer context built on
    // the previous case's clock, which no longer exists.
    tw_.reset();
    auto p = Make(Message(c.staleJwt ? "stale-jwt" : jwt_), time);
    ASSERT_NE(p, nullptr);
    base::Error err = PushOnce(*p);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) {
      EXPECT_EQ(err.message(), c.err);
    }
    EXPECT_EQ(p->counters().pushAttempts, c.attempts);
    EXPECT_EQ(p->counters().pushAttemptFailInvalidJwt, c.invalidJwt);
    EXPECT_EQ(p->counters().pushFail, c.ok ? 0u : 1u);
    EXPECT_EQ(p->counters().pushSuccesses, c.ok ? 1u : 0u);
    EXPECT_EQ(time.Waits(), c.waits);
    EXPECT_EQ(reports.Reports(), c.reports);
    EXPECT_EQ(StatsRecords().size(), c.attempts);
    // The next case starts with an empty vector, so the counters of this case's pusher don't end
    // up in its payload.
    own_ = core::NewCCounterDbVec("inventory-agent");
  }
}

// A refused connection is retried like a bad status, so one push makes three attempts and counts
// as one failure. No HTTP answer is needed for the retry.
TEST_F(StatsPusherTest, TransportErrorsAreRetriedAndCancellationEndsTheJob) {
  InstantTime time(At("2026-01-05T10:05:00Z"));
  auto msg = Message(jwt_);
  msg.Config->TargetURL->Port = 1;  // nothing listens there
  auto p = Make(msg, time);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(PushOnce(*p).ok());
  EXPECT_EQ(p->counters().pushAttempts, 3u);
  EXPECT_EQ(p->counters().pushFail, 1u);

  jobs_.clear();
  // The job is submitted by hand here because PushOnce would run it under a background context,
  // which can't be cancelled.
  p->collectAndSendStats();
  ASSERT_EQ(jobs_.size(), 1u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before DoJob starts still lets one attempt be counted, from 3 to 4, but no retry
  // follows and the job returns the cancellation error.
  cancel();
  EXPECT_TRUE(base::Is(jobs_[0]->DoJob(ctx), base::kCanceled));
  EXPECT_EQ(p->counters().pushAttempts, 4u);  // the cancelled attempt is the last
}

TEST_F(StatsPusherTest, WithoutJwtNothingIsSent) {
  InstantTime time(At("2026-01-05T10:05:00Z"));
  auto p = Make(Message(""), time);
  ASSERT_NE(p, nullptr);
  for (uint64_t tick = 1; tick <= 2; ++tick) {
    // The message comes out of DoJob, so a job is submitted even without a JWT and the check is
    // made when the job runs. Each such push adds one to both failure counters and none to the
    // attempts.
    EXPECT_EQ(PushOnce(*p).message(), "no JWT token available for stats push");
    EXPECT_EQ(p->counters().pushFailEmptyJwt, tick);
    EXPECT_EQ(p->counters().pushFail, tick);
  }
  EXPECT_EQ(p->counters().pushAttempts, 0u);
  EXPECT_EQ(StatsRecords().size(), 0u);
  // A JWT handed out later is used by the next push; an empty one never clears it.
  auto withJwt = Message(jwt_);
  p->UpdateConfig(&withJwt);
  auto withoutJwt = Message("");
  p->UpdateConfig(&withoutJwt);
  EXPECT_TRUE(PushOnce(*p).ok());
}

TEST_F(StatsPusherTest, PushesOnWallClockMultiplesOfTheInterval) {
  testsupport::SimTime time(At("2026-01-05T10:02:30Z"));
  auto p = Make(Message(jwt_), time);
  ASSERT_NE(p, nullptr);
  // Moves the timer context forward one 10 ms tick per call, so a due timer runs on its own tick
  // and the noted submission time is the exact boundary.
  auto runUntil = [&](const char* until) {
    int64_t end = base::UnixMilli(At(until));
    while (tw_->GetUnixMilli() < end) tw_->HandleTicksMainLoop(tw_->GetUnixMilli() + 10);
  };
  runUntil("2026-01-05T10:04:00Z");
  EXPECT_TRUE(submittedAt_.empty()) << "no push before Start";
  // Started at 10:04:00, the timer first fires at 10:05:00, one minute later, and not a full
  // interval after Start.
  p->Start();
  runUntil("2026-01-05T10:11:20Z");
  EXPECT_EQ(submittedAt_, (std::vector<std::string>{"2026-01-05T10:05:00Z", "2026-01-05T10:10:00Z"}));

  // A new interval re-arms the timer for its own next boundary at once; an
  // invalid one is refused and the current one stays.
  auto oneMinute = Message("", "1m");
  p->UpdateConfig(&oneMinute);
  runUntil("2026-01-05T10:12:30Z");
  auto invalid = Message("", "7m");
  p->UpdateConfig(&invalid);
  runUntil("2026-01-05T10:13:30Z");
  // The next one-minute boundary is 10:14:00. Running on to 10:20:00 without another submission
  // shows that Close stopped the timer.
  p->Close();
  EXPECT_FALSE(p->TimerArmed());
  runUntil("2026-01-05T10:20:00Z");
  EXPECT_EQ(submittedAt_, (std::vector<std::string>{"2026-01-05T10:05:00Z", "2026-01-05T10:10:00Z",
                                                    "2026-01-05T10:12:00Z", "2026-01-05T10:13:00Z"}));
}

// Through a real thread context: the side-job pool runs the push and its
// completion is logged on the main loop.
TEST_F(StatsPusherTest, SideJobOutcomesOnTheMainLoop) {
  // With no workers the job can't be queued, and the error is logged twice: by the job's
  // completion and by the code that tried to add it.
  struct Case {
    int64_t workers;
    std::string jwt;
    // The watcher thread waits for the first line to end the loop; the complete list is checked
    // after the loop has returned.
    std::vector<std::string> wantLines;
  } cases[] = {
      {2, jwt_, {"Stats push side job completed successfully"}},
      {2,
       "",
       {R"("msg":"Stats push side job failed","service":"statsPusher","error":"no JWT token available)"}},
      {0,
       jwt_,
       {R"("msg":"Stats push side job failed","service":"statsPusher","error":"adding side job when no workers")",
        R"("msg":"Error adding side job","service":"statsPusher","error":"adding side job when no workers")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantLines[0]);
    test::LogCapture log;
    auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = c.workers});
    StatsPusherArgs args;
    args.Initial = Message(c.jwt);
    // Passing a thread context in place of TimerCtx, Time and AddJob makes the pusher use the real
    // side-job pool and main loop.
    args.ThreadCtx = tctx.get();
    args.AgentId = "42";
    args.HttpClient = &client_;
    args.GetCounters = [this] { return own_; };
    auto p = NewStatsPusher(std::move(args));
    ASSERT_TRUE(p.ok()) << p.error().message();
    (*p)->collectAndSendStats();
    // The loop ends once the outcome is logged (or when the wait gives up, to fail cleanly).
    std::thread watcher([&] {
      testsupport::Eventually([&] { return !log.LinesContaining(c.wantLines[0]).empty(); });
      // MainLoop occupies the test's thread, so a second thread has to watch the log. It sends the
      // shutdown as a message, which makes Shutdown run on the loop's own thread.
      tctx->GetAsyncHandlerMgr().SendToMain([](core::CThreadCtx& t) {
        t.Shutdown(base::Duration::zero());
        return base::Error();
      });
    });
    tctx->MainLoop();
    watcher.join();
    (*p)->Close();
    tctx->Delete();
    for (const auto& want : c.wantLines) EXPECT_EQ(log.LinesContaining(want).size(), 1u) << want;
  }
}

// Close cancels a push in flight, and its completion never reaches the closed
// pusher (pushes used to run on after Close and call back into it).
TEST_F(StatsPusherTest, CloseCancelsPushesInFlight) {
  // The answer is held back for 60 seconds, which leaves the push in flight while Close is called.
  ASSERT_TRUE(
      sim_.Control("POST", "/sim/faults", R"({"endpoint":"stats","statuses":[200],"delayMs":60000})").ok());
  test::LogCapture log;
  auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 2});
  StatsPusherArgs args;
  args.Initial = Message(jwt_);
  args.ThreadCtx = tctx.get();
  args.AgentId = "42";
  args.HttpClient = &client_;
  args.GetCounters = [this] { return own_; };
  auto p = NewStatsPusher(std::move(args));
  ASSERT_TRUE(p.ok()) << p.error().message();
  (*p)->collectAndSendStats();
  ASSERT_TRUE(testsupport::Eventually([&] { return StatsRecords().size() == 1; }));  // waiting for its answer
  (*p)->Close();
  // The cancelled push still counts as failed. Its single attempt shows that cancellation ended it
  // without a retry.
  EXPECT_TRUE(testsupport::Eventually([&] { return (*p)->counters().pushFail == 1; }));
  EXPECT_EQ((*p)->counters().pushAttempts, 1u);
  tctx->GetAsyncHandlerMgr().SendToMain([](core::CThreadCtx& t) {
    t.Shutdown(base::Duration::zero());
    return base::Error();
  });
  // The loop must run once after Close: a completion sent to it would be handled here and leave a
  // log line, which the last check would find.
  tctx->MainLoop();
  tctx->Delete();
  EXPECT_TRUE(log.LinesContaining("Stats push side job").empty());
}

}  // namespace
}  // namespace inventory_agent::stats_pusher
