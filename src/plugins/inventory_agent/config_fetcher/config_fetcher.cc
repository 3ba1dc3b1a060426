/*
 * Polls a backend for a configuration document from a worker thread and hands each fetched one to
 * the main loop. NewConfigFetcher validates and applies the initial settings, Start runs loop, and
 * Close ends it. UpdateConfig and UpdateVersions queue a message and call wake; the worker drains
 * the queues, sleeps to the next aligned instant, then fetches with the JWT or the agent token.
 * After Start the worker alone changes url_, method_, interval_ and the versions, without a lock,
 * while configuredMu_ guards configured_ for GetActiveConfig.
 */
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"

#include <openssl/evp.h>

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
  ConfigUpdateAsyncMsg(ConfigFetcherResultsCb cb, std::string bytes)
      : cb_(std::move(cb)), bytes_(std::move(bytes)) {}
  // Without a callback the message counts as handled.
  base::Error Handle(core::CThreadCtx&) override { return cb_ ? cb_(bytes_) : base::Error(); }
  std::string TypeName() const override { return "ConfigUpdateAsyncMsg"; }

 private:
  ConfigFetcherResultsCb cb_;
  std::string bytes_;
};

// The poll's body {"configVersion": ..., "tasksVersion": ...}. A version that
// is not UTF-8 cannot be sent as JSON text and fails.
base::Result<std::string> encodeRequestBody(const std::string& configVersion,
                                            const std::string& tasksVersion) {
  nlohmann::ordered_json body = {{"configVersion", configVersion}, {"tasksVersion", tasksVersion}};
  try {
    // dump() throws on invalid UTF-8; the exception becomes an error here instead of ending the
    // worker thread.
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

// time_ reads args_, since the parameter has been moved from by then; this needs args_ declared
// before time_ in the class.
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
  // Must be set before onConfigChange, because applyConfig dereferences log_.
  f->log_ = &log;
  f->common_.verbose = verbose;
  f->nextAgentTokenFetchAt_ = f->time_.Now() + kAgentTokenRefresh;
  const ConfigUpdateMessage* initial = f->args_.Initial ? &*f->args_.Initial : nullptr;
  // Strict, so a missing message or configuration fails the creation. cancel_ is still empty at
  // this point, so Close, called when `f` is destroyed, returns at once.
  if (auto err = f->onConfigChange(initial, true); !err.ok()) {
    log.Errorf("Failed to parse and validate initial ConfigFetcher config: {}", err);
    return err;
  }
  auto db = core::NewCCounterDb("configFetcher");
  db->Add(f->cnt_.Records());
  f->vec_ = core::NewCCounterDbVec("configFetcher");
  f->vec_->Add(db);
  base::Context parent = f->args_.ParentCtx   ? *f->args_.ParentCtx
                         : f->args_.ThreadCtx ? f->args_.ThreadCtx->GetCtx()
                                              : base::Context::Background();
  std::tie(f->ctx_, f->cancel_) = base::WithCancel(parent);
  // A sender given by the caller is kept. With neither a sender nor a ThreadCtx it stays empty,
  // and sendToMain skips the hand-over. The captured ThreadCtx must outlive the fetcher.
  if (!f->args_.SendToMain && f->args_.ThreadCtx != nullptr) {
    core::CThreadCtx* tctx = f->args_.ThreadCtx;
    f->args_.SendToMain = [tctx](std::unique_ptr<core::AsyncHandler> h) {
      return tctx->GetAsyncHandlerMgr().SendToMain(std::move(h));
    };
  }
  return f;
}

base::Error ConfigFetcher::onConfigChange(const ConfigUpdateMessage* msg, bool strict) {
  return common::CountConfigChange(cnt_.updateConfig, cnt_.updateConfigOk, cnt_.updateConfigFailed,
                                   [&] { return applyConfig(msg, strict); });
}

// Settings are applied one after another, and the first error returns with the earlier ones
// already in force. With `strict` off, a missing message or configuration is not an error and
// changes nothing.
base::Error ConfigFetcher::applyConfig(const ConfigUpdateMessage* msg, bool strict) {
  if (msg == nullptr) return strict ? base::Errorf("configuration message is nil") : base::Error();
  if (!msg->Config) return strict ? base::Errorf("ConfigFetcher configuration is missing") : base::Error();
  if (auto err = common_.Apply(msg->Common, strict, *log_); !err.ok()) return err;
  const ConfigFetcherConfig& cfg = *msg->Config;
  {
    base::MutexLock lock(configuredMu_);
    // Records the requested values before they are checked; url_ and interval_ take them once they
    // pass. An absent URL or empty interval leaves the old one.
    if (cfg.TargetURL) configured_.TargetURL = cfg.TargetURL;
    if (!cfg.PollInterval.empty()) configured_.PollInterval = cfg.PollInterval;
  }
  auto url = common::ApplyTargetURL(cfg.TargetURL, args_.AgentId, strict, "config");
  if (!url.ok()) return url.error();
  // An ok result without a value keeps the present URL; the interval below works the same way.
  if (*url) url_ = std::move(**url);
  if (base::Error err = common::ApplyMethod(cfg.Method, strict, method_); !err.ok()) return err;
  {
    base::MutexLock lock(configuredMu_);
    configured_.Method = method_;
  }
  auto interval = common::ParseAlignedInterval(
      cfg.PollInterval, strict,
      {.name = "poll interval", .what = "fetch config", .missing = "PollInterval is missing"});
  if (!interval.ok()) return interval.error();
  if (*interval) interval_ = **interval;
  return {};
}

void ConfigFetcher::Start() {
  // The thread captures `this`, so the object must stay at its address until Close has joined the
  // worker.
  worker_ = core::Thread::Start("configFetcher", [this] { loop(); });
}

void ConfigFetcher::Close() {
  // cancel_ doubles as the "not yet closed" mark, so a second call, such as the destructor's after
  // an explicit Close, does nothing. Cancelling must come before Join, or Join would wait for a
  // loop that has no reason to end. The worker must not call this, since a thread cannot join
  // itself.
  if (!cancel_) return;
  cancel_();
  if (worker_.joinable()) {
    worker_.Join();
    log_->Infof("ConfigFetcher worker stopped gracefully.");
  }
  cancel_ = nullptr;
}

// Reaches the worker in either state: wakePending_ is for one that is about to sleep, wakeCurrent_
// ends a sleep under way. Callers must queue their message first, so that the woken worker finds
// it.
void ConfigFetcher::wake() {
  base::MutexLock lock(wakeMu_);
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
  base::MutexLock lock(configuredMu_);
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
    int which =
        base::TrySelect(base::Recv(inboundVersionChan_, ver), base::Recv(inboundConfigUpdateChan_, cfg));
    if (which < 0) return;
    if (ver) onVersionChange(*ver);
    if (cfg) {
      log_->Debugf("Received configuration update message from main.");
      // Kept for the log line alone: loop recomputes its wake-up time from interval_ after each
      // drain.
      base::Duration before = interval_;
      (void)onConfigChange(&*cfg, false);  // counted in updateConfigFailed
      if (interval_ != before) {
        log_->Infof("ConfigFetcher interval changed from {} to {}, resetting timer.",
                    base::FormatDuration(before), base::FormatDuration(interval_));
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
    auto due = common::NextAlignedInstant(time_.Now(), interval_);
    // A child of ctx_, so the sleep ends on Close as well as on wake.
    auto [waitCtx, endWait] = base::WithCancel(ctx_);
    {
      base::MutexLock lock(wakeMu_);
      // A wake since the last sleep means a message may still be queued: go round and drain again
      // instead of sleeping.
      if (wakePending_) {
        wakePending_ = false;
        endWait();
        continue;
      }
      // Set under the same lock as the test above. If the lock were released in between, a wake
      // could find neither a sleep to end nor a worker that still looks at wakePending_.
      wakeCurrent_ = endWait;
    }
    // The wall-clock time left is added to the monotonic clock: if the boundary is 40 s away, the
    // deadline is monotonic now plus 40 s, and a wall-clock change during the sleep does not move
    // it.
    base::Error err = time_.SleepUntil(waitCtx, time_.Monotonic() + (due - time_.Now()));
    {
      base::MutexLock lock(wakeMu_);
      wakeCurrent_ = nullptr;
      // Clearing loses no message: each was queued before its wake, and the next drain at the top
      // of the loop takes it.
      wakePending_ = false;
    }
    endWait();
    // Tested before `err`, since Close cancels the sleep too and would otherwise look like a wake.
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
  if (common_.jwt.empty()) return true;
  if (time_.Now() >= nextAgentTokenFetchAt_) {
    log_->Infof("Agent token refresh interval ({}) elapsed, using agent token for this config fetch",
                base::FormatDuration(kAgentTokenRefresh));
    return true;
  }
  return false;
}

void ConfigFetcher::fetchConfig() {
  // Decided once per fetch, so the retries do not consult the clock again.
  bool agentBySchedule = shouldUseAgentTokenBySchedule();
  cnt_.fetchRequests++;
  common::RetryPlan plan{.attempts = kFetchAttempts,
                         .wait = [](int n) { return base::Duration(std::chrono::seconds(n)); },
                         .beforeWait =
                             [this](int, base::Duration wait) {
                               log_->Debugf("Retrying config fetch in {}...", base::FormatDuration(wait));
                             }};
  base::Error err = common::Retry(ctx_, time_, plan, [&](int n) { return fetchAttempt(n, agentBySchedule); });
  if (err.ok()) return;
  // A shutdown during the retries is not counted as a failed fetch.
  if (ctx_.Done()) {
    log_->Debugf("ConfigFetcher shutting down during retry sleep.");
    return;
  }
  log_->Errorf("All config fetch attempts failed after retries.");
  cnt_.fetchFailures++;
}

base::Error ConfigFetcher::fetchAttempt(int n, bool agentBySchedule) {
  cnt_.fetchAttempts++;
  // A JWT dropped by a 401 in an earlier attempt switches to the agent credentials.
  bool useAgent = agentBySchedule || common_.jwt.empty();
  if (useAgent) {
    cnt_.fetchAttemptsUsingAgentToken++;
    log_->Debugf("Config fetch attempt {}/{}: Trying with AgentToken...", n, kFetchAttempts);
  } else {
    cnt_.fetchAttemptsUsingJwt++;
    log_->Debugf("Config fetch attempt {}/{}: Trying with JWT token...", n, kFetchAttempts);
  }
  // status is -1 when no response was received or the request body could not be built; `body` is
  // also empty when the response was not read in full.
  auto [status, body] = tryFetchConfig(!useAgent);
  if (status == 200 && body) {
    cnt_.fetchSuccesses++;
    // Moved on only after a success: a failed fetch with the agent token leaves the refresh due,
    // and a success with the JWT does not postpone it.
    if (useAgent) nextAgentTokenFetchAt_ = time_.Now() + kAgentTokenRefresh;
    sendToMain(std::move(*body));
    return {};
  }
  cnt_.fetchAttemptsFailures++;
  if (status == 401 && useAgent) {
    log_->Warnf("Config fetch attempt {}/{}: AgentToken received 401 Unauthorized.", n, kFetchAttempts);
  } else if (status == 401) {
    log_->Warnf("Config fetch attempt {}/{}: Received 401 Unauthorized. Invalidating JWT.", n,
                kFetchAttempts);
    cnt_.fetchJwtInvalidated++;
    // With the JWT gone, the next attempt computes useAgent as true: attempt 1 gets 401 with the
    // JWT, attempt 2 goes out with the agent token.
    common_.jwt.clear();
  } else if (status < 0) {
    log_->Warnf("Config fetch attempt {}/{}: HTTP client/network error.", n, kFetchAttempts);
  } else if (status == 200) {
    // A document cut short is no document: the attempt failed.
    log_->Warnf("Config fetch attempt {}/{}: response body could not be read in full.", n, kFetchAttempts);
  } else {
    log_->Warnf("Config fetch attempt {}/{}: HTTP request failed with status {} ({}).", n, kFetchAttempts,
                status, base::StatusText(status));
  }
  return base::Errorf("config fetch attempt {} failed with status {}", n, status);
}

std::pair<int, std::optional<std::string>> ConfigFetcher::tryFetchConfig(bool useJwt) {
  HttpRequest req;
  req.method = method_;
  req.url = url_;
  auto body = encodeRequestBody(configVersion_, tasksVersion_);
  if (!body.ok()) {
    log_->Errorf("Failed to marshal config request body: {}", body.error());
    (void)core::ReportError(
        base::Wrapf(body.error(), "config-fetcher: failed to marshal request body: {}", body.error()), true,
        "config-fetcher");
    return {-1, std::nullopt};
  }
  req.body = std::move(*body);
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Authorization", useJwt ? "Bearer " + common_.jwt
                                        : common::BasicAuthorization(args_.AgentId, args_.AgentToken));
  common::DumpRequest("CONFIG-FETCHER-REQUEST", &req, log_);
  auto resp = args_.HttpClient->Do(ctx_, req);
  if (!resp.ok()) {
    log_->Errorf("Failed sending HTTP request for config: {}", resp.error());
    return {-1, std::nullopt};
  }
  common::DumpResponse("CONFIG-FETCHER-RESPONSE", &*resp, log_);
  if (!resp->bodyError.ok()) {
    log_->Errorf("Error reading config response body: {}", resp->bodyError);
    // The status is passed on even without a body, so a 401 whose body broke off still drops the
    // JWT.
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
  std::array<unsigned char, 32> digest{};
  // SHA-256 fills exactly the 32 bytes of `digest`. Comparing digests spares keeping the last
  // document; the result steers the counters and one log line, and the document is sent on in both
  // cases.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  if (digest == lastFetchedDigest_) {
    cnt_.fetchNoChange++;
    log_->Debugf("Fetched configuration is identical to the last one. Still notifying MainLoop.");
  } else {
    cnt_.fetchCfgChanges++;
    lastFetchedDigest_ = digest;
  }
  if (args_.SendToMain) args_.SendToMain(std::make_unique<ConfigUpdateAsyncMsg>(args_.Cb, std::move(bytes)));
  log_->Infof("Send fetched configuration to MainLoop.");
}

}  // namespace inventory_agent::config_fetcher
