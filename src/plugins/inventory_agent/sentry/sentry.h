// Sentry: the agent's event reporter, its channel for errors and crashes to
// the backend's event endpoint.
//
// Errors reported through ReportError (the process-wide ReportErrorHook) are
// built into events at once and queued (256 at most; more are dropped and
// counted); the reporter's worker posts them one by one, one attempt each.
// A crash reported through ReportPanic (ReportCrashHook) is posted on the
// crashing thread with up to three attempts 200 ms apart. Every post carries
// the JWT of the common section; without one the event is dropped.
//
//   auto s = NewSentry(SentryArgs{.Initial = msg, .ThreadCtx = &tctx, .AgentId = "42", .HttpClient =
//   &client}); InstallReportHooks(*s);   // core::ReportError / core::ReportCrash now reach it
//   (*s)->Start();  ...  (*s)->Close();
//
// Thread contract: ReportError, EnqueueEvent, ReportPanic and SendPanicEvent
// may be called from any thread and never wait on the queue. UpdateConfig,
// GetActiveConfig, Start and Close run on the main loop. The settings a send
// reads are copied under a small lock; counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "core/build_info.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/thread.h"
#include "plugins/inventory_agent/common/backend_module.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/target_url.h"
#include "plugins/inventory_agent/sentry/event.h"

namespace core {
class CThreadCtx;
}

namespace inventory_agent::sentry {

// The `sentry` section of the agent configuration.
struct SentryConfig {
  bool Enabled = true;
  std::optional<common::TargetURLConfig> TargetURL{};
  std::string Method{};
  int64_t TimeoutMs = 0;

  // Enabled, the event endpoint on http://localhost:8778/control, "POST", 10 s.
  void SetDefault(const std::string& agentId);

  friend auto JsonFields(base::JsonTag<SentryConfig>) {
    return base::Fields(base::Field("enabled", &SentryConfig::Enabled),
                        base::Field("targetUrl", &SentryConfig::TargetURL, base::kOmitEmpty),
                        base::Field("method", &SentryConfig::Method),
                        base::Field("timeoutMs", &SentryConfig::TimeoutMs, base::kOmitEmpty));
  }
};

struct ConfigUpdateMessage {
  std::optional<common::CommonConfig> Common{};
  std::optional<SentryConfig> Config{};
};

struct SentryArgs {
  std::optional<ConfigUpdateMessage> Initial{};
  core::CThreadCtx* ThreadCtx = nullptr;
  std::string AgentId{};
  common::HttpClient* HttpClient = nullptr;
  core::BuildInfo Build{};  // release, git sha and the "build.*" tags of events
  // Seams for tests: the worker's parent context (default: the thread
  // context's) and the clock of the waits and of the uptime (default: the
  // real one).
  std::optional<base::Context> ParentCtx{};
  const base::TimeSource* Time = nullptr;
};

inline constexpr size_t kEventQueueCapacity = 256;
inline constexpr int kPanicSendAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryWait{200};
inline constexpr size_t kMaxErrorBodyRead = 65536;
inline constexpr int kErrorBodyLogLimit = 2048;

class Sentry {
 public:
  ~Sentry();
  Sentry(const Sentry&) = delete;
  Sentry& operator=(const Sentry&) = delete;

  void Start();
  // Marks the reporter not alive and stops its worker (events still queued
  // are dropped); later calls do nothing.
  void Close();
  // Lenient: absent parts keep the current settings.
  void UpdateConfig(const ConfigUpdateMessage* msg);
  base::Error onConfigChange(const ConfigUpdateMessage* msg, bool strict);
  SentryConfig GetActiveConfig() const;
  std::shared_ptr<core::CCounterDbVec> GetCountersDbVec() const { return vec_; }

  // Builds an "error" event from `err` (with the current stack when asked)
  // and queues it; false when it was not queued.
  bool ReportError(const base::Error& err, bool withStack, std::string_view component);
  // Builds a "panic" event and posts it on this thread (up to three attempts).
  base::Error ReportPanic(std::string_view value, std::string_view stack);
  bool EnqueueEvent(std::unique_ptr<Event> event);
  base::Error SendPanicEvent(std::unique_ptr<Event> event);

  // An event of `type` stamped now, with the process, host and build figures.
  Event buildEvent(std::string_view type, std::string_view message, const base::Error& err,
                   std::string_view stack) const;

  // Database "sentry", in this order.
  struct Counters : common::CounterList {
    using C = common::Counter;
    C updateConfig{this, "updateConfig", "Sentry: Number of times configuration was updated"};
    C updateConfigFailed{
        this, "updateConfigFailed", "Sentry: Number of times configuration update failed", {.warning = true}};
    C updateConfigOk{this, "updateConfigOk", "Sentry: Number of times configuration update succeeded"};
    C sendQueued{this, "sendQueued", "Sentry: Number of events queued for sending"};
    C sendDroppedQueue{
        this, "sendDroppedQueue", "Sentry: Number of events dropped due to full queue", {.warning = true}};
    C sendDroppedNoJwt{
        this, "sendDroppedNoJwt", "Sentry: Number of events dropped due to missing JWT", {.warning = true}};
    C sendRequests{this, "sendRequests", "Sentry: Number of send requests initiated"};
    C sendAttempts{this, "sendAttempts", "Sentry: Number of send attempts (including retries)"};
    C sendSuccesses{this, "sendSuccesses", "Sentry: Number of successful event sends"};
    C sendFailures{this, "sendFailures", "Sentry: Number of failed event sends", {.warning = true}};
  };
  const Counters& counters() const { return cnt_; }
  bool Alive() const { return alive_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::shared_ptr<Sentry>> NewSentry(std::optional<SentryArgs> args);
  explicit Sentry(SentryArgs args);

  // What one send needs, copied out of the lock.
  struct Settings {
    std::string url, method;
    base::Duration timeout{0};
    std::map<std::string, std::string> headers;
  };
  // The settings and the JWT, copied out of the lock.
  std::pair<Settings, std::string> settings() const;
  base::Error applyConfig(const ConfigUpdateMessage& msg, bool strict);
  base::Error sendWithRetries(const base::Context& ctx, Event& event, int attempts);
  base::Error sendOnce(const base::Context& ctx, Event& event);
  void workerLoop(const base::Context& ctx);

  SentryArgs args_;
  common::HttpClient& client_;
  const base::TimeSource& time_;
  core::Logger* log_;
  const base::TimeSource::MonoTime startTime_;
  const std::string environment_;  // ORVANTA_ENVIRONMENT as read at process start
  Counters cnt_;
  std::shared_ptr<core::CCounterDbVec> vec_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> enabled_{true};

  mutable base::Mutex mu_;
  common::CommonSettings common_ IA_GUARDED_BY(mu_);
  Settings settings_ IA_GUARDED_BY(mu_);
  std::optional<common::TargetURLConfig> configuredTargetURL_ IA_GUARDED_BY(mu_);

  base::Chan<Event> eventsCh_{kEventQueueCapacity};
  bool started_ = false;
  base::CancelFunc cancel_;
  core::Thread worker_;
};

// Errors: "sentry create args are nil", "sentry http client is missing", and
// the strict configuration errors. On success the reporter is alive.
base::Result<std::shared_ptr<Sentry>> NewSentry(std::optional<SentryArgs> args);

// Points ReportErrorHook and ReportCrashHook at `sentry`. The hooks hold it
// weakly: once the reporter is gone they refuse reports instead of reaching
// freed memory.
void InstallReportHooks(const std::shared_ptr<Sentry>& sentry);

// Values of the "runtime.name" and "runtime.version" tags.
std::string_view RuntimeName();
std::string_view RuntimeVersion();

}  // namespace inventory_agent::sentry
