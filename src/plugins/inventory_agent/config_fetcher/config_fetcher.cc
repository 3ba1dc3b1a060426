#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"

#include "base/http_text.h"
#include "base/json.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::config_fetcher {
namespace {

using common::HttpRequest;

// Hands one fetched document to the main loop.
class ConfigUpdateAsyncMsg final : public core::AsyncHandler {
 public:
  ConfigUpdateAsyncMsg(ConfigFetcherResultsCb cb, std::string bytes) : cb_(std::move(cb)), bytes_(std::move(bytes)) {}
  base::Error Handle(core::CThreadCtx&) override { return cb_ ? cb_(bytes_) : base::Error(); }
  std::string TypeName() const override { return "ConfigUpdateAsyncMsg"; }

 private:
  ConfigFetcherResultsCb cb_;
  std::string bytes_;
};

// The poll's body {"configVersion": ..., "tasksVersion": ...}. A version that
// is not UTF-8 cannot be sent as JSON text and fails.
base::Result<std::string> encodeRequestBody(const std::string& configVersion, const std::string& tasksVersion) {
  nlohmann::ordered_json body = {{"configVersion", configVersion}, {"tasksVersion", tasksVersion}};
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("json: {}", e.what());
  }
}

}  // namespace

void ConfigFetcherConfig::SetDefault(const std::string& agentId) {
  TargetURL = common::TargetURLConfig::Default("/control", common::kConfigUrlFormat, agentId);
  Method = "POST";
  PollInterval = "1m";
}

base::TimeSource::WallTime NextAlignedInstant(base::TimeSource::WallTime now, base::Duration interval) {
  auto since = std::chrono::duration_cast<base::Duration>(now.time_since_epoch());
  auto aligned = since - since % interval + interval;
  return base::TimeSource::WallTime(std::chrono::duration_cast<base::TimeSource::WallTime::duration>(aligned));
}

base::Error CheckAlignedInterval(base::Duration d, const char* what, const std::string& text) {
  (void)text;
  if (d < kMinPollInterval || std::chrono::hours(1) % d != base::Duration(0)) {
    return base::Errorf("configured {} ({}) is less than min allowed or can't be aligned ({})", what,
                        base::FormatDuration(d), base::FormatDuration(kMinPollInterval));
  }
  return {};
}

ConfigFetcher::ConfigFetcher(ConfigFetcherArgs args)
    : args_(std::move(args)), time_(args_.Time != nullptr ? *args_.Time : base::RealTimeSource()) {}

ConfigFetcher::~ConfigFetcher() { Close(); }

base::Result<std::unique_ptr<ConfigFetcher>> NewConfigFetcher(ConfigFetcherArgs args) {
  bool verbose = args.Initial && args.Initial->Common && args.Initial->Common->Verbose;
  core::Logger& log = common::LoggerCreate("configFetcher", verbose);
  if (args.AgentToken.empty()) {
    base::Error err = base::Errorf("AgentToken is empty");
    log.Errorf("Failed to create ConfigFetcher: {}", err);
    return err;
  }
  if (args.HttpClient == nullptr) return base::Errorf("config-fetcher: http client is missing");
  std::unique_ptr<ConfigFetcher> f(new ConfigFetcher(std::move(args)));
  f->log_ = &log;
  f->verbose_ = verbose;
  f->nextAgentTokenFetchAt_ = f->time_.Now() + kAgentTokenRefresh;
  const ConfigUpdateMessage* initial = f->args_.Initial ? &*f->args_.Initial : nullptr;
  if (auto err = f->onConfigChange(initial, true); !err.ok()) {
    log.Errorf("Failed to parse and validate initial ConfigFetcher config: {}", err);
    return err;
  }
  auto& c = f->cnt_;
  auto rec = [](std::atomic<uint64_t>* p, const char* name, const char* help, bool warn = false) {
    return core::CCounterRec{.Counter = p, .Name = name, .Help = help, .Unit = "num",
                             .Info = warn ? core::ScWarning : core::ScInfo};
  };
  auto db = core::NewCCounterDb("configFetcher", {
      rec(&c.updateConfig, "updateConfig", "Config: Number of times configuration was updated"),
      rec(&c.updateConfigFailed, "updateConfigFailed", "Config: Number of times configuration update failed", true),
      rec(&c.updateConfigOk, "updateConfigOk", "Config: Number of times configuration update succeeded"),
      rec(&c.fetchRequests, "fetchRequests", "Number of fetch requests initiated"),
      rec(&c.fetchSuccesses, "fetchSuccesses", "Number of successful fetches (HTTP 200)"),
      rec(&c.fetchFailures, "fetchFailures", "Number of fetch failures after all retries", true),
      rec(&c.fetchAttempts, "fetchAttempts", "Number of fetch attempts (including retries)"),
      rec(&c.fetchAttemptsUsingJwt, "fetchAttemptsUsingJwt", "Number of fetch attempts using JWT token"),
      rec(&c.fetchAttemptsUsingAgentToken, "fetchAttemptsUsingAgentToken", "Number of fetch attempts using AgentToken"),
      rec(&c.fetchAttemptsFailures, "fetchAttemptsFailures",
          "Number of failed fetches (non-200 HTTP responses or errors)", true),
      rec(&c.fetchNoChange, "fetchNoChange", "Number of fetches where config did not change"),
      rec(&c.fetchCfgChanges, "fetchCfgChanges", "Number of fetches where config changed"),
      rec(&c.fetchJwtInvalidated, "fetchJwtInvalidated", "Number of times JWT was invalidated due to 401 response"),
      rec(&c.versionUpdates, "versionUpdates", "Number of version update messages received"),
      rec(&c.versionConfigChanged, "versionConfigChanged",
          "Number of version updates where configVersion actually changed"),
      rec(&c.versionTasksChanged, "versionTasksChanged", "Number of version updates where tasksVersion actually changed"),
  });
  f->vec_ = core::NewCCounterDbVec("configFetcher");
  f->vec_->Add(db);
  base::Context parent = f->args_.ParentCtx ? *f->args_.ParentCtx
                         : f->args_.ThreadCtx ? f->args_.ThreadCtx->GetCtx()
                                              : base::Context::Background();
  std::tie(f->ctx_, f->cancel_) = base::WithCancel(parent);
  if (!f->args_.SendToMain && f->args_.ThreadCtx != nullptr) {
    core::CThreadCtx* tctx = f->args_.ThreadCtx;
    f->args_.SendToMain = [tctx](std::unique_ptr<core::AsyncHandler> h) {
      return tctx->GetAsyncHandlerMgr().SendToMain(std::move(h));
    };
  }
  return f;
}

base::Error ConfigFetcher::onConfigChange(const ConfigUpdateMessage* msg, bool strict) {
  cnt_.updateConfig++;
  base::Error err = applyConfig(msg, strict);
  (err.ok() ? cnt_.updateConfigOk : cnt_.updateConfigFailed)++;
  return err;
}

base::Error ConfigFetcher::applyConfig(const ConfigUpdateMessage* msg, bool strict) {
  if (msg == nullptr) return strict ? base::Errorf("configuration message is nil") : base::Error();
  if (!msg->Config) return strict ? base::Errorf("ConfigFetcher configuration is missing") : base::Error();
  if (msg->Common) {
    if (msg->Common->Verbose != verbose_) {
      verbose_ = msg->Common->Verbose;
      common::ApplyVerbose(*log_, verbose_);
    }
    if (!msg->Common->JwtToken.empty()) jwtToken_ = msg->Common->JwtToken;
  } else if (strict) {
    return base::Errorf("common configuration is missing");
  }
  const ConfigFetcherConfig& cfg = *msg->Config;
  if (cfg.TargetURL) {
    common::TargetURLConfig target = *cfg.TargetURL;
    {
      std::lock_guard lock(configuredMu_);
      configured_.TargetURL = cfg.TargetURL;
    }
    auto url = target.ParseUrlWithDeviceId(args_.AgentId);
    if (!url.ok()) return base::Wrapf(url.error(), "failed to parse config URL: {}", url.error());
    url_ = *url;
  } else if (strict) {
    return base::Errorf("TargetURL configuration is missing");
  }
  if (!cfg.Method.empty()) {
    method_ = cfg.Method;
    std::lock_guard lock(configuredMu_);
    configured_.Method = cfg.Method;
  } else if (strict) {
    return base::Errorf("HTTP method is missing");
  }
  if (!cfg.PollInterval.empty()) {
    {
      std::lock_guard lock(configuredMu_);
      configured_.PollInterval = cfg.PollInterval;
    }
    auto d = base::ParseDuration(cfg.PollInterval);
    if (!d.ok()) {
      return base::Wrapf(d.error(), "failed to parse poll interval '{}': {}", cfg.PollInterval, d.error());
    }
    if (auto err = CheckAlignedInterval(*d, "fetch config", cfg.PollInterval); !err.ok()) return err;
    interval_ = *d;
  } else if (strict) {
    return base::Errorf("PollInterval is missing");
  }
  return {};
}

void ConfigFetcher::Start() {
  worker_ = core::Thread::Start("configFetcher", [this] { loop(); });
}

void ConfigFetcher::Close() {
  if (!cancel_) return;
  cancel_();
  if (worker_.joinable()) {
    worker_.Join();
    log_->Infof("ConfigFetcher worker stopped gracefully.");
  }
  cancel_ = nullptr;
}

void ConfigFetcher::wake() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  if (wakeCurrent_) wakeCurrent_();
}

void ConfigFetcher::UpdateConfig(const ConfigUpdateMessage* msg) {
  if (msg == nullptr) return;
  if (inboundConfigUpdateChan_.TryPut(*msg)) {
    log_->Debugf("Sending new configuration for config fetcher.");
    wake();
  } else {
    log_->Warnf("ConfigFetcher inbound channel full, dropped config update message.");
  }
}

void ConfigFetcher::UpdateVersions(const std::string& configVersion, const std::string& tasksVersion) {
  if (inboundVersionChan_.TryPut(VersionUpdateMessage{configVersion, tasksVersion})) {
    log_->Debugf("Sending version update to config fetcher.");
    wake();
  } else {
    log_->Warnf("ConfigFetcher version channel full, dropped version update.");
  }
}

ConfigFetcherConfig ConfigFetcher::GetActiveConfig() const {
  std::lock_guard lock(configuredMu_);
  return configured_;
}

void ConfigFetcher::onVersionChange(const VersionUpdateMessage& msg) {
  cnt_.versionUpdates++;
  if (msg.ConfigVersion != configVersion_) {
    configVersion_ = msg.ConfigVersion;
    cnt_.versionConfigChanged++;
  }
  if (msg.TasksVersion != tasksVersion_) {
    tasksVersion_ = msg.TasksVersion;
    cnt_.versionTasksChanged++;
  }
  log_->Debugf("Updated versions: config={} tasks={}", configVersion_, tasksVersion_);
}

// Takes what the main loop sent; returns after handling everything queued.
void ConfigFetcher::drainInbound() {
  while (true) {
    std::optional<VersionUpdateMessage> ver;
    std::optional<ConfigUpdateMessage> cfg;
    int which = base::TrySelect(base::Recv(inboundVersionChan_, ver), base::Recv(inboundConfigUpdateChan_, cfg));
    if (which < 0) return;
    if (ver) onVersionChange(*ver);
    if (cfg) {
      log_->Debugf("Received configuration update message from main.");
      base::Duration before = interval_;
      (void)onConfigChange(&*cfg, false);  // counted in updateConfigFailed
      if (interval_ != before) {
        log_->Infof("ConfigFetcher interval changed from {} to {}, resetting timer.", base::FormatDuration(before),
                    base::FormatDuration(interval_));
      }
    }
  }
}

void ConfigFetcher::loop() {
  log_->Infof("ConfigFetcher worker started.");
  while (true) {
    drainInbound();
    // The instant is recomputed after every message, so an interval change
    // re-arms the timer for its own next boundary.
    auto due = NextAlignedInstant(time_.Now(), interval_);
    auto [waitCtx, endWait] = base::WithCancel(ctx_);
    {
      std::lock_guard lock(wakeMu_);
      if (wakePending_) {
        wakePending_ = false;
        endWait();
        continue;
      }
      wakeCurrent_ = endWait;
    }
    base::Error err = time_.SleepUntil(waitCtx, time_.Monotonic() + (due - time_.Now()));
    {
      std::lock_guard lock(wakeMu_);
      wakeCurrent_ = nullptr;
      wakePending_ = false;
    }
    endWait();
    if (ctx_.Done()) {
      log_->Debugf("ConfigFetcher worker shutting down.");
      return;
    }
    if (!err.ok()) continue;  // woken by a message
    log_->Debugf("ConfigFetcher tick, attempting to fetch configuration.");
    fetchConfig();
  }
}

bool ConfigFetcher::shouldUseAgentTokenBySchedule() {
  if (jwtToken_.empty()) return true;
  if (time_.Now() >= nextAgentTokenFetchAt_) {
    log_->Infof("Agent token refresh interval ({}) elapsed, using agent token for this config fetch",
                base::FormatDuration(kAgentTokenRefresh));
    return true;
  }
  return false;
}

void ConfigFetcher::fetchConfig() {
  bool agentBySchedule = shouldUseAgentTokenBySchedule();
  cnt_.fetchRequests++;
  for (int n = 1; n <= kFetchAttempts; ++n) {
    cnt_.fetchAttempts++;
    bool useAgent = agentBySchedule || jwtToken_.empty();
    if (useAgent) {
      cnt_.fetchAttemptsUsingAgentToken++;
      log_->Debugf("Config fetch attempt {}/{}: Trying with AgentToken...", n, kFetchAttempts);
    } else {
      cnt_.fetchAttemptsUsingJwt++;
      log_->Debugf("Config fetch attempt {}/{}: Trying with JWT token...", n, kFetchAttempts);
    }
    auto [status, body] = tryFetchConfig(!useAgent);
    if (status == 200 && body) {
      cnt_.fetchSuccesses++;
      if (useAgent) nextAgentTokenFetchAt_ = time_.Now() + kAgentTokenRefresh;
      if (body) sendToMain(std::move(*body));
      return;
    }
    cnt_.fetchAttemptsFailures++;
    if (status == 401 && useAgent) {
      log_->Warnf("Config fetch attempt {}/{}: AgentToken received 401 Unauthorized.", n, kFetchAttempts);
    } else if (status == 401) {
      log_->Warnf("Config fetch attempt {}/{}: Received 401 Unauthorized. Invalidating JWT.", n, kFetchAttempts);
      cnt_.fetchJwtInvalidated++;
      jwtToken_.clear();
    } else if (status < 0) {
      log_->Warnf("Config fetch attempt {}/{}: HTTP client/network error.", n, kFetchAttempts);
    } else if (status == 200) {
      // A document cut short is no document: the attempt failed.
      log_->Warnf("Config fetch attempt {}/{}: response body could not be read in full.", n, kFetchAttempts);
    } else {
      log_->Warnf("Config fetch attempt {}/{}: HTTP request failed with status {} ({}).", n, kFetchAttempts, status,
                  base::StatusText(status));
    }
    if (n < kFetchAttempts) {
      auto wait = std::chrono::seconds(n);
      log_->Debugf("Retrying config fetch in {}...", base::FormatDuration(wait));
      if (!time_.SleepUntil(ctx_, time_.Monotonic() + wait).ok()) {
        log_->Debugf("ConfigFetcher shutting down during retry sleep.");
        return;
      }
    }
  }
  log_->Errorf("All config fetch attempts failed after retries.");
  cnt_.fetchFailures++;
}

std::pair<int, std::optional<std::string>> ConfigFetcher::tryFetchConfig(bool useJwt) {
  HttpRequest req;
  req.method = method_;
  req.url = url_;
  auto body = encodeRequestBody(configVersion_, tasksVersion_);
  if (!body.ok()) {
    log_->Errorf("Failed to marshal config request body: {}", body.error());
    (void)core::ReportError(base::Wrapf(body.error(), "config-fetcher: failed to marshal request body: {}", body.error()),
                            true, "config-fetcher");
    return {-1, std::nullopt};
  }
  req.body = std::move(*body);
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Authorization", useJwt ? "Bearer " + jwtToken_ : common::BasicAuthorization(args_.AgentId, args_.AgentToken));
  common::DumpRequest("CONFIG-FETCHER-REQUEST", &req, log_);
  auto resp = args_.HttpClient->Do(ctx_, req);
  if (!resp.ok()) {
    log_->Errorf("Failed sending HTTP request for config: {}", resp.error());
    return {-1, std::nullopt};
  }
  common::DumpResponse("CONFIG-FETCHER-RESPONSE", &*resp, log_);
  if (!resp->bodyError.ok()) {
    log_->Errorf("Error reading config response body: {}", resp->bodyError);
    return {resp->status, std::nullopt};
  }
  if (resp->status == 200) {
    log_->Debugf("Config fetch received OK status. Response body length: {}", resp->body.size());
  } else {
    log_->Warnf("Config fetch received non-OK status: {} ({}). Response body: {}", resp->status,
                base::StatusText(resp->status), common::RedactBodyForLogWithLimit(resp->body, 2048));
  }
  return {resp->status, std::move(resp->body)};
}

void ConfigFetcher::sendToMain(std::string bytes) {
  if (bytes == lastFetchedRawConfig_) {
    cnt_.fetchNoChange++;
    log_->Debugf("Fetched configuration is identical to the last one. Still notifying MainLoop.");
  } else {
    cnt_.fetchCfgChanges++;
    lastFetchedRawConfig_ = bytes;
  }
  if (args_.SendToMain) args_.SendToMain(std::make_unique<ConfigUpdateAsyncMsg>(args_.Cb, std::move(bytes)));
  log_->Infof("Send fetched configuration to MainLoop.");
}

}  // namespace inventory_agent::config_fetcher
