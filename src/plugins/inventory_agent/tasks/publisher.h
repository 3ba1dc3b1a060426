// Publisher: sends each finished task launch's results to the backend's data
// endpoint, one request per launch, from its own worker thread.
//
// The main loop hands results over with Enqueue (and configuration with
// UpdateConfig) through bounded queues it never waits on: 5000 results and 2
// configuration updates; a full queue drops the new item, logs and counts it.
// The worker sends strictly one message at a time in queue order, with the
// JWT of the common section, up to three requests per message (waits of
// 200 ms and 400 ms after a transport error, 429 or 5xx); any other non-2xx
// status is final and reported through ReportErrorHook ("tasks-publisher").
// Without a JWT, URL or method a message is dropped before sending.
// A finished task job encodes its results as the request body on its own
// side-job worker (EncodeTaskResponse), so this single worker mostly sends
// prepared bytes; a message without a body is encoded here.
//
//   auto p = NewPublisher({.ThreadCtx = &tctx, .AgentId = "42", .HttpClient = &client, .Initial = msg});
//   (*p)->Start();  (*p)->Enqueue(PublishMessage{...});  ...  (*p)->Close();
//
// Thread contract: NewPublisher, Start, Enqueue, UpdateConfig and Close on the
// main loop; the worker owns the publisher's settings after Start. Counters are
// atomics, written by both sides.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/thread.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/target_url.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace core {
class CThreadCtx;
}

namespace inventory_agent::tasks {

// The `publisher` part of the `tasksConfig` section.
struct TasksPublisherConfig {
  common::TargetURLConfig TargetURL{};
  std::string Method{};

  // The data endpoint on http://localhost:8778/data, "POST".
  void SetDefault(const std::string& agentId);
  friend auto JsonFields(base::JsonTag<TasksPublisherConfig>) {
    return base::Fields(base::Field("targetUrl", &TasksPublisherConfig::TargetURL),
                        base::Field("method", &TasksPublisherConfig::Method));
  }
};

// The `tasksConfig` section.
struct TasksConfig {
  std::optional<TasksPublisherConfig> Publisher{};

  // Creates the publisher part with its defaults when absent.
  void SetDefault(const std::string& agentId);
  friend auto JsonFields(base::JsonTag<TasksConfig>) {
    return base::Fields(base::Field("publisher", &TasksConfig::Publisher));
  }
};

struct PublisherConfigUpdateMessage {
  std::optional<common::CommonConfig> Common{};
  std::optional<TasksPublisherConfig> Publisher{};
};

// The request body: the task id and one result per collection (null when the
// launch produced no list).
struct TaskResponse {
  std::string Id{};
  std::optional<std::vector<CollectionItemResponse>> CollectionItemResponses{};
  friend auto JsonFields(base::JsonTag<TaskResponse>) {
    return base::Fields(base::Field("id", &TaskResponse::Id),
                        base::Field("data", &TaskResponse::CollectionItemResponses));
  }
};

struct PublishMessage {
  std::string taskId{};
  TaskResponse payload{};
  // The payload already encoded (on the side-job worker that produced it):
  // sent as it is, and `payload` then holds only the id. Absent: the
  // publisher's worker encodes `payload` itself.
  std::optional<std::string> body{};
};

// The request body of one launch's results, encoded where the results are
// made so that the publisher's worker only sends bytes. Null on an encoding
// failure: the message then carries its results and the publisher reports
// the failure when it encodes them itself. `results` is left as it was.
std::optional<std::string> EncodeTaskResponse(const std::string& taskId,
                                              std::vector<CollectionItemResponse>& results);
// The message for one launch's results: with `body` set, the results are
// not kept (the body says it all).
PublishMessage MakePublishMessage(const std::string& taskId,
                                  std::optional<std::vector<CollectionItemResponse>> results,
                                  std::optional<std::string> body);

inline constexpr size_t kPublishQueueCapacity = 5000;

struct PublisherArgs {
  core::CThreadCtx* ThreadCtx = nullptr;
  std::string AgentId{};
  common::HttpClient* HttpClient = nullptr;
  std::optional<PublisherConfigUpdateMessage> Initial{};
  // The clock of the retry waits; the real one when absent.
  const base::TimeSource* Time = nullptr;
  // Seam for tests: the results queue's capacity; kPublishQueueCapacity when 0.
  size_t QueueCapacity = 0;
};

inline constexpr size_t kPublisherConfigQueueCapacity = 2;
inline constexpr int kPublishAttempts = 3;
inline constexpr std::chrono::milliseconds kPublishFirstBackoff{200};
inline constexpr size_t kPublishErrorBodyRead = 65536;
inline constexpr int kPublishErrorBodyLogLimit = 2048;

class Publisher {
 public:
  struct Counters {
    std::atomic<uint64_t> updateConfig{0}, updateConfigOk{0}, updateConfigFailed{0}, publishRequests{0},
        publishOk{0}, publishFailed{0}, pubFailedChanFull{0}, publishAttempts{0}, publishConnectErrors{0},
        publishHttpErrors{0};
  };

  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the worker; later calls do nothing.
  void Start();
  // Stops the worker and waits for it; messages still queued are discarded
  // (logged and counted as failed). Later calls do nothing.
  void Close();
  void UpdateConfig(PublisherConfigUpdateMessage msg);
  // False when the queue is full (the message is dropped and counted).
  bool Enqueue(PublishMessage msg);
  // Before a shutdown: waits until the worker has handled every message
  // queued so far (sent, or failed after its retries), at most `grace`.
  // True when nothing is left. Main loop, with the loop no longer running.
  bool Drain(std::chrono::milliseconds grace);

  // Results the queue takes now, and its capacity (any thread).
  size_t QueueRoom() const { return capacity_ - std::min(capacity_, inboundPublishChan_.Len()); }
  size_t QueueCapacity() const { return capacity_; }
  const Counters& counters() const { return cnt_; }
  const std::shared_ptr<core::CCounterDbVec>& GetCountersDbVec() const { return cdbv_; }

 private:
  friend base::Result<std::unique_ptr<Publisher>> NewPublisher(PublisherArgs args);
  Publisher(PublisherArgs args, core::Logger& log);

  base::Error onConfigUpdate(const PublisherConfigUpdateMessage* msg, bool strict);
  void worker();
  void handle(PublishMessage& msg);
  bool preSendVerify();
  bool sendWithRetries(PublishMessage& msg);
  base::Error judgeStatus(const common::HttpResponse& resp, bool last, const std::string& taskId);
  base::Result<common::HttpResponse> sendRequest(const common::HttpRequest& req);
  void setRequestHeaders(common::HttpRequest& req) const;
  void reportNonRetryableStatus(const common::HttpResponse& resp, const std::string& taskId);

  PublisherArgs args_;
  core::Logger& log_;
  const base::TimeSource& time_;
  Counters cnt_;
  std::shared_ptr<core::CCounterDbVec> cdbv_;
  const size_t capacity_ = args_.QueueCapacity > 0 ? args_.QueueCapacity : kPublishQueueCapacity;
  base::Chan<PublishMessage> inboundPublishChan_{capacity_};
  base::Chan<PublisherConfigUpdateMessage> inboundConfigChan_{kPublisherConfigQueueCapacity};
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  core::Thread thread_;
  bool started_ = false;
  bool closed_ = false;
  uint64_t enqueued_ = 0;  // main loop
  base::Mutex handledMu_;
  base::CondVar handledCv_;
  uint64_t handled_ IA_GUARDED_BY(handledMu_) = 0;

  // The worker's after Start.
  bool verbose_ = false;
  std::string jwtToken_;
  std::string url_;
  std::string method_;
  std::map<std::string, std::string> headers_;
};

// Errors: "publisher: tctx is nil", "publisher: http client is nil",
// "publisher: agentID is empty", "publisher: invalid initial config: %w".
base::Result<std::unique_ptr<Publisher>> NewPublisher(PublisherArgs args);

}  // namespace inventory_agent::tasks
