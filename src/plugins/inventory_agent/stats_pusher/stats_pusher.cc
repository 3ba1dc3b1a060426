/*
 * Posts a snapshot of the agent's counters as a JSON list at aligned instants. A timer event on
 * the main loop fetches the counter vector, builds the payload and submits a side job that carries
 * its own copy of payload, URL, method and JWT, so a later configuration change does not touch a
 * push already submitted. The job sends the request with retries and shares only the counter set
 * with the pusher. The initial configuration has to be applied before the timer is armed, since
 * arming needs the interval; after that each event arms the next one until Close.
 */
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <variant>

#include "base/http_text.h"
#include "base/time_format.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::stats_pusher {
namespace {

// Plain ASCII ranges rather than the <cctype> calls: the result does not depend on the locale, and
// a negative char is valid input.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Go-style text of a float that JSON cannot carry.
std::string nonFinite(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"; }

// The value of one counter as it is pushed; nullopt for kinds that are not sent.
base::Result<std::optional<nlohmann::ordered_json>> metricValue(const core::CCounterRec& rec) {
  using R = base::Result<std::optional<nlohmann::ordered_json>>;
  // nlohmann::json would write NaN or an infinity as null, so such a value is turned into an error
  // before it gets there.
  auto number = [](double v) -> R {
    if (!std::isfinite(v)) return base::Errorf("json: unsupported value: {}", nonFinite(v));
    return std::optional<nlohmann::ordered_json>(v);
  };
  const auto& kind = rec.Counter.kind();
  if (auto* p = std::get_if<uint64_t*>(&kind)) return std::optional<nlohmann::ordered_json>(**p);
  if (auto* p = std::get_if<uint32_t*>(&kind)) return std::optional<nlohmann::ordered_json>(**p);
  if (auto* p = std::get_if<std::atomic<uint64_t>*>(&kind))
    return std::optional<nlohmann::ordered_json>((*p)->load());
  if (auto* p = std::get_if<core::CounterRef::Fn>(&kind))
    return std::optional<nlohmann::ordered_json>((*p)());
  if (auto* p = std::get_if<std::string*>(&kind)) return std::optional<nlohmann::ordered_json>(**p);
  // The holder's text, the default text of any other value, "<nil>" when empty.
  if (auto* p = std::get_if<core::AtomicValue*>(&kind)) {
    // A held string is sent as it is, without the quotes dump would add. Anything else is sent as
    // its JSON text, so a held number 5 becomes the string "5". The replace handler matters
    // because dump throws on invalid UTF-8 by default.
    auto held = (*p)->Load();
    if (!held) return std::optional<nlohmann::ordered_json>(kNilText);
    if (held->is_string()) return std::optional<nlohmann::ordered_json>(held->template get<std::string>());
    return std::optional<nlohmann::ordered_json>(
        held->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (auto* p = std::get_if<double*>(&kind)) return number(**p);
  if (auto* p = std::get_if<float*>(&kind)) {
    float f = **p;
    if (!std::isfinite(f)) return number(f);
    // The shortest text of the 32-bit value, so 0.1f goes out as 0.1.
    return number(std::stod(fmt::format("{}", f)));
  }
  // A successful result around an empty optional: the caller skips this counter instead of failing
  // the whole payload.
  return std::optional<nlohmann::ordered_json>();
}

// One push with its own snapshot of everything it needs.
class statsPusherSideJob final : public core::SideJob {
 public:
  // The strings are copies, but client and time are borrowed pointers and must outlive the job.
  struct Snapshot {
    std::string payload, url, method, jwt;
    common::HttpClient* client = nullptr;
    const base::TimeSource* time = nullptr;
    base::Duration retryInterval{kRetryInterval};
  };
  statsPusherSideJob(std::shared_ptr<StatsPusher::Counters> cnt, core::Logger& log, Snapshot s)
      : cnt_(std::move(cnt)), log_(log), s_(std::move(s)) {}

  base::Error DoJob(const base::Context& ctx) override { return pushStats(ctx); }
  void OnCancelled() override {}
  void OnError(const base::Error& err) override {
    log_.Errorw("Stats push side job failed", {{"error", err}});
  }
  base::Error OnJobDone() override {
    log_.Infof("Stats push side job completed successfully");
    return {};
  }

 private:
  base::Error pushStats(const base::Context& ctx);
  base::Error pushWithRetries(const base::Context& ctx);
  base::Error attemptPush(const base::Context& ctx);
  base::Result<common::HttpResponse> sendRequest(const base::Context& ctx);

  std::shared_ptr<StatsPusher::Counters> cnt_;
  core::Logger& log_;
  Snapshot s_;
  // Belongs to the job, so it spans all attempts of one push and starts out false for the next
  // push.
  bool sentryFired_ = false;
};

// pushFail moves at most once per push, however many attempts failed. With statuses 500, 500, 200
// the push adds 3 to pushAttempts, 1 to pushSuccesses and nothing to pushFail. An empty JWT ends
// the push before the first attempt, so pushAttempts stays unchanged.
base::Error statsPusherSideJob::pushStats(const base::Context& ctx) {
  cnt_->pushRequests++;
  if (s_.jwt.empty()) {
    log_.Warnf("Stats push failed: No JWT token available for this job. Skipping push.");
    cnt_->pushFail++;
    cnt_->pushFailEmptyJwt++;
    return base::Errorf("no JWT token available for stats push");
  }
  base::Error err = pushWithRetries(ctx);
  if (!err.ok()) cnt_->pushFail++;
  return err;
}

base::Error statsPusherSideJob::pushWithRetries(const base::Context& ctx) {
  // The wait grows linearly with n: retryInterval times 1, then times 2.
  common::RetryPlan plan{.attempts = kPushAttempts,
                         .wait = [this](int n) { return s_.retryInterval * n; },
                         .beforeWait =
                             [this](int n, base::Duration) {
                               log_.Debugf("Retrying stats push (attempt {}/{})...", n, kPushAttempts);
                             }};
  return common::Retry(ctx, *s_.time, plan, [&](int n) {
    cnt_->pushAttempts++;
    log_.Debugf("Stats push attempt {}/{}", n, kPushAttempts);
    base::Error err = attemptPush(ctx);
    if (err.ok()) cnt_->pushSuccesses++;
    return err;
  });
}

// Only status 200 counts as success; another 2xx, such as 204, ends in the error at the bottom and
// is treated as a failed attempt.
base::Error statsPusherSideJob::attemptPush(const base::Context& ctx) {
  auto resp = sendRequest(ctx);
  if (!resp.ok()) {
    log_.Errorf("Failed sending HTTP request for stats push: {}", resp.error());
    return resp.error();
  }
  // A body that could not be read is only logged. The status alone decides the outcome, so a 200
  // with a broken body is still a success.
  if (!resp->bodyError.ok()) log_.Errorf("Error reading stats push response body: {}", resp->bodyError);
  int status = resp->status;
  if (status == 200) {
    log_.Debugf("Stats push succeeded");
    return {};
  }
  // Redacted and shortened once, ahead of both branches, because the text goes into the log and
  // into the error report.
  std::string body = common::RedactBodyForLogWithLimit(resp->body, kResponseLogLimit);
  if (status == 401) {
    log_.Warnf("Stats push received 401 Unauthorized with the provided JWT. Response: {}", body);
    cnt_->pushAttemptFailInvalidJwt++;
    return base::Errorf("stats push unauthorized (JWT invalid)");
  }
  std::string_view reason = base::StatusText(status);
  log_.Warnf("Stats push failed with status {} ({}). Response: {}", status, reason, body);
  // 401 has already returned above. If all three attempts get a 404, there are three warnings but
  // a single report; 429 and 5xx are never reported here.
  if (status >= 400 && status <= 499 && status != 429 && !sentryFired_) {
    sentryFired_ = true;
    (void)core::ReportError(
        base::Errorf("stats-pusher: non-retryable HTTP status {} ({}); response={}", status, reason, body),
        false, kReportComponent);
  }
  return base::Errorf("stats push failed with status {}", status);
}

// The request is built anew for each attempt, so X-Timestamp carries the time of that attempt and
// not of the first one.
base::Result<common::HttpResponse> statsPusherSideJob::sendRequest(const base::Context& ctx) {
  common::HttpRequest req;
  req.method = s_.method;
  req.url = s_.url;
  req.body = s_.payload;
  req.SetHeader("Authorization", "Bearer " + s_.jwt);
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("X-Timestamp", base::FormatRFC3339Nano(s_.time->Now()));
  common::DumpRequest("STATS-PUSHER", &req, &log_);
  return s_.client->Do(ctx, req);
}

}  // namespace

void StatsPusherConfig::SetDefault(const std::string& agentId) {
  TargetURL = common::TargetURLConfig::Default("/control", common::kStatsUrlFormat, agentId);
  Method = "POST";
  PushInterval = "5m";
}

std::string ToSnakeCase(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size() + 8);
  // Looks one character ahead, which is why the last character always takes the plain path at the
  // bottom. Separators map one to one and are not merged: "a - b" gives "a___b".
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i + 1 < name.size()) {
      char n = name[i + 1];
      bool boundary = (isUpper(c) && (isLower(n) || isDigit(n))) ||
                      (isLower(c) && (isUpper(n) || isDigit(n))) ||
                      (isDigit(c) && (isUpper(n) || isLower(n)));
      if (boundary) {
        // An upper-case run followed by a lower-case letter ends one character early, as its last
        // capital starts the next word. In "HTTPClient" the 'C' has 'P' before it and 'l' after
        // it, so the underscore goes in front: "http_client". In "userId" the 'r' has already
        // added the underscore, and 'I' adds none.
        if (isUpper(c) && isLower(n) && i > 0 && isUpper(name[i - 1])) out += '_';
        out += toLower(c);
        // Underscore after the character, for a lower-to-upper change or a change to or from a
        // digit: "cpu5min" gets one after 'u' and one after '5'.
        if (isLower(c) || isDigit(c) || isDigit(n)) out += '_';
        continue;
      }
    }
    out += (c == ' ' || c == '_' || c == '-' || c == '.') ? '_' : toLower(c);
  }
  return out;
}

base::Result<std::string> genMetricsJSONPayload(core::CCounterDbVec* vec) {
  if (vec == nullptr) return base::Errorf("input CCounterDbVec cannot be nil");
  // A separate pass, so that every hook has run before the first value is read, even if a hook
  // updates counters of another database.
  for (const auto& db : vec->Vec()) db->PreUpdate();
  std::vector<Metric> metrics;
  std::string vecName = ToSnakeCase(vec->BaseName());
  for (const auto& db : vec->Vec()) {
    std::string dbName = ToSnakeCase(db->BaseName());
    // One value that cannot be encoded fails the whole list; no partial payload is returned. Names
    // join three converted parts: vector "agentStats", database "httpClient" and counter "reqOk"
    // give "agent_stats_http_client_req_ok".
    for (const core::CCounterRec& rec : db->Vec()) {
      if (rec.SkipObs || !rec.IsValid()) continue;
      auto value = metricValue(rec);
      if (!value.ok())
        return base::Wrapf(value.error(), "failed to marshal metrics to JSON: {}", value.error());
      if (!*value) continue;
      metrics.push_back(
          Metric{fmt::format("{}_{}_{}", vecName, dbName, ToSnakeCase(rec.Name)), std::move(**value)});
    }
  }
  auto text = base::EncodeJson(metrics);
  if (!text.ok()) return base::Wrapf(text.error(), "failed to marshal metrics to JSON: {}", text.error());
  return text;
}

// With a 5 min interval at 12:03:59.995, 60.005 s are left, which is 6000.5 ticks of 10 ms and
// becomes 6001. Exactly 10 ms left stays 1 tick, because the added amount is one nanosecond short
// of a tick.
uint32_t TicksToNextBoundary(int64_t unixMilli, base::Duration interval) {
  base::TimeSource::WallTime now{std::chrono::milliseconds(unixMilli)};
  auto left = common::NextAlignedInstant(now, interval) - now;
  // Whole ticks, rounded up: the timer never fires before the boundary.
  return static_cast<uint32_t>((left + core::kTickInterval - std::chrono::nanoseconds(1)) /
                               core::kTickInterval);
}

// The time_ initializer reads args_, not the parameter, which has been moved from by then. This
// relies on args_ being declared before time_.
StatsPusher::StatsPusher(StatsPusherArgs args, core::TimerCtx& tw, core::Logger& log)
    : args_(std::move(args)),
      tw_(tw),
      time_(args_.Time != nullptr ? *args_.Time : base::RealTimeSource()),
      log_(log) {
  timer_.SetCB(this, nullptr);
}

// A pusher whose initial configuration was rejected was never alive, so Close returns at once for
// it.
StatsPusher::~StatsPusher() { Close(); }

base::Result<std::unique_ptr<StatsPusher>> NewStatsPusher(StatsPusherArgs args) {
  bool verbose = args.Initial && args.Initial->Common && args.Initial->Common->Verbose;
  core::Logger& log = common::LoggerCreate("statsPusher", verbose);
  if (args.HttpClient == nullptr) return base::Errorf("stats pusher http client is missing");
  // ThreadCtx may be absent only if both the timer context and the executor are supplied; the
  // dereferences below depend on this check.
  if (args.ThreadCtx == nullptr && (args.TimerCtx == nullptr || !args.AddJob)) {
    return base::Errorf("stats pusher thread context is missing");
  }
  // Has to be resolved before args is moved into the pusher on the next line.
  core::TimerCtx& tw = args.TimerCtx != nullptr ? *args.TimerCtx : args.ThreadCtx->GetTimerCtx();
  std::unique_ptr<StatsPusher> p(new StatsPusher(std::move(args), tw, log));
  if (!p->args_.AddJob) {
    // Jobs go through a scope the pusher owns: Close cancels them and drops
    // their outcomes.
    p->jobs_ = std::make_unique<core::JobScope>(*p->args_.ThreadCtx);
    // Captures a raw pointer because std::function needs a copyable callable. The scope and this
    // function belong to the same pusher.
    p->args_.AddJob = [scope = p->jobs_.get()](std::unique_ptr<core::SideJob> job) {
      return scope->Add(std::move(job));
    };
  }
  p->common_.verbose = verbose;
  auto db = core::NewCCounterDb("statsPusher");
  db->Add(p->cnt_->Records());
  p->vec_ = core::NewCCounterDbVec("statsPusher");
  p->vec_->Add(db);
  // Points into args_, or is null without an initial message, which the strict mode turns into an
  // error.
  const ConfigUpdateMessage* initial = p->args_.Initial ? &*p->args_.Initial : nullptr;
  // Runs while alive_ is still false, so the interval is stored without arming the timer; that is
  // left to Start.
  if (base::Error err = p->onConfigChange(initial, true); !err.ok()) {
    log.Errorf("Failed to parse and validate initial StatsPusher config: {}", err);
    return err;
  }
  p->alive_ = true;
  return p;
}

base::Error StatsPusher::onConfigChange(const ConfigUpdateMessage* msg, bool strict) {
  return common::CountConfigChange(cnt_->updateConfig, cnt_->updateConfigOk, cnt_->updateConfigFailed,
                                   [&] { return applyConfig(msg, strict); });
}

void StatsPusher::UpdateConfig(const ConfigUpdateMessage* msg) {
  if (base::Error err = onConfigChange(msg, false); !err.ok()) {
    log_.Errorf("Failed to apply StatsPusher config update: {}", err);
  }
}

// Settings are applied in order, and an error returns at once while those applied before it stay.
// In strict mode a missing message or section is an error; otherwise it is a no-op.
base::Error StatsPusher::applyConfig(const ConfigUpdateMessage* msg, bool strict) {
  if (msg == nullptr) return strict ? base::Errorf("configuration message is nil") : base::Error();
  if (!msg->Config) return strict ? base::Errorf("StatsPusher configuration is missing") : base::Error();
  if (base::Error err = common_.Apply(msg->Common, strict, log_); !err.ok()) return err;
  const StatsPusherConfig& cfg = *msg->Config;
  if (cfg.TargetURL) configuredTargetURL_ = cfg.TargetURL;
  auto url = common::ApplyTargetURL(cfg.TargetURL, args_.AgentId, strict, "stats");
  if (!url.ok()) return url.error();
  // An empty optional inside a successful result means that the current URL stays.
  if (*url) url_ = std::move(**url);
  if (base::Error err = common::ApplyMethod(cfg.Method, strict, method_); !err.ok()) return err;
  if (!cfg.PushInterval.empty()) configuredPushInterval_ = cfg.PushInterval;
  auto interval = common::ParseAlignedInterval(
      cfg.PushInterval, strict,
      {.name = "push interval", .what = "push interval", .missing = "PushInterval is missing"});
  if (!interval.ok()) return interval.error();
  // An unchanged interval leaves the running timer alone. Going from 5m to 1m at 12:03:20 moves
  // the next push from 12:05:00 to 12:04:00.
  if (*interval && **interval != interval_) {
    if (alive_) timer_.Stop();
    interval_ = **interval;
    if (alive_) startTimer();
  }
  return {};
}

// Gives back the URL section and interval text as configured, not the derived url_ and interval_.
StatsPusherConfig StatsPusher::GetActiveConfig() const {
  return StatsPusherConfig{configuredTargetURL_, method_, configuredPushInterval_};
}

void StatsPusher::Start() {
  startTimer();
  log_.Infof("Stats Pusher started.");
}

// jobs_ is null when the caller supplied AddJob; jobs handed to that executor are not cancelled
// here.
void StatsPusher::Close() {
  if (!alive_) return;
  alive_ = false;
  timer_.Stop();
  if (jobs_) jobs_->End();
  log_.Infof("Stats Pusher stopped gracefully.");
}

// The delay is computed from the clock at every arming, so a late event does not shift the ones
// after it.
void StatsPusher::startTimer() {
  timer_.Stop();  // a second arming replaces the first
  timer_.StartTicks(TicksToNextBoundary(tw_.GetUnixMilli(), interval_));
}

void StatsPusher::OnEvent(void*) {
  collectAndSendStats();
  // Re-arms even if collecting failed, so one bad tick does not end the series. alive_ is checked
  // afterwards because the callbacks run in between may have closed the pusher.
  if (alive_) startTimer();
}

void StatsPusher::collectAndSendStats() {
  // The shared_ptr keeps the vector alive while the payload is built from the raw pointer.
  std::shared_ptr<core::CCounterDbVec> vec = args_.GetCounters ? args_.GetCounters() : nullptr;
  if (!vec) {
    log_.Warnf("No counters db vector available to collect stats from.");
    return;
  }
  auto payload = genMetricsJSONPayload(vec.get());
  if (!payload.ok()) {
    log_.Errorf("Failed to generate stats JSON payload: {}", payload.error());
    return;
  }
  // An empty list is posted too, as "[]".
  execute(std::move(*payload));
}

void StatsPusher::execute(std::string payload) {
  // time_ is a reference, so &time_ is the address of the clock itself and not of a pusher member.
  // An empty JWT is not caught here but counted by the job.
  statsPusherSideJob::Snapshot s{.payload = std::move(payload),
                                 .url = url_,
                                 .method = method_,
                                 .jwt = common_.jwt,
                                 .client = args_.HttpClient,
                                 .time = &time_};
  auto handle = args_.AddJob(std::make_unique<statsPusherSideJob>(cnt_, log_, std::move(s)));
  // The payload is dropped if the job is refused. No counter records it, since pushRequests is
  // raised only once the job runs.
  if (!handle.ok()) log_.Errorw("Error adding side job", {{"error", handle.error()}});
}

}  // namespace inventory_agent::stats_pusher
