// The event reporter against backend-sim over loopback HTTP.
#include "plugins/inventory_agent/sentry/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "base/time_format.h"
#include "core/env.h"
#include "core/logger.h"
#include "core/sentry.h"
#include "core/thread.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/redact.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_file.h"

namespace inventory_agent::sentry {
namespace {

using inventory_agent::testing::BackendSimProcess;
using ::testing::HasSubstr;
using testsupport::Eventually;

// The id ends the request path and fills agentId in the event; the token is there to be searched
// for in the log.
constexpr const char* kAgentId = "4242";
constexpr const char* kAgentToken = "agent-token-3f9a1c77e0";
constexpr const char* kEnvironment = "staging-eu";

// The environment is read once, at start: set it before anything reads it,
// and send every log line to a file the secret scan reads back.
const std::string kLogPath = [] {
  // The last argument overwrites a value inherited from the shell, so the environment check does
  // not depend on where the test runs.
  setenv("ORVANTA_ENVIRONMENT", kEnvironment, 1);
  (void)core::GetCoreEnv();
  return testsupport::LogToTempFile("sentry_test");
}();

// Gives each test its own simulator process, HTTP client and reporter. The reporter keeps a
// pointer to client_, so sentry_ is declared after it and is destroyed first.
class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory_agent::testing::BackendSimOptions opts;
    opts.identityFile = inventory_agent::testing::WriteIdentityFile(kAgentId, kAgentToken);
    ASSERT_TRUE(sim_.Start(opts).ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
    // Read after Start, as the token comes from the running simulator; Message puts it into the
    // configuration.
    jwt_ = sim_.Jwt();
  }
  // Closes the reporter before dropping it, then clears the process-wide hooks so that a later
  // core::ReportError or ReportCrash does not end up in a finished test's reporter. The null check
  // covers tests that never call Make, such as the fork test.
  void TearDown() override {
    if (sentry_) sentry_->Close();
    sentry_.reset();
    core::SetReportErrorHook({});
    core::SetReportCrashHook({});
  }

  // Builds a complete, valid configuration aimed at the simulator's loopback port. Tests change
  // single members of the returned copy, or pass false to get a reporter that has no JWT yet.
  ConfigUpdateMessage Message(bool withJwt = true) {
    ConfigUpdateMessage msg;
    msg.Common.emplace();
    msg.Common->Verbose = true;
    if (withJwt) msg.Common->JwtToken = jwt_;
    msg.Config.emplace();
    // The id given here must not win: the first test expects the request path to end in 4242, the
    // AgentId from SentryArgs.
    msg.Config->SetDefault("ignored");
    msg.Config->TargetURL->Host = "127.0.0.1";
    msg.Config->TargetURL->Port = static_cast<uint32_t>(sim_.port());
    msg.Config->TargetURL->HTTPHeaders = {{"x-tenant", "acme"}};
    return msg;
  }

  // Creates the reporter and routes the core's error and crash hooks to it, but leaves Start to
  // the test, since some tests need a reporter without a running worker. A second call within a
  // test replaces the reporter and the hooks.
  Sentry& Make(ConfigUpdateMessage msg) {
    auto s = NewSentry(SentryArgs{.Initial = std::move(msg),
                                  .AgentId = kAgentId,
                                  .HttpClient = &client_,
                                  .Build = {.version = "v1.2.3",
                                            .commit = "abc1234",
                                            .date = "2026-01-05",
                                            .time = "10:00:00",
                                            .user = "",
                                            .toolchain = ""},
                                  .ParentCtx = base::Context::Background()});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a reference.
    EXPECT_TRUE(s.ok()) << s.error().message();
    sentry_ = *s;
    InstallReportHooks(sentry_);
    return *sentry_;
  }

  // Queues answers for the simulator to give in place of its normal ones, one status per request.
  // A failing ASSERT here leaves only this helper, not the calling test.
  void Fault(const std::string& faults) { ASSERT_TRUE(sim_.Control("POST", "/sim/faults", faults).ok()); }
  nlohmann::json Records() { return *sim_.Control("GET", "/sim/records?endpoint=sentry"); }
  // Polls, because the worker sends in the background and a record appears some time after
  // ReportError has returned.
  bool RecordsReach(size_t n) {
    return Eventually([&] { return Records().size() >= n; });
  }

  BackendSimProcess sim_;
  common::CloudHttpClient client_;
  std::string jwt_;
  std::shared_ptr<Sentry> sentry_;
};

// Follows one error from the core hook through queue and worker to the simulator, then checks the
// request's path and headers, the event's members and the counters.
TEST_F(SentryTest, ErrorEventReachesTheBackendWithItsPayload) {
  Sentry& s = Make(Message());
  s.Start();
  // The third argument must come back as the event's component. This call passes true as its
  // second argument, and the event is expected to carry a stack trace and parsed frames.
  ASSERT_TRUE(core::ReportError(base::Error::New("tasks: device 10.0.0.1 timed out"), true, "tasks"));
  ASSERT_TRUE(RecordsReach(1));
  nlohmann::json rec = Records()[0];
  EXPECT_EQ(rec["status"], 200);
  EXPECT_EQ(rec["auth"], "jwt");
  EXPECT_EQ(rec["path"], "/control/unified-inventory/api/v1/inventory/sentry/4242");
  // Configured as "x-tenant"; the name comes back in canonical case.
  EXPECT_EQ(rec["headers"]["X-Tenant"], "acme");
  EXPECT_EQ(rec["headers"]["Content-Type"], "application/json");
  EXPECT_TRUE(base::ParseRFC3339(rec["headers"]["X-Timestamp"].get<std::string>()).ok());

  const nlohmann::json& ev = rec["body"];
  EXPECT_EQ(ev["agentId"], kAgentId);
  EXPECT_EQ(ev["eventType"], "error");
  EXPECT_EQ(ev["severity"], "error");
  EXPECT_EQ(ev["message"], "tasks: device 10.0.0.1 timed out");
  EXPECT_EQ(ev["component"], "tasks");
  EXPECT_EQ(ev["os"], "linux");
  EXPECT_FALSE(ev["arch"].get<std::string>().empty());
  EXPECT_EQ(ev["pid"], getpid());
  EXPECT_FALSE(ev.contains("uptimeSec")) << "omitted while 0";
  EXPECT_EQ(ev["environment"], kEnvironment);
  EXPECT_EQ(ev["release"], "v1.2.3");
  EXPECT_EQ(ev["buildGitSha"], "abc1234");
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut off.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(ev["hostname"], host);
  std::string ts = ev["timestamp"].get<std::string>();
  EXPECT_TRUE(base::ParseRFC3339(ts).ok()) << ts;
  // A parsable time could still carry a local offset; the trailing Z pins it to UTC.
  EXPECT_EQ(ts.back(), 'Z') << ts;
  // Compares the whole tag map, so an extra tag fails as well. The build's user and toolchain are
  // empty in Make and must leave no tag behind.
  EXPECT_EQ(ev["tags"], nlohmann::json({{"os.name", "linux"},
                                        {"runtime.name", RuntimeName()},
                                        {"runtime.version", RuntimeVersion()},
                                        {"level", "error"},
                                        {"build.version", "v1.2.3"},
                                        {"build.commit", "abc1234"},
                                        {"build.date", "2026-01-05"},
                                        {"build.time", "10:00:00"}}));
  EXPECT_FALSE(ev["stacktrace"].get<std::string>().empty());
  ASSERT_FALSE(ev["stackFrames"].empty());
  EXPECT_FALSE(ev["stackFrames"][0]["function"].get<std::string>().empty());

  // The simulator records the request before the reporter has handled the answer, so the success
  // counter has to be waited for. The other three are bumped earlier and can be read directly
  // afterwards.
  ASSERT_TRUE(Eventually([&] { return s.counters().sendSuccesses.load() == 1; }));
  EXPECT_EQ(s.counters().sendQueued.load(), 1u);
  EXPECT_EQ(s.counters().sendRequests.load(), 1u);
  EXPECT_EQ(s.counters().sendAttempts.load(), 1u);
}

// Close stops the worker: a send waiting for its answer is cancelled, and it
// has ended by the time Close returns (the worker used to run on until the
// thread context ended).
TEST_F(SentryTest, CloseStopsTheWorker) {
  // The answer is held back for 60 s, so the send is certain to be still waiting when Close is
  // called; a Close that did not cancel it would stall the test.
  Fault(R"({"endpoint":"sentry","statuses":[200],"delayMs":60000})");
  test::LogCapture log;
  Sentry& s = Make(Message());
  s.Start();
  ASSERT_TRUE(core::ReportError(base::Error::New("boom"), false, "tasks"));
  // Without this wait Close could come before the worker has picked the event up, and no send in
  // progress would be tested.
  ASSERT_TRUE(RecordsReach(1));  // the send now waits for its answer
  s.Close();
  // Read right after Close with no polling: the line must already be there, which shows that the
  // worker has finished.
  EXPECT_EQ(log.LinesContaining("Sentry event dropped").size(), 1u);
  EXPECT_EQ(s.counters().sendSuccesses.load(), 0u);
  EXPECT_EQ(s.counters().sendFailures.load(), 0u);  // a cancelled send is no failure
}

// Fills the queue to its limit with no worker to drain it: e0 to e255 are accepted, and event 257
// is refused, counted and logged. Starting the worker then shows that the refused event pushed
// nothing out and that the order is kept.
TEST_F(SentryTest, QueueHolds256EventsAndDropsTheRest) {
  Sentry& s = Make(Message());
  // Not started yet: events wait in the queue.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s.ReportError(base::Errorf("e{}", i), false, "debug")) << i;
  test::LogCapture log;
  EXPECT_FALSE(s.ReportError(base::Error::New("one too many"), false, "debug"));
  // The refused event must not count as queued, so this stays at 256 while the drop counter goes
  // to 1.
  EXPECT_EQ(s.counters().sendQueued.load(), 256u);
  EXPECT_EQ(s.counters().sendDroppedQueue.load(), 1u);
  EXPECT_EQ(log.LinesContaining("Sentry queue is full, dropping event").size(), 1u);

  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.counters().sendSuccesses.load() == 256; }));
  nlohmann::json recs = Records();
  ASSERT_EQ(recs.size(), 256u);
  // Checking both ends shows first-in, first-out delivery: the oldest event arrives first and the
  // last accepted one arrives last.
  EXPECT_EQ(recs[0]["body"]["message"], "e0");
  EXPECT_EQ(recs[255]["body"]["message"], "e255");
}

// A crash is sent without the worker: Start is not called here, and ReportCrash returns the
// outcome once the attempts are over, so records and counters can be read without polling. The
// second case queues four 500 answers but expects three records, which shows that the attempts
// stop at three.
TEST_F(SentryTest, CrashEventTakesUpToThreeAttempts) {
  struct Case {
    const char* faults;
    std::vector<int> statuses;
    // Empty means success. Otherwise it is the error of the last attempt, with the response body
    // in its raw form, real line breaks included.
    std::string wantError;
  } cases[] = {
      {R"({"endpoint":"sentry","statuses":[503,503,200]})", {503, 503, 200}, ""},
      {R"({"endpoint":"sentry","statuses":[500,500,500,500]})",
       {500, 500, 500},
       "sentry send failed with status 500: {\n\t\"error\": \"injected fault\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    // The simulator outlives the loop's iterations, so records of the previous case would spoil
    // the count.
    ASSERT_TRUE(sim_.Control("DELETE", "/sim/records").ok());
    Fault(c.faults);
    Sentry& s = Make(Message());
    test::LogCapture log;
    base::Error err =
        core::ReportCrash("runtime error: index out of range", "thread main [signal]:\n#0 f (a+0x1)\n");
    EXPECT_EQ(err.message(), c.wantError);
    nlohmann::json recs = Records();
    ASSERT_EQ(recs.size(), c.statuses.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i]["status"], c.statuses[i]) << i;
      EXPECT_EQ(recs[i]["body"]["eventType"], "panic");
      EXPECT_EQ(recs[i]["body"]["severity"], "fatal");
      EXPECT_EQ(recs[i]["body"]["message"], "runtime error: index out of range");
      EXPECT_EQ(recs[i]["body"]["stackFrames"][0]["function"], "f");
    }
    // One crash is one request however many attempts it takes: 503, 503, 200 gives 1 request, 3
    // attempts and 1 success.
    EXPECT_EQ(s.counters().sendRequests.load(), 1u);
    EXPECT_EQ(s.counters().sendAttempts.load(), c.statuses.size());
    EXPECT_EQ(s.counters().sendSuccesses.load(), c.wantError.empty() ? 1u : 0u);
    EXPECT_EQ(s.counters().sendFailures.load(), c.wantError.empty() ? 0u : 1u);
    EXPECT_EQ(log.LinesContaining("Sentry panic send started: type=panic").size(), 1u);
    // Each refused attempt logs one line. The bool counts as 1 on success: 3 statuses - 1 = 2
    // lines in the first case, 3 - 0 = 3 in the second.
    EXPECT_EQ(log.LinesContaining("Sentry send failed with status").size(),
              c.statuses.size() - c.wantError.empty());
    // The second case leaves one of its four 500 answers unused; clearing the faults keeps it from
    // hitting a later request.
    ASSERT_TRUE(sim_.Control("DELETE", "/sim/faults").ok());
  }
}

// Queued error events get a single attempt, unlike crashes: even a 502 leaves sendAttempts at 1.
// Without a JWT the attempt is still counted, but nothing reaches the simulator.
TEST_F(SentryTest, FailedSendsAreDroppedAndCounted) {
  struct Case {
    const char* name;
    bool withJwt;
    const char* faults;
    // The text expected for the 401 is a raw string, so its \n and \t are a backslash and a
    // letter: the log must show the response body escaped, on one line.
    const char* wantLog;
    uint64_t noJwt;
  } cases[] = {
      {"no JWT yet", false, nullptr, nullptr, 1},
      {"JWT refused", true, R"({"endpoint":"sentry","statuses":[401]})",
       R"(Sentry send unauthorized (JWT invalid). Response: {\n\t\"error\": \"injected fault\"\n})", 0},
      {"server error", true, R"({"endpoint":"sentry","statuses":[502]})",
       "Sentry send failed with status 502 (Bad Gateway). Response:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.Control("DELETE", "/sim/records").ok());
    if (c.faults != nullptr) Fault(c.faults);
    test::LogCapture log;
    Sentry& s = Make(Message(c.withJwt));
    s.Start();
    ASSERT_TRUE(s.ReportError(base::Error::New("stats-pusher: push failed"), false, "stats-pusher"));
    ASSERT_TRUE(Eventually([&] { return s.counters().sendFailures.load() == 1; }));
    EXPECT_EQ(s.counters().sendDroppedNoJwt.load(), c.noJwt);
    EXPECT_EQ(s.counters().sendSuccesses.load(), 0u);
    EXPECT_EQ(s.counters().sendAttempts.load(), 1u);
    EXPECT_EQ(Records().size(), c.noJwt != 0 ? 0u : 1u);
    if (c.wantLog != nullptr) {
      // The counter may change before the line is written, so the log is polled too.
      ASSERT_TRUE(Eventually([&] { return !log.LinesContaining("Response:").empty(); }));
      EXPECT_THAT(log.LinesContaining("Response:")[0], HasSubstr(c.wantLog));
    }
  }
}

// While disabled, ReportError returns false, but ReportCrash returns no error, so a crash is not
// treated as a failed send. Neither may touch a send counter.
TEST_F(SentryTest, DisabledReporterNeitherQueuesNorSends) {
  ConfigUpdateMessage msg = Message();
  msg.Config->Enabled = false;
  Sentry& s = Make(msg);
  s.Start();
  EXPECT_FALSE(core::ReportError(base::Error::New("x"), false, "debug"));
  EXPECT_TRUE(core::ReportCrash("boom", "").ok());
  EXPECT_EQ(Records().size(), 0u);
  // Goes through whatever counters are returned instead of naming them, so a newly added send
  // counter is covered too. The updateConfig ones may appear because creating the reporter applies
  // the first configuration.
  core::Json counted = s.GetCountersDbVec()->Vec()[0]->MarshalValues(false);
  for (const auto& [name, value] : counted.items()) {
    EXPECT_THAT(name, ::testing::StartsWith("updateConfig")) << "counted " << name << " = " << value;
  }

  // Switched on by a later update.
  ConfigUpdateMessage on;
  // Has no common section and no target, yet the event below must arrive. An update therefore has
  // to keep the JWT, host and port it does not mention.
  on.Config.emplace();
  s.UpdateConfig(&on);
  EXPECT_TRUE(s.ReportError(base::Error::New("x"), false, "debug"));
  EXPECT_TRUE(RecordsReach(1));
}

// Sends one refused and one accepted event plus a crash with request dumps switched on, then
// searches the log file for both secrets.
TEST_F(SentryTest, NoSecretReachesTheLogWithVerboseAndTraceOn) {
  common::SetBackendTraceEnabled(true);
  Fault(R"({"endpoint":"sentry","statuses":[401,200]})");
  Sentry& s = Make(Message());
  s.Start();
  ASSERT_TRUE(s.ReportError(base::Error::New("first"), false, "debug"));
  // Waits for the 401 to be handled before reporting again, so the second event shows what the
  // reporter does after a refusal.
  ASSERT_TRUE(Eventually([&] { return s.counters().sendFailures.load() == 1; }));
  ASSERT_TRUE(s.ReportError(base::Error::New("second"), false, "debug"));
  ASSERT_TRUE(Eventually([&] { return s.counters().sendSuccesses.load() == 1; }));
  EXPECT_TRUE(core::ReportCrash("boom", "").ok());
  common::SetBackendTraceEnabled(false);

  std::string text = testsupport::ReadLogFile(kLogPath);
  // Proves that a dump was written at all; otherwise the two searches for secrets below would pass
  // on a log without traffic.
  EXPECT_THAT(text, HasSubstr("[SENTRY] Outgoing HTTP Request")) << "the dump was logged";
  EXPECT_THAT(text, HasSubstr("Sentry send unauthorized"));
  EXPECT_EQ(text.find(jwt_), std::string::npos) << "the JWT is in the log";
  EXPECT_EQ(text.find(kAgentToken), std::string::npos) << "the agent token is in the log";
  // The simulator hands the header back masked, so the expected value is masked the same way.
  // Index 1 is the request after the 401: the reporter goes on using the same JWT until an update
  // brings another.
  EXPECT_EQ(Records()[1]["authorization"], common::MaskSecret("Bearer " + jwt_))
      << "the refused JWT was kept";
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The feature test sits in
// a nested #if because a preprocessor without __has_feature could not parse it in the same
// condition as the defined() check.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// An exception leaving a core::Thread must be sent as a crash event before the process dies. The
// death test runs this in a forked child, whose request goes to the simulator started by the
// parent, so the record can be inspected after the child is gone.
TEST_F(SentryTest, CrashOfAThreadIsReportedBeforeTheProcessEnds) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded process";
  }
  ConfigUpdateMessage msg = Message();
  // The child builds its own client and reporter: the parent's threads do not
  // survive the fork.
  EXPECT_DEATH(
      {
        common::CloudHttpClient client;
        (void)client.Init("tcp");
        auto s = NewSentry(SentryArgs{.Initial = msg,
                                      .AgentId = kAgentId,
                                      .HttpClient = &client,
                                      .ParentCtx = base::Context::Background()});
        InstallReportHooks(*s);
        core::Thread t = core::Thread::Start("doomed", [] { throw std::runtime_error("worker exploded"); });
        t.Join();
      },
      "");
  // Not polled: EXPECT_DEATH returns after the child has ended, and by then the event must have
  // been delivered.
  nlohmann::json recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const nlohmann::json& ev = recs[0]["body"];
  EXPECT_EQ(ev["eventType"], "panic");
  EXPECT_THAT(ev["message"].get<std::string>(), HasSubstr("worker exploded"));
  // The trace must begin with the name of the thread that threw, not with that of the thread
  // waiting in Join.
  EXPECT_THAT(ev["stacktrace"].get<std::string>(), ::testing::StartsWith("thread doomed"));
  EXPECT_FALSE(ev["stackFrames"].empty());
}

// Starts from a valid message and breaks one thing per case, so each error can be tied to one
// missing or invalid part. The first table covers the arguments themselves, the second the initial
// configuration.
TEST(NewSentry, RefusesIncompleteArguments) {
  common::CloudHttpClient client;
  // A local variable may share its name with the namespace: lookup before :: ignores variables, so
  // base::Context below still means the namespace.
  auto base = [] {
    ConfigUpdateMessage m;
    m.Common.emplace();
    m.Config.emplace();
    m.Config->SetDefault("1");
    return m;
  };
  struct Case {
    const char* name;
    std::function<std::optional<SentryArgs>()> args;
    std::string want;
  } cases[] = {
      {"no arguments", [] { return std::nullopt; }, "sentry create args are nil"},
      {"no client", [] { return SentryArgs{.ParentCtx = base::Context::Background()}; },
       "sentry http client is missing"},
  };
  // Wraps an edit into a function that builds the arguments. Each call edits a new message, so
  // cases cannot affect each other; the edit gets the optional itself so that "no message" can
  // empty it.
  auto with = [&](std::function<void(std::optional<ConfigUpdateMessage>&)> edit) {
    return [&client, base, edit]() -> std::optional<SentryArgs> {
      std::optional<ConfigUpdateMessage> m = base();
      edit(m);
      return SentryArgs{
          .Initial = m, .AgentId = "1", .HttpClient = &client, .ParentCtx = base::Context::Background()};
    };
  };
  struct ConfigCase {
    const char* name;
    std::function<void(std::optional<ConfigUpdateMessage>&)> edit;
    std::string want;
  } configCases[] = {
      {"no message", [](auto& m) { m.reset(); }, "configuration message is nil"},
      {"no section", [](auto& m) { m->Config.reset(); }, "Sentry configuration is missing"},
      {"no common section", [](auto& m) { m->Common.reset(); }, "common configuration is missing"},
      {"no target", [](auto& m) { m->Config->TargetURL.reset(); }, "TargetURL configuration is missing"},
      {"bad template", [](auto& m) { m->Config->TargetURL->UrlFormat = "{{.Missing}}"; },
       "failed to parse sentry URL: "},
      {"no method", [](auto& m) { m->Config->Method.clear(); }, "HTTP method is missing"},
      {"no timeout", [](auto& m) { m->Config->TimeoutMs = 0; }, "timeout is missing or invalid"},
  };
  for (const auto& c : cases) {
    auto s = NewSentry(c.args());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  for (const auto& c : configCases) {
    test::LogCapture log;
    auto s = NewSentry(with(c.edit)());
    ASSERT_FALSE(s.ok()) << c.name;
    // Compared as a prefix, because the URL case goes on with the template error's own text.
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << c.name << ": " << s.error().message();
    // A configuration error must be logged once as well as returned.
    EXPECT_EQ(log.LinesContaining("Failed to parse and validate initial Sentry config: " + c.want).size(), 1u)
        << c.name;
  }
}

// The first configuration has to be complete, but later ones may be partial. Applies a partial
// update, a null one and one with a broken URL template, then checks what is still active.
TEST(SentryConfigTest, LaterUpdatesAreLenientAndShownAsActive) {
  common::CloudHttpClient client;
  ConfigUpdateMessage m;
  m.Common.emplace();
  m.Config.emplace();
  // 77 must give way to the AgentId in SentryArgs: the active configuration below shows
  // "agentId":"9".
  m.Config->SetDefault("77");
  m.Config->TimeoutMs = 2500;
  auto s = NewSentry(SentryArgs{
      .Initial = m, .AgentId = "9", .HttpClient = &client, .ParentCtx = base::Context::Background()});
  ASSERT_TRUE(s.ok()) << s.error().message();

  ConfigUpdateMessage partial;
  partial.Config.emplace();
  partial.Config->TimeoutMs = 0;  // keeps 2500
  partial.Config->Method = "PUT";
  (*s)->UpdateConfig(&partial);
  (*s)->UpdateConfig(nullptr);
  ConfigUpdateMessage badUrl;
  badUrl.Config.emplace();
  // "/x" must not show up below: an update whose template fails leaves the earlier target in
  // place.
  badUrl.Config->TargetURL = common::TargetURLConfig::Default("/x", "{{.Nope}}", "1");
  (*s)->UpdateConfig(&badUrl);

  auto json = base::EncodeJson((*s)->GetActiveConfig());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"enabled":true,"targetUrl":{"scheme":"http","host":"localhost","port":8778,)"
                   R"("basePath":"/control","agentId":"9","urlFormat":")" +
                       std::string(common::kSentryUrlFormat) + R"("},"method":"PUT","timeoutMs":2500})");
  // Four updates: the initial one, the partial one, the null one and the bad URL. The null update
  // counts as a success, which gives 3 ok and 1 failed.
  EXPECT_EQ((*s)->counters().updateConfig.load(), 4u);
  EXPECT_EQ((*s)->counters().updateConfigOk.load(), 3u);
  EXPECT_EQ((*s)->counters().updateConfigFailed.load(), 1u);
  auto vec = (*s)->GetCountersDbVec();
  EXPECT_EQ(vec->Name(), "sentry");
  // Compares names and order, so adding, renaming or moving a counter needs a change here too.
  EXPECT_EQ(vec->Vec()[0]->Names(),
            (std::vector<std::string>{"updateConfig", "updateConfigFailed", "updateConfigOk", "sendQueued",
                                      "sendDroppedQueue", "sendDroppedNoJwt", "sendRequests", "sendAttempts",
                                      "sendSuccesses", "sendFailures"}));
}

}  // namespace
}  // namespace inventory_agent::sentry
