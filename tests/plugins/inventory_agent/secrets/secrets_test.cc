// Every agent module against backend-sim, on one thread context, with verbose
// logging and the backend trace on: after real backend traffic of each module
// (a configuration poll whose JWT is refused and one that hands out a fresh
// JWT, counter pushes refused and accepted, an event), no secret the agent
// used may be found in clear text in the log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/logger.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"
#include "plugins/inventory_agent/resource_manager/resource_manager.h"
#include "plugins/inventory_agent/sentry/sentry.h"
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_file.h"

namespace inventory_agent {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr const char* kAgentId = "4242";
constexpr const char* kAgentToken = "agent-token-s3cr3t-91c2f0";
constexpr const char* kStaleJwt = "eyJzdGFsZSI6dHJ1ZX0.c3RhbGUtand0LWJvZHk.stale-signature-7d1e";

// Every line of every logger goes to this file; the test reads it back.
const std::string kLogPath = testsupport::LogToTempFile("secrets_test");

// Real time, but retry waits pass at once.
class NoWaitTime final : public base::TimeSource {
 public:
  WallTime Now() const override { return base::RealTimeSource().Now(); }
  MonoTime Monotonic() const override { return base::RealTimeSource().Monotonic(); }
  base::Error SleepUntil(const base::Context& ctx, MonoTime) const override { return ctx.Err(); }
  std::pair<base::Context, base::CancelFunc> WithDeadline(const base::Context& parent,
                                                          MonoTime t) const override {
    return base::RealTimeSource().WithDeadline(parent, t);
  }
};

TEST(SecretsTest, NoSecretReachesTheLog) {
  test::LogCapture capture;  // to see when the side jobs' completions were logged
  testing::BackendSimProcess sim;
  testing::BackendSimOptions opts;
  opts.identityFile = testing::WriteIdentityFile(kAgentId, kAgentToken);
  ASSERT_TRUE(sim.Start(opts).ok());
  common::CloudHttpClient client;
  ASSERT_TRUE(client.Init("tcp").ok());
  const std::string jwt = sim.Jwt();
  auto records = [&](const char* endpoint) {
    return sim.Control("GET", std::string("/sim/records?endpoint=") + endpoint)->size();
  };

  common::SetBackendTraceEnabled(true);
  NoWaitTime time;
  auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 4});
  const common::CommonConfig staleCommon{true, kStaleJwt};
  auto endpoint = [&](common::TargetURLConfig& t) {
    t.Host = "127.0.0.1";
    t.Port = static_cast<uint32_t>(sim.port());
  };

  // The agent's counter vector, as the plugin gathers it.
  auto agentCounters = core::NewCCounterDbVec("inventory-agent");

  sentry::ConfigUpdateMessage sentryMsg{staleCommon, sentry::SentryConfig{}};
  sentryMsg.Config->SetDefault(kAgentId);
  endpoint(*sentryMsg.Config->TargetURL);
  auto reporter = sentry::NewSentry(sentry::SentryArgs{.Initial = sentryMsg,
                                                       .ThreadCtx = tctx.get(),
                                                       .AgentId = kAgentId,
                                                       .HttpClient = &client,
                                                       .Time = &time});
  ASSERT_TRUE(reporter.ok()) << reporter.error().message();
  sentry::InstallReportHooks(*reporter);

  stats_pusher::ConfigUpdateMessage pusherMsg{staleCommon, stats_pusher::StatsPusherConfig{}};
  pusherMsg.Config->SetDefault(kAgentId);
  endpoint(*pusherMsg.Config->TargetURL);
  stats_pusher::StatsPusherArgs pusherArgs;
  pusherArgs.Initial = pusherMsg;
  pusherArgs.ThreadCtx = tctx.get();
  pusherArgs.AgentId = kAgentId;
  pusherArgs.HttpClient = &client;
  pusherArgs.GetCounters = [agentCounters] { return agentCounters; };
  pusherArgs.Time = &time;
  auto pusher = stats_pusher::NewStatsPusher(std::move(pusherArgs));
  ASSERT_TRUE(pusher.ok()) << pusher.error().message();

  auto monitor = resource_manager::NewResourceManager(
      {.Initial = resource_manager::ConfigUpdateMessage{.Common = staleCommon}, .ThreadCtx = tctx.get()});
  ASSERT_TRUE(monitor.ok()) << monitor.error().message();

  // The handed-out JWT goes to the other modules, as the plugin does; then
  // the pusher pushes with it (a 400 first, which it reports as an event).
  config_fetcher::ConfigFetcherResultsCb onDocument = [&](const std::string& raw) {
    auto doc = nlohmann::json::parse(raw);
    common::CommonConfig fresh{true, doc["agentConfig"]["common"]["jwtToken"].get<std::string>()};
    sentry::ConfigUpdateMessage s{fresh, sentryMsg.Config};
    (*reporter)->UpdateConfig(&s);
    stats_pusher::ConfigUpdateMessage p{fresh, pusherMsg.Config};
    (*pusher)->UpdateConfig(&p);
    (*pusher)->collectAndSendStats();
    return base::Error();
  };
  config_fetcher::ConfigFetcherConfig fetcherCfg;
  fetcherCfg.SetDefault(kAgentId);
  endpoint(*fetcherCfg.TargetURL);
  config_fetcher::ConfigFetcherArgs fetcherArgs;
  fetcherArgs.Initial = config_fetcher::ConfigUpdateMessage{staleCommon, fetcherCfg};
  fetcherArgs.ThreadCtx = tctx.get();
  fetcherArgs.AgentId = kAgentId;
  fetcherArgs.AgentToken = kAgentToken;
  fetcherArgs.HttpClient = &client;
  fetcherArgs.Cb = onDocument;
  fetcherArgs.Time = &time;
  auto fetcher = config_fetcher::NewConfigFetcher(std::move(fetcherArgs));
  ASSERT_TRUE(fetcher.ok()) << fetcher.error().message();

  for (const auto& vec : {(*fetcher)->GetCountersDbVec(), (*pusher)->GetCountersDbVec(),
                          (*reporter)->GetCountersDbVec(), (*monitor)->GetCountersDbVec()}) {
    agentCounters->AddVec(*vec);
  }
  (*reporter)->Start();
  (*monitor)->Start();

  // A push with the stale JWT: three attempts refused with 401.
  (*pusher)->collectAndSendStats();
  ASSERT_TRUE(Eventually([&] { return records("stats") == 3; }, 20ms));
  // A poll whose JWT is refused, then one with the agent credentials that
  // hands out the fresh JWT (the poll the fetcher's worker makes, run here).
  (*fetcher)->fetchConfig();
  ASSERT_EQ(records("config"), 2u);
  ASSERT_TRUE(sim.Control("POST", "/sim/faults", R"({"endpoint":"stats","statuses":[400]})").ok());

  std::thread watcher([&] {
    Eventually([&] { return records("stats") >= 5 && records("sentry") >= 1; }, 20ms);
    core::ReportError(base::Errorf("tasks: device 10.0.0.9 timed out"), false, "tasks");
    Eventually([&] { return records("sentry") >= 2; }, 20ms);
    // The loop has logged both push completions.
    Eventually([&] {
      return !capture.LinesContaining("Stats push side job completed successfully").empty() &&
             !capture.LinesContaining("Stats push side job failed").empty();
    });
    tctx->GetAsyncHandlerMgr().SendToMain([](core::CThreadCtx& t) {
      t.Shutdown(base::Duration::zero());
      return base::Error();
    });
  });
  tctx->MainLoop();
  watcher.join();
  (*fetcher)->Close();
  (*pusher)->Close();
  (*monitor)->Close();
  (*reporter)->Close();
  core::SetReportErrorHook({});
  core::SetReportCrashHook({});
  tctx->Delete();
  common::SetBackendTraceEnabled(false);

  EXPECT_EQ((*pusher)->counters().pushAttemptFailInvalidJwt, 3u);
  EXPECT_EQ((*pusher)->counters().pushSuccesses, 1u);
  EXPECT_EQ(records("sentry"), 2u);

  const std::string log = testsupport::ReadLogFile(kLogPath);
  // The log holds the traffic, so the scan below is not vacuous.
  for (const char* expected :
       {"[CONFIG-FETCHER-REQUEST] Outgoing HTTP Request", "[CONFIG-FETCHER-RESPONSE] Incoming HTTP Response",
        "[STATS-PUSHER] Outgoing HTTP Request", "[SENTRY] Outgoing HTTP Request",
        "Stats push received 401 Unauthorized with the provided JWT",
        "Received 401 Unauthorized. Invalidating JWT.", "Stats push side job completed successfully",
        "Stats push side job failed"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << "missing from the log: " << expected;
  }
  const std::string basic = common::BasicAuthorization(kAgentId, kAgentToken).substr(6);
  const std::vector<std::string> secrets = {
      kAgentToken, jwt, jwt.substr(jwt.rfind('.') + 1), kStaleJwt, "stale-signature-7d1e", basic,
  };
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in clear in " << kLogPath << ": " << secret;
  }
}

}  // namespace
}  // namespace inventory_agent
