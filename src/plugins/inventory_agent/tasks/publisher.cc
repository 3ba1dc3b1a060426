/*
 * Queues finished task results on the main loop and sends them to the backend from one worker
 * thread, which also applies configuration changes between two sends. A message travels from
 * Enqueue through the bounded queue to worker, handle and sendWithRetries, and ends as one count
 * of either success or failure. URL, method, headers and token belong to the worker once it runs
 * and so need no lock, while handled_ is shared with Drain under handledMu_. At shutdown Drain has
 * to come before Close, because Close cancels the context that sending depends on and throws away
 * what is still queued.
 */
#include "plugins/inventory_agent/tasks/publisher.h"

#include <fmt/format.h>

#include <tuple>

#include "base/duration.h"
#include "base/http_text.h"
#include "base/quote.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/backend_module.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::tasks {
namespace {
constexpr std::string_view kComponent = "tasks-publisher";

// Compares ASCII header names without regard to case. The size check comes first so that one index
// is valid for both strings, and the casts to unsigned char are needed because std::tolower is
// undefined for negative values.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An ended context shows up as either of two errors, cancelled or past its deadline; both stop a
// send for good instead of using up its retries.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded);
}
}  // namespace

void TasksPublisherConfig::SetDefault(const std::string& agentId) {
  TargetURL = common::TargetURLConfig::Default("/data", common::kDataUrlFormat, agentId);
  Method = "POST";
}

// A publisher part that is present stays as it is, even with empty fields: defaults are not merged
// into it. One without a method is therefore still refused by the strict check in NewPublisher.
void TasksConfig::SetDefault(const std::string& agentId) {
  if (!Publisher) Publisher.emplace().SetDefault(agentId);
}

std::optional<std::string> EncodeTaskResponse(const std::string& taskId,
                                              std::vector<CollectionItemResponse>& results) {
  // The results move into the response for the encoding and back, uncopied.
  TaskResponse r{taskId, std::move(results)};
  auto body = base::EncodeJson(r);
  // Moved back before the result is checked, so the caller has its list again after a failed
  // encoding too and can still send it unencoded.
  results = std::move(*r.CollectionItemResponses);
  if (!body.ok()) return std::nullopt;
  return std::move(*body);
}

PublishMessage MakePublishMessage(const std::string& taskId,
                                  std::optional<std::vector<CollectionItemResponse>> results,
                                  std::optional<std::string> body) {
  // Keeping both would hold the same data twice in a queue of thousands of messages. Without a
  // body the list stays, and a null list stays null.
  if (body) results.reset();
  return PublishMessage{taskId, TaskResponse{taskId, std::move(results)}, std::move(body)};
}

Publisher::Publisher(PublisherArgs args, core::Logger& log)
    : args_(std::move(args)), log_(log), time_(args_.Time != nullptr ? *args_.Time : base::RealTimeSource()) {
  // The context is a child of the owning thread's, so the worker stops when that one ends as well
  // as when Close calls cancel_.
  std::tie(ctx_, cancel_) = base::WithCancel(args_.ThreadCtx->GetCtx());
}

Publisher::~Publisher() { Close(); }

base::Result<std::unique_ptr<Publisher>> NewPublisher(PublisherArgs args) {
  if (args.ThreadCtx == nullptr) return base::Errorf("publisher: tctx is nil");
  if (args.HttpClient == nullptr) return base::Errorf("publisher: http client is nil");
  if (args.AgentId.empty()) return base::Errorf("publisher: agentID is empty");
  // Read before args is moved into the publisher below; the logger has to exist first because the
  // constructor takes it by reference.
  bool verbose = args.Initial && args.Initial->Common && args.Initial->Common->Verbose;
  core::Logger& log = common::LoggerCreate("tasksPublisher", verbose);
  std::unique_ptr<Publisher> p(new Publisher(std::move(args), log));
  p->verbose_ = verbose;
  Publisher::Counters& c = p->cnt_;
  // Each record points straight at an atomic inside the publisher, so the counters must not change
  // address. The object lives on the heap and cannot be copied, which keeps them in place.
  auto rec = [](std::atomic<uint64_t>* v, const char* name, const char* help, bool warn = false) {
    return core::CCounterRec{.Counter = v,
                             .Name = name,
                             .Help = help,
                             .Unit = "num",
                             .Info = warn ? core::ScWarning : core::ScInfo};
  };
  auto db = core::NewCCounterDb(
      "tasksPublisher",
      {
          rec(&c.updateConfig, "updateConfig", "Total number of config update attempts"),
          rec(&c.updateConfigOk, "updateConfigOk", "Number of successful config updates"),
          rec(&c.updateConfigFailed, "updateConfigFailed", "Number of failed config updates", true),
          rec(&c.publishRequests, "publishRequests", "Total number of publish requests received"),
          rec(&c.publishOk, "publishOk", "Number of successfully published messages"),
          rec(&c.publishFailed, "publishFailed", "Number of failed publish attempts", true),
          rec(&c.pubFailedChanFull, "pubFailedChanFull", "Number of times publish failed due to full channel",
              true),
          rec(&c.publishAttempts, "publishAttempts", "Total number of publish attempts (including retries)"),
          rec(&c.publishConnectErrors, "publishConnectErrors",
              "Number of times publisher failed to connect to server", true),
          rec(&c.publishHttpErrors, "publishHttpErrors",
              "Number of HTTP errors encountered during publishing", true),
      });
  p->cdbv_ = core::NewCCounterDbVec("tasksPublisher");
  p->cdbv_->Add(db);
  const PublisherConfigUpdateMessage* initial = p->args_.Initial ? &*p->args_.Initial : nullptr;
  // Runs before the worker exists, so the settings can be written from this thread. Strict mode
  // insists on a message, a publisher part and a method. A missing JWT passes: messages are then
  // dropped by preSendVerify until an update brings one.
  if (base::Error err = p->onConfigUpdate(initial, true); !err.ok()) {
    return base::Wrapf(err, "publisher: invalid initial config: {}", err);
  }
  return p;
}

// Applies what the message carries and leaves the rest as it was. With strict false an absent part
// is no error, so an update may bring nothing but a new token. The common part is applied first
// and stays applied even when the publisher part then fails.
base::Error Publisher::onConfigUpdate(const PublisherConfigUpdateMessage* msg, bool strict) {
  if (msg == nullptr) return strict ? base::Errorf("configuration message is nil") : base::Error();
  if (msg->Common) {
    if (msg->Common->Verbose != verbose_) {
      verbose_ = msg->Common->Verbose;
      common::ApplyVerbose(log_, verbose_);
    }
    // An empty token means no change, so an update without one does not stop the sending.
    if (!msg->Common->JwtToken.empty()) jwtToken_ = msg->Common->JwtToken;
  }
  if (!msg->Publisher) return strict ? base::Errorf("publisher: static config is missing") : base::Error();
  common::TargetURLConfig target = msg->Publisher->TargetURL;
  auto url = target.ParseUrlWithDeviceId(args_.AgentId);
  // Returns before url_ is touched: after a bad URL the worker goes on with the previous URL,
  // headers and method.
  if (!url.ok()) return base::Wrapf(url.error(), "publisher: failed to parse TargetURL: {}", url.error());
  url_ = *url;
  headers_ = target.HTTPHeaders;
  // In an update an empty method keeps the current one; in the initial configuration there is none
  // to keep, hence the error.
  if (!msg->Publisher->Method.empty()) {
    method_ = msg->Publisher->Method;
  } else if (strict) {
    return base::Errorf("publisher: HTTP method is missing");
  }
  return {};
}

void Publisher::Start() {
  // A closed publisher cannot be started again, since its context is already cancelled and the
  // worker would leave at once.
  if (started_ || closed_) return;
  started_ = true;
  thread_ = core::Thread::Start("publisher", [this] { worker(); });
  log_.Infof("Publisher started.");
}

void Publisher::Close() {
  if (closed_) return;
  closed_ = true;
  // Cancel before joining: the worker may be waiting in Select, in a retry wait or in a request,
  // all of which take ctx_, and the join would otherwise wait for it without end.
  cancel_();
  if (thread_.joinable()) thread_.Join();
  // Nothing reads the queue any more: what is left is lost, and said so.
  uint64_t discarded = 0;
  // Emptied only after the join, when the worker can no longer take messages itself. Each one
  // counts as failed, so every accepted message ends up in publishOk or publishFailed.
  while (auto msg = inboundPublishChan_.TryTake()) {
    ++discarded;
    cnt_.publishFailed++;
  }
  if (discarded > 0) log_.Warnf("Publisher: discarded {} queued payloads at shutdown.", discarded);
  log_.Infof("Publisher stopped.");
}

void Publisher::UpdateConfig(PublisherConfigUpdateMessage msg) {
  // The queue holds two updates, so a third one arriving while the worker is busy with a send is
  // dropped. updateConfig counts the accepted ones; updateConfigFailed covers both a full queue
  // and an update the worker could not apply.
  if (inboundConfigChan_.TryPut(std::move(msg))) {
    cnt_.updateConfig++;
    log_.Debugf("Publisher: enqueued config update.");
    return;
  }
  cnt_.updateConfigFailed++;
  log_.Warnf("Publisher: inbound config channel full, dropped update.");
}

bool Publisher::Enqueue(PublishMessage msg) {
  // Copied first because msg is moved into the queue call, and the warning below still needs the
  // id.
  std::string taskId = msg.taskId;
  if (inboundPublishChan_.TryPut(std::move(msg))) {
    cnt_.publishRequests++;
    // Counts accepted messages only. Drain waits for handled_ to reach this number, and a dropped
    // message counted here would never be handled.
    ++enqueued_;
    return true;
  }
  cnt_.publishFailed++;
  cnt_.pubFailedChanFull++;
  log_.Warnf("Publisher: inbound publish channel full, dropped payload for task {}.", base::Quote(taskId));
  return false;
}

void Publisher::worker() {
  log_.Debugf("Publisher worker started.");
  while (true) {
    std::optional<PublishMessage> msg;
    std::optional<PublisherConfigUpdateMessage> cfg;
    // Waits for a message, an update or the end of the context; the result is the index of the
    // case that was ready, negative once the context has ended.
    int which = base::Select(ctx_, base::Recv(inboundPublishChan_, msg), base::Recv(inboundConfigChan_, cfg));
    if (which < 0) break;
    if (which == 0 && msg) {
      handle(*msg);
      // Counted after handle returns and whatever its outcome, so a failed message cannot hold
      // Drain up. The lock covers just the count, not the sending, which may take several requests
      // and waits.
      base::MutexLock lock(handledMu_);
      ++handled_;
      handledCv_.NotifyAll();
    }
    if (which == 1 && cfg) {
      // Updates are applied here, on the thread that sends, so the settings cannot change in the
      // middle of a message and its retries.
      if (base::Error err = onConfigUpdate(&*cfg, false); !err.ok()) {
        cnt_.updateConfigFailed++;
        log_.Errorf("Publisher: config update failed: {}", err);
      } else {
        cnt_.updateConfigOk++;
        log_.Infof("Publisher: config updated successfully.");
      }
    }
  }
  log_.Debugf("Publisher worker shutting down.");
}

void Publisher::handle(PublishMessage& msg) {
  if (!preSendVerify()) {
    cnt_.publishFailed++;
    log_.Warnf("Publisher: pre-send verification failed for task {}, dropping.", base::Quote(msg.taskId));
    return;
  }
  (sendWithRetries(msg) ? cnt_.publishOk : cnt_.publishFailed)++;
}

bool Publisher::Drain(std::chrono::milliseconds grace) {
  // Without a running worker nothing would be handled, and the wait would just use up the grace
  // time.
  if (!started_ || closed_) return false;
  base::UniqueLock lock(handledMu_);
  // enqueued_ stays fixed during the wait, because Enqueue runs on the same thread as this call.
  // With 10 messages accepted and 7 handled when the grace time ends, the warning says 3,
  // including one the worker may be sending at that moment.
  bool drained = handledCv_.WaitFor(lock, grace,
                                    [this]() IA_NO_THREAD_SAFETY_ANALYSIS { return handled_ >= enqueued_; });
  if (!drained)
    log_.Warnf("Publisher: {} queued payloads not sent within {} at shutdown.", enqueued_ - handled_,
               base::FormatDuration(grace));
  return drained;
}

// Checked for each message rather than at start-up, since a later update can supply what is
// missing. A message that fails here is dropped, not put back.
bool Publisher::preSendVerify() {
  if (url_.empty() || method_.empty()) {
    log_.Warnf("Publisher: missing URL/method; cannot send payloads.");
    return false;
  }
  if (jwtToken_.empty()) {
    log_.Warnf("Publisher: missing JWT token; cannot send payloads.");
    return false;
  }
  return true;
}

bool Publisher::sendWithRetries(PublishMessage& msg) {
  const std::string q = base::Quote(msg.taskId);
  // The path for messages whose launch was not encoded on its side-job worker, such as cancelled
  // ones. A failure here is final: no request is made.
  if (!msg.body) {
    auto body = base::EncodeJson(msg.payload);
    if (!body.ok()) {
      log_.Errorf("Publisher: marshal failed for task {}: {}", q, body.error());
      (void)core::ReportError(
          base::Wrapf(body.error(), "tasks-publisher: marshal task response payload failed for task {}: {}",
                      q, body.error()),
          true, kComponent);
      return false;
    }
    msg.body = std::move(*body);
  }
  // One request for every attempt: the body moves in once and is not copied.
  common::HttpRequest req;
  req.method = method_;
  req.url = url_;
  // Leaves msg.body without its content, so a message can go through this method once.
  req.body = std::move(*msg.body);
  setRequestHeaders(req);
  // The wait after attempt n doubles from the first backoff: n = 1 gives 200 ms * 1, n = 2 gives
  // 200 ms * 2 = 400 ms.
  const common::RetryPlan plan{
      .attempts = kPublishAttempts,
      .wait = [](int n) { return base::Duration(kPublishFirstBackoff * (1 << (n - 1))); },
      .beforeWait = {}};
  const char* cancelled = nullptr;  // where a cancellation found the message
  base::Error err = common::Retry(ctx_, time_, plan, [&](int n) -> base::Error {
    cnt_.publishAttempts++;
    if (ctx_.Done()) {
      cancelled = "while sending";
      return ctx_.Err();
    }
    auto resp = sendRequest(req);
    // Any answer at all is judged by its status; the code below deals with requests that got none.
    // The second argument marks the last attempt, which is logged as exhausted instead of
    // retryable.
    if (resp.ok()) return judgeStatus(*resp, n == kPublishAttempts, msg.taskId);
    const base::Error& sendErr = resp.error();
    if (isCancellation(sendErr)) {
      cancelled = "during HTTP send";
      // This error no longer looks like a cancellation to the check after Retry, which is why the
      // place is noted in cancelled first.
      return common::kStopRetrying;
    }
    if (n == kPublishAttempts)
      log_.Errorf("Publisher: transport error for task {}, exhausted retries: {}", q, sendErr);
    return sendErr;
  });
  if (err.ok()) return true;
  // A cancellation that no attempt noted must have come from the wait between two attempts.
  if (cancelled == nullptr && isCancellation(err)) cancelled = "during backoff";
  if (cancelled != nullptr) log_.Debugf("Publisher: cancelled {} for task {}.", cancelled, q);
  return false;
}

// The outcome of one answer: 2xx delivers; 429 and 5xx may be retried (logged
// here, as retried or as the last straw); anything else is final and reported.
base::Error Publisher::judgeStatus(const common::HttpResponse& resp, bool last, const std::string& taskId) {
  int status = resp.status;
  if (status >= 200 && status <= 299) return {};
  // Counts answers, not messages: one message answered with 503 three times adds three here but
  // one to publishFailed.
  cnt_.publishHttpErrors++;
  std::string q = base::Quote(taskId);
  if (status == 429 || (status >= 500 && status <= 599)) {
    if (last) {
      log_.Errorf("Publisher: exhausted retries on status {} ({}) for task {}.", status,
                  base::StatusText(status), q);
    } else {
      log_.Warnf("Publisher: retryable status {} ({}) for task {}.", status, base::StatusText(status), q);
    }
    return base::Errorf("status {}", status);
  }
  reportNonRetryableStatus(resp, taskId);
  return common::kStopRetrying;
}

base::Result<common::HttpResponse> Publisher::sendRequest(const common::HttpRequest& req) {
  common::DumpRequest("TASKS-PUBLISHER", &req, &log_);
  auto resp = args_.HttpClient->Do(ctx_, req);
  // Covers every request that ended without an answer, a cancelled one included.
  if (!resp.ok()) cnt_.publishConnectErrors++;
  return resp;
}

void Publisher::setRequestHeaders(common::HttpRequest& req) const {
  bool contentType = false;
  for (const auto& [name, value] : headers_) {
    // Canonical spelling first, so that a configured "content-type" is set under the same key as
    // the default below.
    std::string key = base::CanonicalHeaderKey(name);
    contentType = contentType || equalsFold(key, "Content-Type");
    req.SetHeader(key, value);
  }
  // Set after the configured headers, so the JWT is written last. The content type works the other
  // way round: the default is used only when the configuration names none.
  req.SetHeader("Authorization", "Bearer " + jwtToken_);
  if (!contentType) req.SetHeader("Content-Type", "application/json");
}

void Publisher::reportNonRetryableStatus(const common::HttpResponse& resp, const std::string& taskId) {
  // The answer is cut to 64 KiB before redaction, which bounds the work on a huge body, and the
  // redacted text is limited again for the log. The log line and the error report both use this
  // text, not the raw body.
  std::string body = common::RedactBodyForLogWithLimit(
      std::string_view(resp.body).substr(0, kPublishErrorBodyRead), kPublishErrorBodyLogLimit);
  std::string_view reason = base::StatusText(resp.status);
  std::string q = base::Quote(taskId);
  log_.Warnf("Publisher: non-retryable status {} ({}) for task {}. Response: {}", resp.status, reason, q,
             body);
  (void)core::ReportError(
      base::Errorf("tasks-publisher: non-retryable HTTP status {} ({}) for task {}; response={}", resp.status,
                   reason, q, body),
      false, kComponent);
}

}  // namespace inventory_agent::tasks
