/*
 * Builds events from errors and crashes and posts them as JSON with a bearer token. Errors pass
 * through the queue to the worker, while a crash is sent straight from the calling thread; both
 * paths meet in sendWithRetries, which runs sendOnce for each attempt. Configuration changes write
 * the settings under the mutex, and each attempt takes its own copy, so no lock is held during a
 * post. The reporter must accept its first configuration before Start has an effect, and Close
 * ends it for good.
 */
#include "plugins/inventory_agent/sentry/sentry.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/http_text.h"
#include "base/time_format.h"
#include "core/env.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::sentry {
namespace {

constexpr const char* kName = "sentry";
constexpr const char* kDumpTag = "SENTRY";
constexpr std::chrono::milliseconds kDefaultTimeout{10000};

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArch = "amd64";
#else
constexpr const char* kArch = "";
#endif

// Relaxed order is enough: the add must be atomic, but no other data is published through a
// counter.
void Inc(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

std::string Hostname() {
  // The zeroed buffer and the size reduced by one keep the name terminated even if it fills all
  // 255 bytes.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::string_view RuntimeName() { return "c++"; }

std::string_view RuntimeVersion() {
  // Built once, on the first call; being static, it keeps the returned view valid. The language
  // figure comes from the year digits: 202002 / 100 is 2020, and 2020 % 100 gives 20.
  static const std::string v =
#if defined(__clang__)
      fmt::format("c++{} clang {}.{}.{}", __cplusplus / 100 % 100, __clang_major__, __clang_minor__,
                  __clang_patchlevel__);
#else
      fmt::format("c++{} gcc {}.{}.{}", __cplusplus / 100 % 100, __GNUC__, __GNUC_MINOR__,
                  __GNUC_PATCHLEVEL__);
#endif
  return v;
}

void SentryConfig::SetDefault(const std::string& agentId) {
  Enabled = true;
  TargetURL = common::TargetURLConfig::Default("/control", common::kSentryUrlFormat, agentId);
  Method = "POST";
  TimeoutMs = kDefaultTimeout.count();
}

base::Result<std::shared_ptr<Sentry>> NewSentry(std::optional<SentryArgs> args) {
  if (!args) return base::Error::New("sentry create args are nil");
  // This has to be checked before construction, because the constructor binds a reference to the
  // client.
  if (args->HttpClient == nullptr) return base::Error::New("sentry http client is missing");
  // Start takes the worker's parent context from one of these two, so at least one must be there.
  if (args->ThreadCtx == nullptr && !args->ParentCtx)
    return base::Error::New("sentry thread context is missing");
  std::shared_ptr<Sentry> s(new Sentry(std::move(*args)));
  const ConfigUpdateMessage* initial = s->args_.Initial ? &*s->args_.Initial : nullptr;
  // Strict mode makes missing parts an error here. On failure the half-configured reporter is
  // destroyed on return; no worker exists yet.
  if (base::Error err = s->onConfigChange(initial, true); !err.ok()) {
    s->log_->Errorf("Failed to parse and validate initial Sentry config: {}", err);
    return err;
  }
  s->alive_ = true;
  return s;
}

void InstallReportHooks(const std::shared_ptr<Sentry>& sentry) {
  std::weak_ptr<Sentry> weak = sentry;
  core::SetReportErrorHook([weak](const base::Error& err, bool withStack, std::string_view component) {
    // The strong reference is held for the whole call, so the reporter can't be destroyed in the
    // middle of a report.
    std::shared_ptr<Sentry> s = weak.lock();
    return s != nullptr && s->ReportError(err, withStack, component);
  });
  core::SetReportCrashHook([weak](std::string_view value, std::string_view stack) {
    std::shared_ptr<Sentry> s = weak.lock();
    if (s == nullptr) return base::Error::New("sentry reporter is gone");
    return s->ReportPanic(value, stack);
  });
}

// The initialisers read args_, not args, which has been moved from by then. This relies on args_
// being declared before the members built from it.
Sentry::Sentry(SentryArgs args)
    : args_(std::move(args)),
      client_(*args_.HttpClient),
      time_(args_.Time != nullptr ? *args_.Time : base::RealTimeSource()),
      log_(&common::LoggerCreate(kName, false)),
      startTime_(time_.Monotonic()),
      environment_(core::GetCoreEnv().orvantaEnvironment),
      vec_(core::NewCCounterDbVec(kName)) {
  auto db = core::NewCCounterDb(kName);
  db->Add(cnt_.Records());
  vec_->Add(db);
}

// Cancelling comes before joining, since the worker may be waiting on an empty queue. The join
// must finish before the members go, because the worker uses them through this.
Sentry::~Sentry() {
  if (cancel_) cancel_();
  worker_.Join();
}

void Sentry::Start() {
  // After Close the reporter is no longer alive, so it can't be started again; a second Start
  // finds started_ set.
  if (!Alive() || started_) return;
  started_ = true;
  base::Context parent = args_.ParentCtx ? *args_.ParentCtx : args_.ThreadCtx->GetCtx();
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = std::move(cancel);
  // The thread gets its own copy of the context, as the local one ends with this function.
  worker_ = core::Thread::Start("sentry", [this, ctx = ctx] { workerLoop(ctx); });
  log_->Infof("Sentry module started.");
}

void Sentry::Close() {
  if (!Alive()) return;
  alive_ = false;
  if (cancel_) cancel_();
  worker_.Join();
  log_->Infof("Sentry module stopped gracefully.");
}

void Sentry::UpdateConfig(const ConfigUpdateMessage* msg) {
  if (base::Error err = onConfigChange(msg, false); !err.ok()) {
    log_->Errorf("Failed to update Sentry config: {}", err);
  }
}

base::Error Sentry::onConfigChange(const ConfigUpdateMessage* msg, bool strict) {
  return common::CountConfigChange(cnt_.updateConfig, cnt_.updateConfigOk, cnt_.updateConfigFailed, [&] {
    // The null test sits inside the callback, so its outcome goes through CountConfigChange like
    // that of any other update.
    if (msg == nullptr) return strict ? base::Error::New("configuration message is nil") : base::Error();
    return applyConfig(*msg, strict);
  });
}

// Applies the parts in order and stops at the first error. What was applied before it stays: an
// update with a good URL and a refused method leaves the new URL in force.
base::Error Sentry::applyConfig(const ConfigUpdateMessage& msg, bool strict) {
  if (strict && !msg.Config) return base::Error::New("Sentry configuration is missing");
  // The common section first: a fresh JWT is taken even from an update that
  // carries no sentry section.
  {
    base::MutexLock lock(mu_);
    if (base::Error err = common_.Apply(msg.Common, strict, *log_); !err.ok()) return err;
  }
  if (!msg.Config) return {};
  const SentryConfig& cfg = *msg.Config;
  // Atomic and set without the mutex, because the enqueue and crash paths test it without locking.
  enabled_ = cfg.Enabled;

  auto url = common::ApplyTargetURL(cfg.TargetURL, args_.AgentId, strict, "sentry");
  if (!url.ok()) return url.error();
  // One lock spans the URL, headers, method and timeout, so a send can't copy the new URL with the
  // old headers.
  base::MutexLock lock(mu_);
  if (*url) {
    configuredTargetURL_ = cfg.TargetURL;
    configuredTargetURL_->AgentId = args_.AgentId;
    settings_.url = std::move(**url);
    settings_.headers = cfg.TargetURL->HTTPHeaders;
  }
  if (base::Error err = common::ApplyMethod(cfg.Method, strict, settings_.method); !err.ok()) return err;
  // Zero or a negative value counts as absent: a lenient update keeps the current timeout, a
  // strict one fails.
  if (cfg.TimeoutMs > 0) {
    settings_.timeout = std::chrono::milliseconds(cfg.TimeoutMs);
  } else if (strict) {
    return base::Error::New("timeout is missing or invalid");
  }
  return {};
}

SentryConfig Sentry::GetActiveConfig() const {
  base::MutexLock lock(mu_);
  SentryConfig cfg;
  cfg.Enabled = enabled_.load();
  // This is the target as configured, with the agent id filled in, not the resolved URL that sends
  // use.
  cfg.TargetURL = configuredTargetURL_;
  cfg.Method = settings_.method;
  cfg.TimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout).count();
  return cfg;
}

// Both are copied under the same lock, so the token and the settings belong to one moment. The
// caller can then take as long as the network needs without blocking an update.
std::pair<Sentry::Settings, std::string> Sentry::settings() const {
  base::MutexLock lock(mu_);
  return {settings_, common_.jwt};
}

Event Sentry::buildEvent(std::string_view type, std::string_view message, const base::Error& err,
                         std::string_view stack) const {
  Event ev;
  ev.EventType = std::string(type);
  ev.Timestamp.t = time_.Now();
  ev.Severity = type == kEventTypePanic ? kSeverityFatal : kSeverityError;
  // An explicit message wins over the error's text. A crash passes an ok error, so an empty crash
  // value stays an empty message.
  ev.Message = !message.empty() || err.ok() ? std::string(message) : err.message();
  if (!stack.empty()) {
    ev.Stacktrace = std::string(stack);
    ev.StackFrames = ParseStacktrace(stack);
  }
  ev.AgentID = args_.AgentId;
  ev.OS = "linux";
  ev.Arch = kArch;
  ev.PID = getpid();
  // The monotonic clock keeps the uptime right when the system time is changed. Fractions are cut:
  // 59.9 s gives 59.
  ev.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(time_.Monotonic() - startTime_).count();
  ev.Hostname = Hostname();
  ev.Environment = environment_;
  ev.Release = args_.Build.version;
  ev.BuildGitSHA = args_.Build.commit;

  ev.Tags["os.name"] = "linux";
  ev.Tags["runtime.name"] = std::string(RuntimeName());
  ev.Tags["runtime.version"] = std::string(RuntimeVersion());
  if (!ev.Severity.empty()) ev.Tags["level"] = ev.Severity;
  const core::BuildInfo& b = args_.Build;
  for (const auto& [tag, value] : {std::pair{"build.version", &b.version},
                                   std::pair{"build.commit", &b.commit}, std::pair{"build.date", &b.date},
                                   std::pair{"build.time", &b.time}, std::pair{"build.user", &b.user}}) {
    // An empty build value leaves its tag out instead of sending it blank.
    if (!value->empty()) ev.Tags[tag] = *value;
  }
  return ev;
}

bool Sentry::ReportError(const base::Error& err, bool withStack, std::string_view component) {
  if (err.ok()) return false;
  // The stack has to be taken here, on the reporting thread; the worker's own stack would say
  // nothing about the error.
  std::string stack = withStack ? core::CaptureStack(1) : std::string();
  auto ev = std::make_unique<Event>(buildEvent(kEventTypeError, "", err, stack));
  ev->Component = std::string(component);
  return EnqueueEvent(std::move(ev));
}

bool Sentry::EnqueueEvent(std::unique_ptr<Event> event) {
  if (event == nullptr) {
    log_->Warnf("Sentry enqueue dropped: event is nil");
    return false;
  }
  if (!enabled_) {
    log_->Debugf("Sentry enqueue skipped: module disabled");
    return false;
  }
  // Copied for the log line below, since the event may have been moved into the queue by then.
  std::string type = event->EventType;
  if (!eventsCh_.TryPut(std::move(*event))) {
    Inc(cnt_.sendDroppedQueue);
    log_->Warnf("Sentry queue is full, dropping event");
    return false;
  }
  Inc(cnt_.sendQueued);
  log_->Debugf("Sentry event queued: type={}", type);
  return true;
}

base::Error Sentry::ReportPanic(std::string_view value, std::string_view stack) {
  return SendPanicEvent(std::make_unique<Event>(buildEvent(kEventTypePanic, value, {}, stack)));
}

base::Error Sentry::SendPanicEvent(std::unique_ptr<Event> event) {
  if (event == nullptr) {
    log_->Warnf("Sentry panic send skipped: event is nil");
    return base::Error::New("event is nil");
  }
  if (!enabled_) {
    log_->Debugf("Sentry panic send skipped: module disabled");
    // A disabled reporter returns ok, so success here doesn't prove that anything was posted.
    return {};
  }
  log_->Warnf("Sentry panic send started: type={}", event->EventType);
  // The background context keeps Close from cutting a crash report short. Only the timeout bounds
  // an attempt: at 10 s each, three attempts and two waits of 200 ms can hold the thread for about
  // 30.4 s.
  return sendWithRetries(base::Context::Background(), *event, kPanicSendAttempts);
}

void Sentry::workerLoop(const base::Context& ctx) {
  // Take fails once the context is cancelled, which ends the loop. A failed send doesn't end it;
  // the worker goes on to the next event.
  for (Event ev; eventsCh_.Take(ctx, ev).ok();) {
    if (base::Error err = sendWithRetries(ctx, ev, 1); !err.ok()) {
      log_->Debugf("Sentry event dropped: {}", err);
    }
  }
}

// Requests are counted once per event and attempts once per try, including tries that end before
// anything is posted. An event that succeeds on its second try adds one request, two attempts, one
// success and no failure.
base::Error Sentry::sendWithRetries(const base::Context& ctx, Event& event, int attempts) {
  Inc(cnt_.sendRequests);
  common::RetryPlan plan{.attempts = attempts, .wait = [](int) { return base::Duration(kRetryWait); }};
  base::Error err = common::Retry(ctx, time_, plan, [&](int) {
    Inc(cnt_.sendAttempts);
    base::Error once = sendOnce(ctx, event);
    if (once.ok()) Inc(cnt_.sendSuccesses);
    return once;
  });
  // A send that ends in error after its context was cancelled, as on Close, isn't counted as a
  // failure.
  if (!err.ok() && !ctx.Done()) Inc(cnt_.sendFailures);
  return err;
}

base::Error Sentry::sendOnce(const base::Context& ctx, Event& event) {
  // Fills in the id for events that callers built themselves; Validate would refuse them
  // otherwise. This is why the event isn't const.
  if (event.AgentID.empty()) event.AgentID = args_.AgentId;
  if (base::Error err = event.Validate(); !err.ok()) return err;
  // Read anew for each attempt, so a retry uses a token or URL that arrived during the wait.
  auto [s, jwt] = settings();
  if (jwt.empty()) {
    Inc(cnt_.sendDroppedNoJwt);
    return base::Error::New("missing JWT token for sentry send");
  }
  if (s.url.empty()) return base::Error::New("sentry URL is not configured");
  if (s.method.empty()) return base::Error::New("sentry method is not configured");

  auto body = base::EncodeJson(event);
  if (!body.ok()) return base::Wrapf(body.error(), "marshal event: {}", body.error());

  base::Context attemptCtx = ctx;
  base::CancelFunc cancel;
  // A zero timeout adds no deadline, and the attempt is then bounded by the caller's context
  // alone.
  if (s.timeout.count() > 0) std::tie(attemptCtx, cancel) = base::WithTimeout(ctx, s.timeout);

  common::HttpRequest req;
  req.method = s.method;
  req.url = s.url;
  req.body = std::move(*body);
  req.SetHeader("Authorization", "Bearer " + jwt);
  req.SetHeader("Content-Type", "application/json");
  // The time of this attempt, which can be later than the event's own timestamp if it waited in
  // the queue or is being retried.
  req.SetHeader("X-Timestamp", base::FormatRFC3339Nano(time_.Now()));
  for (const auto& [name, value] : s.headers) req.SetHeader(base::CanonicalHeaderKey(name), value);

  common::DumpRequest(kDumpTag, &req, log_);
  auto resp = client_.Do(attemptCtx, req);
  // Called before the result is examined, so the timeout is released on success and on every error
  // path.
  if (cancel) cancel();
  if (!resp.ok()) return base::Wrapf(resp.error(), "send request: {}", resp.error());
  if (resp->status >= 200 && resp->status <= 299) return {};

  // The body is cut to 65536 bytes before redaction, which bounds the work on a huge reply. The
  // redacted text is also what the returned errors carry, so callers can log them without the raw
  // body.
  std::string text = common::RedactBodyForLogWithLimit(
      std::string_view(resp->body).substr(0, kMaxErrorBodyRead), kErrorBodyLogLimit);
  if (resp->status == 401) {
    log_->Warnf("Sentry send unauthorized (JWT invalid). Response: {}", text);
    return base::Errorf("sentry send unauthorized (JWT invalid): {}", text);
  }
  log_->Warnf("Sentry send failed with status {} ({}). Response: {}", resp->status,
              base::StatusText(resp->status), text);
  return base::Errorf("sentry send failed with status {}: {}", resp->status, text);
}

}  // namespace inventory_agent::sentry
