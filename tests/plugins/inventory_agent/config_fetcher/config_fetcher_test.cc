/*
 * Runs the config fetcher against a backend simulator on the loopback address and compares the
 * fetcher's counters with the requests the simulator recorded. Most tests call fetchConfig()
 * directly on the test thread, with a clock that records retry waits and needs no second thread to
 * move it. The others call Start() and advance a simulated clock until the worker has polled.
 * Faults are queued in the simulator before the fetch that is to meet them. Documents handed to
 * the main side are counted and dropped.
 */
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "core/sentry.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/instant_time.h"
#include "tests/support/sim_time.h"

namespace inventory_agent::config_fetcher {
namespace {

using inventory_agent::testing::BackendSimProcess;
using inventory_agent::testing::WriteIdentityFile;
using testsupport::InstantTime;
using namespace std::chrono_literals;

// The simulator's identity file and the fetcher's arguments both take this token, so the agent
// credentials match. The log tests also search for this exact text.
constexpr const char* kToken = "agent-token-xyz-987";

// Owns the simulator and the HTTP client that the fetchers point to. A fetcher is a local of the
// test body, so it is gone before these members are destroyed.
class ConfigFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BackendSimOptions opts;
    // The identity file must exist before Start(), which receives its path in the options.
    opts.identityFile = WriteIdentityFile("42", kToken);
    ASSERT_TRUE(sim_.Start(opts).ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
    jwt_ = sim_.Jwt();
  }

  // Builds a valid message aimed at the simulator's port. Tests pass jwt_ for a token the backend
  // accepts, other text for one it refuses, and then spoil single fields as needed.
  ConfigUpdateMessage Message(std::string jwt, std::string interval = "1m") {
    ConfigFetcherConfig cfg;
    cfg.SetDefault("0");
    cfg.TargetURL->Host = "127.0.0.1";
    cfg.TargetURL->Port = static_cast<uint32_t>(sim_.port());
    cfg.PollInterval = std::move(interval);
    return {common::CommonConfig{true, std::move(jwt)}, cfg};
  }

  // The arguments hold plain pointers to client_ and to the caller's clock, so each test declares
  // its clock before the fetcher and thereby destroys it later.
  ConfigFetcherArgs Args(ConfigUpdateMessage msg, const base::TimeSource& time) {
    ConfigFetcherArgs a;
    a.Initial = std::move(msg);
    a.AgentId = "42";
    a.AgentToken = kToken;
    a.HttpClient = &client_;
    a.Time = &time;
    a.ParentCtx = base::Context::Background();
    // Counts the handler and lets it be destroyed unrun: the tests check that a document is handed
    // over, not what the main side does with it.
    a.SendToMain = [this](std::unique_ptr<core::AsyncHandler>) {
      handedOver_++;
      return true;
    };
    return a;
  }

  // Reports a failed creation with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  std::unique_ptr<ConfigFetcher> Make(ConfigUpdateMessage msg, const base::TimeSource& time) {
    auto f = NewConfigFetcher(Args(std::move(msg), time));
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? std::move(*f) : nullptr;
  }

  // Lists how each recorded config request was authenticated, in order: "jwt", "agent", or
  // "invalid" for a refused JWT.
  std::vector<std::string> AuthKinds() {
    std::vector<std::string> out;
    auto records = sim_.Control("GET", "/sim/records?endpoint=config");
    for (const auto& r : *records) out.push_back(r["auth"]);
    return out;
  }

  BackendSimProcess sim_;
  common::CloudHttpClient client_;
  std::string jwt_;
  // Atomic because a started fetcher runs on its own thread.
  std::atomic<int> handedOver_{0};
};

TEST(ConfigFetcherAlignmentTest, NextAlignedInstant) {
  using W = base::TimeSource::WallTime;
  W tenOClock(std::chrono::hours(490000));  // a whole hour since the epoch
  // Both now and want are offsets from the whole hour. The result lies strictly after now: at 60 s
  // with a 1 min interval it is 2 min, not the boundary just reached. At 3 min 10 s with 5 min it
  // is 5 min.
  struct Case {
    base::Duration now, interval, want;
  } cases[] = {
      {17300ms, 1min, 1min}, {0s, 1min, 1min}, {60s, 1min, 2min}, {3min + 10s, 5min, 5min}, {29s, 30s, 30s},
  };
  for (const auto& c : cases) {
    // The casts bring the offsets to the wall clock's own resolution, so that the sums keep the
    // type W.
    EXPECT_EQ(
        common::NextAlignedInstant(tenOClock + std::chrono::duration_cast<W::duration>(c.now), c.interval),
        tenOClock + std::chrono::duration_cast<W::duration>(c.want));
  }
}

TEST(ConfigFetcherAlignmentTest, IntervalsMustDivideAnHour) {
  // Each of these fits into 3600 s a whole number of times, for example 45 s 80 times and 90 s 40
  // times, and none is below 30 s.
  for (const char* ok : {"30s", "45s", "90s", "1m", "2m", "5m", "1h"}) {
    EXPECT_TRUE(common::CheckAlignedInterval(*base::ParseDuration(ok), "fetch config").ok()) << ok;
  }
  // 20 s divides the hour but is below the 30 s minimum; 35 s and 7 min leave a remainder; 2 h is
  // longer than an hour.
  for (const char* bad : {"20s", "35s", "7m", "2h"}) {
    EXPECT_FALSE(common::CheckAlignedInterval(*base::ParseDuration(bad), "fetch config").ok()) << bad;
  }
  EXPECT_EQ(common::CheckAlignedInterval(20s, "fetch config").message(),
            "configured fetch config (20s) is less than min allowed or can't be aligned (30s)");
}

TEST_F(ConfigFetcherTest, CreationIsStrict) {
  InstantTime time;
  auto args = Args(Message(""), time);
  args.AgentToken.clear();
  auto noToken = NewConfigFetcher(args);
  EXPECT_EQ(noToken.error().message(), "AgentToken is empty");
  // Each case breaks one thing in an otherwise valid message, so the error can only come from that
  // change.
  struct Case {
    std::function<void(ConfigUpdateMessage&)> spoil;
    const char* want;
  } cases[] = {
      {[](auto& m) { m.Common.reset(); }, "common configuration is missing"},
      {[](auto& m) { m.Config.reset(); }, "ConfigFetcher configuration is missing"},
      {[](auto& m) { m.Config->Method.clear(); }, "HTTP method is missing"},
      {[](auto& m) { m.Config->PollInterval = "7m"; },
       "configured fetch config (7m0s) is less than min allowed or can't be aligned (30s)"},
      {[](auto& m) { m.Config->PollInterval = "abc"; }, "failed to parse poll interval 'abc': "},
      {[](auto& m) { m.Config->TargetURL.reset(); }, "TargetURL configuration is missing"},
      {[](auto& m) { m.Config->TargetURL->UrlFormat = "{{.Nope}}"; }, "failed to parse config URL: "},
  };
  for (const auto& c : cases) {
    auto msg = Message("");
    c.spoil(msg);
    auto f = NewConfigFetcher(Args(msg, time));
    ASSERT_FALSE(f.ok()) << c.want;
    // rfind with position 0 is a prefix test. Some expected texts stop at a colon because the
    // parser's own reason follows it.
    EXPECT_EQ(f.error().message().rfind(c.want, 0), 0u) << f.error().message();
  }
}

TEST_F(ConfigFetcherTest, ThreeAttemptsOneAndTwoSecondsApart) {
  InstantTime time;
  auto f = Make(Message(jwt_), time);
  // The simulator uses up one status per request. The 204 counts as a failed attempt although it
  // is a 2xx status, so the fetch succeeds only at the third try.
  ASSERT_TRUE(sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[503,204,200]})").ok());
  f->fetchConfig();
  // One second after the first failure and two after the second; there is no wait after the last
  // attempt.
  EXPECT_EQ(time.Waits(), (std::vector<base::Duration>{1s, 2s}));
  EXPECT_EQ(f->counters().fetchAttempts, 3u);
  EXPECT_EQ(f->counters().fetchAttemptsFailures, 2u);
  EXPECT_EQ(f->counters().fetchSuccesses, 1u);
  EXPECT_EQ(f->counters().fetchFailures, 0u);
  EXPECT_EQ(handedOver_, 1);

  // Three failures in a row end the fetch. That adds one fetchFailures, not three, and nothing is
  // handed over, so handedOver_ stays at 1.
  ASSERT_TRUE(sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[500,500,500]})").ok());
  f->fetchConfig();
  EXPECT_EQ(f->counters().fetchFailures, 1u);
  EXPECT_EQ(handedOver_, 1);
}

TEST_F(ConfigFetcherTest, RefusedJwtSwitchesLaterAttemptsToTheAgentCredentials) {
  InstantTime time;
  auto f = Make(Message("stale-jwt"), time);
  f->fetchConfig();
  // The refusal is noticed within the same fetch: the first attempt sends the JWT, is refused and
  // drops it, and the retry already uses the agent credentials.
  EXPECT_EQ(AuthKinds(), (std::vector<std::string>{"invalid", "agent"}));
  EXPECT_EQ(f->counters().fetchJwtInvalidated, 1u);
  EXPECT_EQ(f->counters().fetchAttemptsUsingJwt, 1u);
  EXPECT_EQ(f->counters().fetchAttemptsUsingAgentToken, 1u);
  // Without a JWT every attempt uses the agent credentials.
  f->fetchConfig();
  EXPECT_EQ(AuthKinds().back(), "agent");
}

TEST_F(ConfigFetcherTest, AgentCredentialsAgainAfter24Hours) {
  InstantTime time;
  auto f = Make(Message(jwt_), time);
  f->fetchConfig();
  // The five polls fall at 0 h, 23 h 59 min, 24 h, 24 h again and 48 h. The limit is inclusive, so
  // the poll at exactly 24 h uses the agent credentials, and the one right after it is back on the
  // JWT.
  time.Advance(23h + 59min);
  f->fetchConfig();
  time.Advance(1min);
  f->fetchConfig();  // 24 h since creation
  f->fetchConfig();  // the agent-credential poll restarted the 24 h
  time.Advance(24h);
  f->fetchConfig();
  EXPECT_EQ(AuthKinds(), (std::vector<std::string>{"jwt", "jwt", "agent", "jwt", "agent"}));
}

TEST_F(ConfigFetcherTest, IdenticalDocumentsAreStillHandedOver) {
  InstantTime time;
  auto f = Make(Message(jwt_), time);
  f->fetchConfig();
  f->fetchConfig();
  EXPECT_EQ(handedOver_, 2);
  // The counters tell a changed document from an unchanged one, but both are handed over. The
  // first document counts as a change because there is nothing to compare it with.
  EXPECT_EQ(f->counters().fetchCfgChanges, 1u);
  EXPECT_EQ(f->counters().fetchNoChange, 1u);
  // A changed document counts as a change, and so does going back to an earlier one.
  for (const char* doc :
       {R"({"configVersion":"2"})", R"({"configVersion":"3"})", R"({"configVersion":"2"})"}) {
    ASSERT_TRUE(sim_.Control("POST", "/sim/config", doc).ok());
    f->fetchConfig();
  }
  f->fetchConfig();
  // Two polls before the loop, three in it and one after make six. The changes are the first
  // document and the three in the loop; returning to version 2 counts because the comparison is
  // with the previous document, not with all earlier ones.
  EXPECT_EQ(handedOver_, 6);
  EXPECT_EQ(f->counters().fetchCfgChanges, 4u);
  EXPECT_EQ(f->counters().fetchNoChange, 2u);
}

TEST_F(ConfigFetcherTest, BodyCutShortIsAFailedAttempt) {
  InstantTime time;
  auto f = Make(Message(jwt_), time);
  // The status is 200 but the body breaks off, so the status alone must not make the attempt a
  // success. One fault is queued, so the retry a second later gets the whole document.
  ASSERT_TRUE(
      sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[200],"body":"truncated"})")
          .ok());
  f->fetchConfig();
  EXPECT_EQ(f->counters().fetchAttempts, 2u);
  EXPECT_EQ(f->counters().fetchAttemptsFailures, 1u);
  EXPECT_EQ(f->counters().fetchSuccesses, 1u);
  EXPECT_EQ(time.Waits(), (std::vector<base::Duration>{1s}));
  EXPECT_EQ(handedOver_, 1);  // only the whole document
}

// An update whose section has no target keeps the working URL.
TEST_F(ConfigFetcherTest, UpdateWithoutTargetKeepsTheURL) {
  testsupport::SimTime time;
  auto f = Make(Message(jwt_), time);
  f->Start();
  // Has neither a common section nor a target URL, so the fetcher must go on with the values it
  // holds.
  ConfigUpdateMessage noTarget{std::nullopt, ConfigFetcherConfig{}};
  noTarget.Config->Method = "POST";
  f->UpdateConfig(&noTarget);
  // The count is 2 because the initial configuration counts as the first update.
  ASSERT_TRUE(testsupport::Eventually([&] { return f->counters().updateConfig == 2; }));
  EXPECT_EQ(f->counters().updateConfigOk, 2u);
  EXPECT_EQ(f->GetActiveConfig().TargetURL->Port, static_cast<uint32_t>(sim_.port()));
  // Polls still reach the backend: one simulated minute at a time until one lands.
  ASSERT_TRUE(testsupport::Eventually([&] {
    // Checked before the clock moves, so time stands still once a poll has succeeded. One step
    // might not be enough, as the worker may not be waiting yet when it is made.
    if (f->counters().fetchSuccesses > 0) return true;
    time.Advance(1min);
    return false;
  }));
  f->Close();
}

// A version that is not UTF-8 cannot be encoded: the attempt fails and is
// reported; the process goes on.
TEST_F(ConfigFetcherTest, VersionThatIsNotUtf8FailsTheAttempt) {
  std::mutex mu;
  std::vector<std::string> reports;
  // The hook runs on the worker's thread and refers to locals of this test, hence the mutex here
  // and the reset at the end.
  core::SetReportErrorHook([&](const base::Error& err, bool withStack, std::string_view component) {
    std::lock_guard l(mu);
    reports.push_back(std::string(component) + "|" + (withStack ? "stack|" : "") + err.message());
    return true;
  });
  testsupport::SimTime time;
  auto f = Make(Message(jwt_), time);
  // The byte 0xff cannot occur in UTF-8. The version is set before Start(), so the first poll
  // already meets it.
  f->UpdateVersions("c\xff", "t1");
  f->Start();
  ASSERT_TRUE(testsupport::Eventually([&] {
    if (f->counters().fetchAttemptsFailures > 0) return true;
    time.Advance(1min);
    return false;
  }));
  // Close() comes before the hook is removed and the counters are compared, so that no poll is
  // still running by then.
  f->Close();
  core::SetReportErrorHook(nullptr);
  std::lock_guard l(mu);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(
      reports[0].rfind("config-fetcher|stack|config-fetcher: failed to marshal request body: json: ", 0), 0u)
      << reports[0];
  // An attempt whose body could not be encoded must not have sent a request, so the backend has
  // seen just the successful ones.
  EXPECT_EQ(sim_.Control("GET", "/sim/records?endpoint=config")->size(), f->counters().fetchSuccesses.load());
}

// SimTime that remembers the instant of every wait, so a test can see what
// the worker is waiting for before it moves the time.
class WaitRecordingTime final : public base::TimeSource {
 public:
  explicit WaitRecordingTime(WallTime start) : sim_(start) {}
  WallTime Now() const override { return sim_.Now(); }
  MonoTime Monotonic() const override { return sim_.Monotonic(); }
  base::Error SleepUntil(const base::Context& ctx, MonoTime t) const override {
    {
      // The wait is recorded before the thread blocks, which lets a test see it in time. The lock
      // is released before sleeping; held any longer, it would block LastWait() on the test
      // thread.
      std::lock_guard l(mu_);
      waits_.push_back(t);
    }
    return sim_.SleepUntil(ctx, t);
  }
  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent,
                                                          MonoTime t) const override {
    // Deadlines are passed on without being recorded, so LastWait() reports sleeps only.
    return sim_.WithDeadline(parent, t);
  }
  void Advance(base::Duration d) { sim_.Advance(d); }
  // Empty until the first sleep, and an empty optional compares unequal to any instant, so tests
  // can poll it directly.
  std::optional<MonoTime> LastWait() const {
    std::lock_guard l(mu_);
    return waits_.empty() ? std::nullopt : std::optional<MonoTime>(waits_.back());
  }

 private:
  testsupport::SimTime sim_;
  mutable std::mutex mu_;
  mutable std::vector<MonoTime> waits_;
};

TEST_F(ConfigFetcherTest, FirstPollOnTheNextAlignedInstantWithTheReportedVersions) {
  using W = base::TimeSource::WallTime;
  WaitRecordingTime time(W(std::chrono::hours(490000)) + 17300ms);  // hh:00:17.3
  const auto minuteBoundary = time.Monotonic() + 42700ms;           // hh:01:00
  auto f = Make(Message(jwt_), time);
  f->UpdateVersions("c1", "t1");
  f->Start();
  auto records = [&] { return sim_.Control("GET", "/sim/records?endpoint=config")->size(); };
  // The clock must not move before the worker has worked out its target from hh:00:17.3; otherwise
  // the steps below would not test that target.
  ASSERT_TRUE(testsupport::Eventually([&] { return time.LastWait() == minuteBoundary; }));
  // Brings the time to hh:00:59.9, a tenth of a second early: the worker keeps the same target and
  // no request has gone out.
  time.Advance(42600ms);
  EXPECT_EQ(time.LastWait(), minuteBoundary);
  EXPECT_EQ(records(), 0u);
  time.Advance(100ms);  // hh:01:00
  ASSERT_TRUE(testsupport::Eventually([&] { return records() == 1; }));
  auto body = (*sim_.Control("GET", "/sim/records?endpoint=config"))[0]["body"];
  EXPECT_EQ(body, nlohmann::json::parse(R"({"configVersion":"c1","tasksVersion":"t1"})"));
  // The next wait is for the next boundary.
  ASSERT_TRUE(testsupport::Eventually([&] { return time.LastWait() == minuteBoundary + 60s; }));
  f->Close();
  EXPECT_EQ(f->counters().versionUpdates, 1u);
}

TEST_F(ConfigFetcherTest, SecretsNeverReachTheLog) {
  std::mutex mu;
  std::string log;
  // Collects the log lines written while the tap exists, from whichever thread they come.
  core::ScopedLogTap tap([&](std::string_view line) {
    std::lock_guard l(mu);
    log += std::string(line) + "\n";
  });
  common::SetBackendTraceEnabled(true);
  InstantTime time;
  auto f = Make(Message("stale-jwt-value"), time);
  f->fetchConfig();  // 401 on the JWT, then the agent credentials
  // The stale JWT is gone after the refusal, so the valid one is brought in as a further secret to
  // search for.
  ConfigUpdateMessage fresh = Message(jwt_);
  f->UpdateConfig(&fresh);
  ASSERT_TRUE(sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[500]})").ok());
  f->fetchConfig();
  common::SetBackendTraceEnabled(false);
  // Declared last and so released first: a line logged while the fetcher is being destroyed would
  // otherwise block in the tap on the same mutex.
  std::lock_guard l(mu);
  // Without these two markers an empty log would pass the search below.
  ASSERT_NE(log.find("CONFIG-FETCHER-REQUEST"), std::string::npos);
  ASSERT_NE(log.find("CONFIG-FETCHER-RESPONSE"), std::string::npos);
  // substr(6) cuts off "Basic ", leaving the encoded id and token. That form must be absent too,
  // since it can be decoded back to the token.
  for (const std::string& secret : {std::string(kToken), jwt_, std::string("stale-jwt-value"),
                                    common::BasicAuthorization("42", kToken).substr(6)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "found " << secret;
  }
}

// Error answers are logged redacted: one nested 20,000 levels deep (which
// used to overflow the stack) and one echoing every credential back.
TEST_F(ConfigFetcherTest, HostileErrorAnswersAreLoggedRedacted) {
  std::mutex mu;
  std::string log;
  core::ScopedLogTap tap([&](std::string_view line) {
    std::lock_guard l(mu);
    log += std::string(line) + "\n";
  });
  InstantTime time;
  auto f = Make(Message(jwt_), time);
  // A single queued fault: the first attempt gets the deep body and the retry an ordinary answer.
  ASSERT_TRUE(
      sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[500],"body":"deep"})").ok());
  f->fetchConfig();
  ASSERT_TRUE(
      sim_.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[401,500,500],"body":"echo"})")
          .ok());
  f->fetchConfig();  // the JWT, then the agent credentials, are echoed
  // One failure from the deep body, then three from the second fetch: the 401 on the JWT and two
  // 500s on the agent credentials.
  EXPECT_EQ(f->counters().fetchAttemptsFailures, 4u);
  std::lock_guard l(mu);
  EXPECT_NE(log.find(":len=40001"), std::string::npos) << "the deep body is masked whole";
  for (const std::string& secret :
       {std::string(kToken), jwt_, common::BasicAuthorization("42", kToken).substr(6)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "found " << secret;
  }
}

}  // namespace
}  // namespace inventory_agent::config_fetcher
