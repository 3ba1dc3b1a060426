// StatsPusher: sends the agent's own counters to the backend's stats endpoint.
//
// An accurate timer on the main loop fires at every UTC wall-clock multiple of
// the push interval (default 5 min: :00, :05, :10 ...), read from the timer
// context's virtual clock. Each tick reads the agent's counter vector, turns
// every non-zero counter (and every DumpZero one) not marked SkipObs into
// {"name": "<vector>_<db>_<counter>" in snake case, "value": ...}, and posts
// that list from a side job with the JWT of the common section: three attempts,
// 1 s and 2 s apart. A 401 is counted as an invalid JWT; any other 4xx except
// 429 is reported once per push through ReportErrorHook ("stats-pusher").
//
//   auto p = NewStatsPusher({.Initial = msg, .ThreadCtx = &tctx, .AgentId = "42",
//                            .HttpClient = &client, .GetCounters = agentCounters});
//   (*p)->Start();  ...  (*p)->UpdateConfig(&msg);  ...  (*p)->Close();
//
// Thread contract: everything runs on the main loop, except the pushes, which
// run on side-job workers with a snapshot of payload, URL, method and JWT and
// touch only the (atomic) counters they share with the pusher. Close stops the
// timer and cancels the pushes in flight; none of their outcomes reaches the
// pusher after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_source.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/sidejob_context.h"
#include "core/timer_ctx.h"
#include "plugins/inventory_agent/common/backend_module.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/target_url.h"

namespace core {
class CThreadCtx;
}

namespace inventory_agent::stats_pusher {

// The `statsPusher` section of the agent configuration. The endpoint's
// httpHeaders are not sent.
struct StatsPusherConfig {
  std::optional<common::TargetURLConfig> TargetURL;  // absent in an update: the URL stays
  std::string Method;
  std::string PushInterval;

  // The stats endpoint on http://localhost:8778/control, "POST", "5m".
  void SetDefault(const std::string& agentId);
  friend auto JsonFields(base::JsonTag<StatsPusherConfig>) {
    return base::Fields(base::Field("targetUrl", &StatsPusherConfig::TargetURL, base::kOmitEmpty),
                        base::Field("method", &StatsPusherConfig::Method),
                        base::Field("sendInterval", &StatsPusherConfig::PushInterval));
  }
};

struct ConfigUpdateMessage {
  std::optional<common::CommonConfig> Common{};
  std::optional<StatsPusherConfig> Config{};
};

// One element of the pushed list; Value is a JSON number or string.
struct Metric {
  std::string Name;
  nlohmann::ordered_json Value;
  friend auto JsonFields(base::JsonTag<Metric>) {
    return base::Fields(base::Field("name", &Metric::Name), base::Field("value", &Metric::Value));
  }
};

using GetCountersFn = std::function<std::shared_ptr<core::CCounterDbVec>()>;
using AddJobFn = std::function<base::Result<core::JobHandle>(std::unique_ptr<core::SideJob>)>;

struct StatsPusherArgs {
  std::optional<ConfigUpdateMessage> Initial{};
  core::CThreadCtx* ThreadCtx = nullptr;
  std::string AgentId{};
  common::HttpClient* HttpClient = nullptr;
  GetCountersFn GetCounters{};  // the agent's counter vector
  // Seams for tests; taken from ThreadCtx (or the real clock) when empty:
  // the timer context whose virtual clock the pushes align to, the clock of
  // the retry waits and of the X-Timestamp header, and the side-job executor.
  core::TimerCtx* TimerCtx = nullptr;
  const base::TimeSource* Time = nullptr;
  AddJobFn AddJob{};
};

inline constexpr int kPushAttempts = 3;
inline constexpr std::chrono::seconds kRetryInterval{1};
inline constexpr int kResponseLogLimit = 2048;
inline constexpr std::string_view kReportComponent = "stats-pusher";
// The pushed text of an atomic holder that holds nothing.
inline constexpr const char* kNilText = "<nil>";

// The snake form of a counter name part: 'fetchAttemptsUsingJwt' ->
// 'fetch_attempts_using_jwt', 'HTTPClient' -> 'http_client', 'cpu5min' ->
// 'cpu_5_min'. ASCII rules; other bytes are copied.
std::string ToSnakeCase(std::string_view name);

// The pushed list of `vec` as JSON text ("[]" when nothing is to be sent).
// Runs every database's pre-update hook first. Fails on an absent vector and
// on a float counter holding NaN or an infinity.
base::Result<std::string> genMetricsJSONPayload(core::CCounterDbVec* vec);

// Ticks of 10 ms from the virtual instant `unixMilli` to the next multiple of
// `interval`; a full interval when `unixMilli` is on one.
uint32_t TicksToNextBoundary(int64_t unixMilli, base::Duration interval);

class StatsPusher final : public core::CHTimerOnEventAndTw {
 public:
  ~StatsPusher();
  StatsPusher(const StatsPusher&) = delete;
  StatsPusher& operator=(const StatsPusher&) = delete;

  // Arms the timer for the next aligned instant.
  void Start();
  // Stops the timer and cancels the pushes in flight, whose completions are
  // then dropped; later calls do nothing.
  void Close();
  // Lenient: absent parts keep the current settings; errors are counted.
  void UpdateConfig(const ConfigUpdateMessage* msg);
  base::Error onConfigChange(const ConfigUpdateMessage* msg, bool strict);
  StatsPusherConfig GetActiveConfig() const;
  std::shared_ptr<core::CCounterDbVec> GetCountersDbVec() const { return vec_; }

  // The timer's callback pair: each event collects, sends and re-arms.
  core::TimerCtx& GetTw() override { return tw_; }
  void OnEvent(void* arg) override;

  // One tick's work: build the payload and submit the push.
  void collectAndSendStats();

  // Database "statsPusher", in this order.
  struct Counters : common::CounterList {
    using C = common::Counter;
    C updateConfig{this, "updateConfig", "Stats: Number of times configuration was updated"};
    C updateConfigFailed{
        this, "updateConfigFailed", "Stats: Number of times configuration update failed", {.warning = true}};
    C updateConfigOk{this, "updateConfigOk", "Stats: Number of times configuration update succeeded"};
    C pushRequests{this, "pushRequests", "Number of push requests initiated"};
    C pushAttempts{this, "pushAttempts", "Number of push attempts (including retries)"};
    C pushSuccesses{this, "pushSuccesses", "Number of successful pushes (HTTP 200)"};
    C pushFail{this, "pushFail", "Number of failed pushes (non-200 HTTP responses or errors)"};
    C pushFailEmptyJwt{
        this, "pushFailEmptyJwt", "Number of failed pushes due to empty JWT token", {.warning = true}};
    C pushAttemptFailInvalidJwt{this,
                                "pushAttemptFailInvalidJwt",
                                "Number of push attempts that failed due to invalid JWT (401 Unauthorized)",
                                {.warning = true}};
  };
  const Counters& counters() const { return *cnt_; }
  base::Duration Interval() const { return interval_; }
  bool Alive() const { return alive_; }
  bool TimerArmed() const { return timer_.IsRunning(); }

 private:
  friend base::Result<std::unique_ptr<StatsPusher>> NewStatsPusher(StatsPusherArgs args);
  StatsPusher(StatsPusherArgs args, core::TimerCtx& tw, core::Logger& log);

  base::Error applyConfig(const ConfigUpdateMessage* msg, bool strict);
  void startTimer();
  void execute(std::string payload);

  StatsPusherArgs args_;
  core::TimerCtx& tw_;
  const base::TimeSource& time_;
  core::Logger& log_;
  // Shared with the pushes in flight, which may outlive the pusher.
  std::shared_ptr<Counters> cnt_ = std::make_shared<Counters>();
  std::shared_ptr<core::CCounterDbVec> vec_;

  common::CommonSettings common_;
  base::Duration interval_{0};
  std::string url_;
  std::string method_;
  bool alive_ = false;
  std::optional<common::TargetURLConfig> configuredTargetURL_;
  std::string configuredPushInterval_;
  core::CHTimerAcc timer_;
  std::unique_ptr<core::JobScope> jobs_;  // when the pushes run on the thread's pool
};

// Errors: "stats pusher thread context is missing" (without ThreadCtx when
// the timer context or the side-job executor must come from it), "stats
// pusher http client is missing", and the strict configuration errors. The
// pusher is alive, its timer not armed yet.
base::Result<std::unique_ptr<StatsPusher>> NewStatsPusher(StatsPusherArgs args);

}  // namespace inventory_agent::stats_pusher
