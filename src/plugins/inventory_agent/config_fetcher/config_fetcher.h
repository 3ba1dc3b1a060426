// ConfigFetcher: keeps the agent's configuration in step with the backend.
//
// On its own worker thread it polls the configuration endpoint at wall-clock
// multiples of its poll interval, authenticating with the JWT handed out by the
// backend or, when there is none and once every 24 h, with the agent id and
// token (HTTP Basic). A poll makes up to three attempts, 1 s and 2 s apart; a
// 401 on the JWT drops it, so later attempts use the agent credentials. Every
// document received with status 200 goes to the main loop (ConfigUpdateAsyncMsg),
// where the results callback runs; the plugin answers with UpdateVersions.
//
//   auto f = NewConfigFetcher({.Initial = msg, .ThreadCtx = &tctx, .AgentId = "42",
//                              .AgentToken = token, .HttpClient = &client, .Cb = cb});
//   (*f)->Start();  ...  (*f)->Close();
//
// Thread contract: UpdateConfig, UpdateVersions, GetActiveConfig and
// GetCountersDbVec run on the main loop and never block; the worker owns every
// other field after Start. Counters are atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "core/async_handler.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/thread.h"
#include "plugins/inventory_agent/common/backend_module.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/target_url.h"

namespace core {
class CThreadCtx;
}

namespace inventory_agent::config_fetcher {

struct ConfigFetcherConfig {
  std::optional<common::TargetURLConfig> TargetURL;  // absent in an update: the URL stays
  std::string Method;
  std::string PollInterval;

  void SetDefault(const std::string& agentId);
  friend auto JsonFields(base::JsonTag<ConfigFetcherConfig>) {
    return base::Fields(base::Field("targetUrl", &ConfigFetcherConfig::TargetURL, base::kOmitEmpty),
                        base::Field("method", &ConfigFetcherConfig::Method),
                        base::Field("pollInterval", &ConfigFetcherConfig::PollInterval));
  }
};

struct ConfigUpdateMessage {
  std::optional<common::CommonConfig> Common;
  std::optional<ConfigFetcherConfig> Config;
};

struct VersionUpdateMessage {
  std::string ConfigVersion;
  std::string TasksVersion;
};

using ConfigFetcherResultsCb = std::function<base::Error(const std::string& raw)>;

struct ConfigFetcherArgs {
  std::optional<ConfigUpdateMessage> Initial;
  core::CThreadCtx* ThreadCtx = nullptr;
  std::string AgentId;
  std::string AgentToken;
  common::HttpClient* HttpClient = nullptr;
  ConfigFetcherResultsCb Cb;
  // Seams for tests; taken from ThreadCtx (or the real clock) when empty.
  const base::TimeSource* Time = nullptr;
  std::optional<base::Context> ParentCtx;
  std::function<bool(std::unique_ptr<core::AsyncHandler>)> SendToMain;
};

inline constexpr int kFetchAttempts = 3;
inline constexpr std::chrono::hours kAgentTokenRefresh{24};

class ConfigFetcher {
 public:
  ~ConfigFetcher();
  ConfigFetcher(const ConfigFetcher&) = delete;
  ConfigFetcher& operator=(const ConfigFetcher&) = delete;

  void Start();
  void Close();
  void UpdateConfig(const ConfigUpdateMessage* msg);
  void UpdateVersions(const std::string& configVersion, const std::string& tasksVersion);
  ConfigFetcherConfig GetActiveConfig() const;
  std::shared_ptr<core::CCounterDbVec> GetCountersDbVec() const { return vec_; }

  // One poll, as the worker runs it at each aligned instant (tests call it directly).
  void fetchConfig();

  // Database "configFetcher", in this order.
  struct Counters : common::CounterList {
    using C = common::Counter;
    C updateConfig{this, "updateConfig", "Config: Number of times configuration was updated"};
    C updateConfigFailed{
        this, "updateConfigFailed", "Config: Number of times configuration update failed", {.warning = true}};
    C updateConfigOk{this, "updateConfigOk", "Config: Number of times configuration update succeeded"};
    C fetchRequests{this, "fetchRequests", "Number of fetch requests initiated"};
    C fetchSuccesses{this, "fetchSuccesses", "Number of successful fetches (HTTP 200)"};
    C fetchFailures{this, "fetchFailures", "Number of fetch failures after all retries", {.warning = true}};
    C fetchAttempts{this, "fetchAttempts", "Number of fetch attempts (including retries)"};
    C fetchAttemptsUsingJwt{this, "fetchAttemptsUsingJwt", "Number of fetch attempts using JWT token"};
    C fetchAttemptsUsingAgentToken{this, "fetchAttemptsUsingAgentToken",
                                   "Number of fetch attempts using AgentToken"};
    C fetchAttemptsFailures{this,
                            "fetchAttemptsFailures",
                            "Number of failed fetches (non-200 HTTP responses or errors)",
                            {.warning = true}};
    C fetchNoChange{this, "fetchNoChange", "Number of fetches where config did not change"};
    C fetchCfgChanges{this, "fetchCfgChanges", "Number of fetches where config changed"};
    C fetchJwtInvalidated{this, "fetchJwtInvalidated",
                          "Number of times JWT was invalidated due to 401 response"};
    C versionUpdates{this, "versionUpdates", "Number of version update messages received"};
    C versionConfigChanged{this, "versionConfigChanged",
                           "Number of version updates where configVersion actually changed"};
    C versionTasksChanged{this, "versionTasksChanged",
                          "Number of version updates where tasksVersion actually changed"};
  };
  const Counters& counters() const { return cnt_; }

 private:
  friend base::Result<std::unique_ptr<ConfigFetcher>> NewConfigFetcher(ConfigFetcherArgs args);
  explicit ConfigFetcher(ConfigFetcherArgs args);

  base::Error onConfigChange(const ConfigUpdateMessage* msg, bool strict);
  base::Error applyConfig(const ConfigUpdateMessage* msg, bool strict);
  void onVersionChange(const VersionUpdateMessage& msg);
  bool shouldUseAgentTokenBySchedule();
  base::Error fetchAttempt(int n, bool agentBySchedule);
  std::pair<int, std::optional<std::string>> tryFetchConfig(bool useJwt);
  void sendToMain(std::string bytes);
  void loop();
  void wake();
  void drainInbound();

  ConfigFetcherArgs args_;
  const base::TimeSource& time_;
  core::Logger* log_;
  Counters cnt_;
  std::shared_ptr<core::CCounterDbVec> vec_;

  // Worker state (the main loop writes it only before Start).
  common::CommonSettings common_;  // the JWT is cleared on a 401
  base::Duration interval_{0};
  std::string url_, method_;
  // Digest of the last document fetched: enough to tell a change, without
  // keeping a copy of a document that can run to megabytes.
  std::optional<std::array<unsigned char, 32>> lastFetchedDigest_;
  base::TimeSource::WallTime nextAgentTokenFetchAt_;
  std::string configVersion_ = "Boot", tasksVersion_ = "Boot";

  mutable base::Mutex configuredMu_;  // the main loop reads these while the worker updates them
  ConfigFetcherConfig configured_ IA_GUARDED_BY(configuredMu_);

  base::Chan<ConfigUpdateMessage> inboundConfigUpdateChan_{1};
  base::Chan<VersionUpdateMessage> inboundVersionChan_{1};
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Mutex wakeMu_;
  base::CancelFunc wakeCurrent_ IA_GUARDED_BY(wakeMu_);  // ends the worker's current wait
  bool wakePending_ IA_GUARDED_BY(wakeMu_) = false;
  core::Thread worker_;
};

base::Result<std::unique_ptr<ConfigFetcher>> NewConfigFetcher(ConfigFetcherArgs args);

}  // namespace inventory_agent::config_fetcher
