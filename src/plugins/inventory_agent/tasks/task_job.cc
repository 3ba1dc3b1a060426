/*
 * Runs each launch of a task as a side job and books its end on the main loop. launchTask raises
 * the launch sequence and submits a TaskJob, which works through the collections in order on a
 * worker and gathers one result for each. The end notification then passes the results to
 * onJobComplete, which counts them, hands them on for publishing and tells the module that the
 * task is done. The sequence number ties a job to its launch: an older job is still counted and
 * published, but it cannot replace collector states or clear the handle of a newer one.
 */
#include "plugins/inventory_agent/tasks/task_job.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "core/sentry.h"
#include "plugins/inventory_agent/tasks/publisher.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace inventory_agent::tasks {
namespace {

constexpr std::string_view kCollectorComponent = "tasks-collector";
// A named empty list, because TaskJob keeps a reference to its collections and needs an object
// that outlives the job when the configuration has none.
const std::vector<CollectionItem> kNoCollections;
using MonoTime = base::TimeSource::MonoTime;

std::string dur(base::Duration d) { return base::FormatDuration(d); }

// A failure of one collection as an ordinary result with no data, so that it is reported beside
// the others instead of ending the job.
CollectionItemResponse failedResult(const std::string& id, int64_t now, int code, std::string message) {
  return CollectionItemResponse{.Id = id,
                                .Time = now,
                                .Status = std::string(kStatusFailed),
                                .Data = {},
                                .Error = ErrorResponse{code, std::move(message)}};
}

// One launch of a task. DoJob (worker) touches only the job's own members and
// the task's immutable configuration; the end notifications (main loop) hand
// the results to the task.
class TaskJob final : public core::SideJob {
 public:
  // Runs on the main loop inside launchTask, after the sequence was raised, so launchSeq_ is this
  // launch's own number. task_ is declared first because the members after it are initialised
  // through it. The states are a shared snapshot, not a copy of the table.
  TaskJob(std::shared_ptr<Task> task, Tasks& tasks)
      : task_(std::move(task)),
        launchSeq_(task_->LaunchSeq()),
        cfg_(task_->cfg()),
        id_(cfg_.Id),
        collections_(cfg_.CollectionItems ? *cfg_.CollectionItems : kNoCollections),
        registry_(tasks.registry()),
        log_(tasks.logger()),
        time_(tasks.time()),
        prevStates_(task_->StatesSnapshot()) {}

  base::Error DoJob(const base::Context& ctx) override;
  void OnCancelled() override;
  void OnError(const base::Error& err) override;
  base::Error OnJobDone() override;

 private:
  // An error from here ends the whole job and means that the context has ended; a collection's own
  // failure becomes a result and returns no error.
  base::Error executeCollection(const base::Context& ctx, size_t i);
  base::Error handleCollectionError(const base::Context& ctx, size_t i, const base::Error& err,
                                    base::Duration elapsed);
  void trackCollectionSuccess(size_t i, const CollectionItemResponse& r, base::Duration elapsed);
  int64_t nowMs() const { return base::UnixMilli(time_.Now()); }
  std::vector<CollectionItemResponse> buildCancelledResults();

  // Keeps the task alive while the job exists, and with it the configuration that cfg_, id_ and
  // collections_ refer to.
  std::shared_ptr<Task> task_;
  const uint64_t launchSeq_;
  // The task's configuration is immutable: the worker reads it in place.
  const TaskConfig& cfg_;
  const std::string& id_;
  const std::vector<CollectionItem>& collections_;
  const CollectorRegistry& registry_;
  core::Logger& log_;
  const base::TimeSource& time_;
  MonoTime start_{};
  // Tells a launch that ran from one refused at submission, which has no result list to report.
  bool ran_ = false;
  // Entry i belongs to collection i. Each finished collection adds exactly one entry and an
  // interrupted one adds none, so the size is also the index of the first collection without a
  // result.
  std::vector<CollectionItemResponse> results_;
  std::optional<std::string> body_;  // results_ encoded, once the job is done
  // Filled as collections start; it stays empty when DoJob did not run.
  std::vector<std::optional<MonoTime>> startedAt_;
  std::shared_ptr<const CollectorStates> prevStates_;  // none when empty
  // States from this launch alone, by collection id. They reach the task only through OnJobDone,
  // so those of a cancelled or failed launch are dropped.
  CollectorStates newStates_;
};

base::Error TaskJob::DoJob(const base::Context& ctx) {
  ran_ = true;
  results_.reserve(collections_.size());
  startedAt_.resize(collections_.size());
  start_ = time_.Monotonic();
  const std::string q = base::Quote(id_);
  size_t count = collections_.size();
  log_.Debugf("Task {} ({}) DoJob started with {} collections", q, cfg_.Name, count);
  // The launch may have been cancelled before a worker picked it up; no start time is set then, so
  // every collection is reported as not started.
  if (ctx.Done()) {
    log_.Warnf("Task {} cancelled before starting collections", q);
    return ctx.Err();
  }
  for (size_t i = 0; i < count; ++i) {
    if (ctx.Done()) {
      log_.Warnf("Task {} cancelled after {}/{} collections (task duration: {})", q, i, count,
                 dur(time_.Monotonic() - start_));
      return ctx.Err();
    }
    if (base::Error err = executeCollection(ctx, i); !err.ok()) return err;
  }
  log_.Infof("Task {} ({}) completed all {} collections in {}", q, cfg_.Name, count,
             dur(time_.Monotonic() - start_));
  // Reached only when every collection has a result. If encoding fails, results_ is still whole
  // and goes to the publisher unencoded.
  body_ = EncodeTaskResponse(id_, results_);
  return {};
}

base::Error TaskJob::executeCollection(const base::Context& ctx, size_t i) {
  const CollectionItem& ci = collections_[i];
  // Set before anything can fail or block, because buildCancelledResults tells a running
  // collection from one not started by this value.
  startedAt_[i] = time_.Monotonic();
  const CollectorRegistry::Registration* reg = registry_.Find(ci.Type);
  if (reg == nullptr) {
    log_.Errorf("Unknown collector type {} for collection {}", base::Quote(ci.Type), base::Quote(ci.Id));
    (void)core::ReportError(base::Errorf("unknown collector type {} for collection {} in task {}",
                                         base::Quote(ci.Type), base::Quote(ci.Id), base::Quote(id_)),
                            false, kCollectorComponent);
    // Added as a result with no error returned, so one unknown type does not keep the remaining
    // collections from running.
    results_.push_back(failedResult(ci.Id, nowMs(), kUnknownCollectorCode,
                                    fmt::format("Unknown collector type: {}", base::Quote(ci.Type))));
    return {};
  }
  // Stays null on the first run, or when this collection has had no OK response with a state so
  // far.
  CollectorState prev;
  if (prevStates_) {
    if (auto it = prevStates_->find(ci.Id); it != prevStates_->end()) prev = it->second;
  }
  // Holds references to the configuration, the logger and the clock; prev is moved in, which gives
  // the factory this job's own pointer to the old state.
  CollectFactoryParams params{ci, cfg_.Target, cfg_.Auth, log_, std::move(prev), time_};
  // A registration may hold an empty factory. Calling an empty std::function throws, so that case
  // is turned into an ordinary creation error.
  auto collector = reg->factory
                       ? reg->factory(params)
                       : base::Result<std::unique_ptr<Collector>>(base::Errorf("no factory registered"));
  if (!collector.ok()) {
    const base::Error& err = collector.error();
    log_.Errorf("Failed to create collector for collection {}: {}", base::Quote(ci.Id), err);
    (void)core::ReportError(
        base::Wrapf(err, "collector factory failed for collection {} (type {}) in task {}: {}",
                    base::Quote(ci.Id), base::Quote(ci.Type), base::Quote(id_), err),
        false, kCollectorComponent);
    results_.push_back(failedResult(ci.Id, nowMs(), kCollectorCreateFailedCode,
                                    fmt::format("Failed to create collector: {}", err)));
    return {};
  }
  CollectOutcome out = (*collector)->Collect(ctx);
  base::Duration elapsed = time_.Monotonic() - *startedAt_[i];
  // The error is checked first: when it is set, the response and state in the outcome are not
  // used.
  if (!out.Err.ok()) return handleCollectionError(ctx, i, out.Err, elapsed);
  // Must come before the response is moved away below. After a non-OK response nothing is stored,
  // so the task keeps the state of the last good run for this id.
  if (out.Response.Status == kStatusOK && out.State) newStates_[ci.Id] = std::move(out.State);
  trackCollectionSuccess(i, out.Response, elapsed);
  results_.push_back(std::move(out.Response));
  return {};
}

base::Error TaskJob::handleCollectionError(const base::Context& ctx, size_t i, const base::Error& err,
                                           base::Duration elapsed) {
  const CollectionItem& ci = collections_[i];
  size_t count = collections_.size();
  // No result is added here. The gap left at index i is what makes buildCancelledResults report
  // this collection as interrupted, with its running time. An error that arrives after the context
  // ended counts as cancellation, whatever its text.
  if (ctx.Done()) {
    log_.Warnf("Collection {}/{} {} ({}) CANCELLED after {} (task duration: {})", i + 1, count,
               base::Quote(ci.Id), ci.Name, dur(elapsed), dur(time_.Monotonic() - start_));
    return ctx.Err();
  }
  log_.Errorf("Collection {}/{} {} ({}) FAILED after {}: {}", i + 1, count, base::Quote(ci.Id), ci.Name,
              dur(elapsed), err);
  results_.push_back(failedResult(ci.Id, nowMs(), kCollectionFailedCode,
                                  fmt::format("Collection failed: {}", err.message())));
  return {};
}

// Logs the outcome only, and is also called for responses with a non-OK status that came without
// an error. A run of exactly kSlowCollection is not yet slow.
void TaskJob::trackCollectionSuccess(size_t i, const CollectionItemResponse& r, base::Duration elapsed) {
  const CollectionItem& ci = collections_[i];
  size_t n = i + 1, count = collections_.size();
  std::string q = base::Quote(ci.Id);
  if (r.Status == kStatusOK) {
    if (elapsed <= kSlowCollection) {
      log_.Debugf("Collection {}/{} {} completed in {}", n, count, q, dur(elapsed));
    } else {
      log_.Warnf("SLOW collection {}/{} {} ({}) took {}", n, count, q, ci.Name, dur(elapsed));
    }
  } else if (r.Error) {
    log_.Warnf(
        "Collection {}/{} {} ({}) returned non-OK status after {}: {} (error_code={}, error_message={})", n,
        count, q, ci.Name, dur(elapsed), r.Status, r.Error->Code, base::Quote(r.Error->Message));
  } else {
    log_.Warnf("Collection {}/{} {} ({}) returned non-OK status after {}: {}", n, count, q, ci.Name,
               dur(elapsed), r.Status);
  }
}

// Completes the list to one entry per collection. With five collections and a cancellation during
// the third, results_ holds two and three have a start time: the output is two finished results,
// one cancelled while running and two cancelled before their start. At most one can be in flight,
// as they run one after another.
std::vector<CollectionItemResponse> TaskJob::buildCancelledResults() {
  std::vector<CollectionItemResponse> out = results_;
  size_t k = out.size(), inFlight = 0, notStarted = 0;
  int64_t now = nowMs();
  MonoTime mono = time_.Monotonic();
  for (size_t j = k; j < collections_.size(); ++j) {
    CollectionItemResponse r{.Id = collections_[j].Id,
                             .Time = now,
                             .Status = std::string(kStatusCancelled),
                             .Data = {},
                             .Error = std::nullopt};
    // The size check matters when DoJob did not run: startedAt_ is then empty, and all collections
    // count as not started.
    if (j < startedAt_.size() && startedAt_[j]) {
      ++inFlight;
      auto ran = std::chrono::round<std::chrono::milliseconds>(mono - *startedAt_[j]);
      r.Error = ErrorResponse{
          kCancelledWhileRunningCode,
          fmt::format("Task cancelled while this collection was executing (ran for {})", dur(ran))};
    } else {
      ++notStarted;
      r.Error = ErrorResponse{kCancelledBeforeStartCode, "Task cancelled before this collection started"};
    }
    out.push_back(std::move(r));
  }
  log_.Infof("Task {} cancelled: reporting {} completed + {} in-flight + {} not-started collections",
             base::Quote(id_), k, inFlight, notStarted);
  return out;
}

void TaskJob::OnCancelled() {
  // No encoded body is passed, since this list is put together here on the main loop; the
  // publisher's worker encodes it.
  task_->onJobComplete(JobOutcome::kCancelled, buildCancelledResults(), launchSeq_);
}

void TaskJob::OnError(const base::Error& err) {
  // The partial results are still reported, and a refused launch passes a null list, which is not
  // the same as an empty one in the request body.
  log_.Errorf("Task {} failed: {}", base::Quote(id_), err);
  // A launch the pool refused never ran and has no result list.
  task_->onJobComplete(JobOutcome::kFailed, ran_ ? ResultList(results_) : std::nullopt, launchSeq_);
}

base::Error TaskJob::OnJobDone() {
  // storeStates copies the table when someone else holds it. Dropping this job's snapshot first
  // lets it change the table directly, unless another launch still reads it.
  prevStates_.reset();  // so that the task may change its states in place
  // Has to come before onJobComplete: once completion is announced a new launch may raise the
  // sequence, and storeStates would then drop these states as outdated.
  task_->storeStates(std::move(newStates_), launchSeq_);
  task_->onJobComplete(JobOutcome::kSuccess, std::move(results_), launchSeq_, std::move(body_));
  return {};
}

}  // namespace

Task::Task(Tasks& parent, std::shared_ptr<const TaskConfig> cfg)
    : parent_(parent),
      cfgOwner_(std::move(cfg)),
      cfg_(*cfgOwner_),
      quotedId_(base::Quote(cfg_.Id)),
      // The text depends on the immutable configuration only: made once, with
      // the task, it is copied into the log at each launch.
      launchMessage_(fmt::format("Launching task {} ({}) in layer {} with {} collections", quotedId_,
                                 cfg_.Name, cfg_.Layer, cfg_.CollectionCount())) {}

// A task may end on a worker, with the last job that kept it, after the module
// is gone: its timer is disarmed on the main loop before that, and an idle
// timer needs nothing from the module.
Task::~Task() {
  if (TimeoutArmed()) timeoutTimer_->Stop();
}

core::TimerCtx& Task::GetTw() { return parent_.timerCtx(); }

base::Error Task::launchTask() {
  // Raised before the job is built, because its constructor reads the number. From here on any
  // earlier job of this task counts as outdated.
  ++launchSeq_;
  TasksCounters& c = parent_.cnt();
  (IsPeriodic() ? c.periodicTaskLaunchAttempts : c.triggerTaskLaunchAttempts)++;
  parent_.logger().LogEncoded(core::Level::kInfo, launchMessage_);
  // A refused job may report its end while addJob is still running. The flag tells onJobComplete
  // to leave out jobEnded, as jobStarted was not called, and to leave the follow-up to the caller
  // of launchTask.
  submitting_ = true;
  auto handle = parent_.addJob(std::make_unique<TaskJob>(shared_from_this(), parent_));
  submitting_ = false;
  if (handle.ok()) {
    // Replaces the handle of an earlier launch, so cancelTask reaches the latest one only.
    sidejobCancel_ = std::move(*handle);
    parent_.jobStarted();
    return {};
  }
  const base::Error& err = handle.error();
  (IsPeriodic() ? c.periodicTaskLaunchFailed : c.triggerTaskLaunchFailed)++;
  parent_.logger().Errorf("Task {}: sidejob submission failed: {}", quotedId_, err);
  (void)core::ReportError(base::Wrapf(err, "task {} sidejob submission failed: {}", quotedId_, err), false,
                          "tasks");
  sidejobCancel_.reset();
  return err;
}

// Asks the job to stop and returns without waiting. The handle stays until onJobComplete clears
// it, and without a handle the call does nothing.
void Task::cancelTask() const {
  if (sidejobCancel_) sidejobCancel_->Cancel();
}

void Task::armTriggerTimeout() {
  // Zero or a negative value means that the task has no time limit, and no timer is created.
  if (cfg_.TimeoutSec <= 0) return;
  if (!timeoutTimer_) {
    timeoutTimer_ = std::make_unique<core::CHTimerAcc>();
    timeoutTimer_->SetCB(this, nullptr);
  }
  // Stopped first so that arming again starts the full time anew: with a limit of 30 s, armed at 0
  // s and again at 10 s, it ends at 40 s.
  timeoutTimer_->Stop();
  timeoutTimer_->Start(std::chrono::seconds(cfg_.TimeoutSec));
}

void Task::disarmTriggerTimeout() {
  if (timeoutTimer_) timeoutTimer_->Stop();
}

void Task::OnEvent(void*) { parent_.onTriggerTimeoutCB(*this); }

const CollectorStates& Task::States() const {
  // The method returns a reference, so a task without stored states needs a lasting empty table to
  // refer to.
  static const CollectorStates kNone;
  return collectorStates_ ? *collectorStates_ : kNone;
}

// Only the main loop copies the pointer, so a count of one means no launch
// reads the table.
void Task::storeStates(CollectorStates&& newStates, uint64_t launchSeq) {
  // States of an outdated launch are dropped so that they cannot overwrite newer ones. An empty
  // set changes nothing; it does not clear the table.
  if (launchSeq != launchSeq_ || newStates.empty()) return;
  if (!collectorStates_) {
    collectorStates_ = std::make_shared<CollectorStates>(std::move(newStates));
    return;
  }
  // Another holder is a job still reading its snapshot on a worker, so the change goes into a copy
  // and that job keeps the old table. The copy shares the states themselves.
  if (collectorStates_.use_count() > 1)
    collectorStates_ = std::make_shared<CollectorStates>(*collectorStates_);
  // Merged by id, not replaced: with a and b stored and only b new, a keeps the state of its last
  // OK run.
  for (auto& [id, state] : newStates) (*collectorStates_)[id] = std::move(state);
}

void Task::onJobComplete(JobOutcome outcome, ResultList results, uint64_t launchSeq,
                         std::optional<std::string> body) {
  // A launch that was overtaken is still counted and published below, but it must not clear the
  // newer launch's handle or announce the task as complete.
  bool latest = launchSeq == launchSeq_;
  if (latest) sidejobCancel_.reset();
  if (!submitting_) parent_.jobEnded();
  // Called before publish, which takes the results away by move.
  report(outcome, results);
  parent_.publish(cfg_.Id, std::move(results), std::move(body));
  // A refused submission completes inside launchTask, whose caller handles it.
  if (latest && !retired_ && !submitting_) parent_.onTaskComplete(*this);
}

void Task::report(JobOutcome outcome, const ResultList& results) {
  TasksCounters& c = parent_.cnt();
  bool periodic = IsPeriodic();
  (periodic ? c.periodicTaskCompleted : c.triggerTaskCompleted)++;
  const std::string& q = quotedId_;
  // A null list counts as zero collections, so a refused launch adds to the failed tasks but not
  // to the collection counters.
  size_t n = results ? results->size() : 0;
  switch (outcome) {
    case JobOutcome::kSuccess:
      (periodic ? c.periodicTaskSuccess : c.triggerTaskSuccess)++;
      parent_.logger().Infof("Task {} ({}) completed successfully with {} collections", q, cfg_.Name, n);
      break;
    case JobOutcome::kFailed:
      (periodic ? c.periodicTaskFailed : c.triggerTaskFailed)++;
      parent_.logger().Warnf("Task {} ({}) FAILED with {} partial results", q, cfg_.Name, n);
      break;
    case JobOutcome::kCancelled:
      (periodic ? c.periodicTaskCancelled : c.triggerTaskCancelled)++;
      parent_.logger().Warnf(
          "Task {} ({}) CANCELLED - context cancelled externally (check for shutdown/timeout/new-config)", q,
          cfg_.Name);
      break;
  }
  c.collectionReported += n;
  if (!results) return;
  // Every result falls into one of three counters, and any status other than OK or cancelled
  // counts as failed. A cancelled launch with two OK results out of five adds 5 to reported, 2 to
  // success and 3 to cancelled.
  for (const CollectionItemResponse& r : *results) {
    if (r.Status == kStatusOK) {
      c.collectionSuccess++;
    } else if (r.Status == kStatusCancelled) {
      c.collectionCancelled++;
    } else {
      c.collectionFailed++;
    }
  }
}

}  // namespace inventory_agent::tasks
