// Task: the runtime form of one task, and its launches as side jobs.
//
// A launch hands a job the task's collection list and a snapshot of the
// carried collector state (shared, not copied); a side-job worker runs the collections one after another
// through the collector registry, one result per collection, and a completed job encodes its results as the
// request body there, so that the publisher's single worker only sends bytes. When the job ends — done,
// failed or cancelled — the main loop counts the outcome, hands the results to
// the publisher, keeps the collectors' new state (latest launch only, and only
// from "OK" results) and tells the scheduler or the trigger handling that the
// task finished. Result codes made here: 590 unknown collector type, 591
// collector creation failed, 594 collection error, 597 cancelled before the
// collection started, 598 cancelled while it ran.
//
// A task is retired when a newer task list replaces or drops it: it is never
// launched again, and its jobs still complete and publish without moving the
// scheduler. launchSeq tells the latest launch from superseded ones.
//
// Thread contract: Task lives on the main loop and is touched only there; a job
// keeps it alive (shared ownership) and on the worker reads only the task's
// immutable configuration and the job's own members.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/logger.h"
#include "core/sidejob_context.h"
#include "core/timer_ctx.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace inventory_agent::tasks {

class Tasks;

enum class JobOutcome { kSuccess = 0, kFailed = 1, kCancelled = 2 };

using CollectorStates = std::map<std::string, CollectorState, std::less<>>;
using ResultList = std::optional<std::vector<CollectionItemResponse>>;

inline constexpr int kUnknownCollectorCode = 590;
inline constexpr int kCollectorCreateFailedCode = 591;
inline constexpr int kCollectionFailedCode = 594;
inline constexpr int kCancelledBeforeStartCode = 597;
inline constexpr int kCancelledWhileRunningCode = 598;
inline constexpr std::chrono::seconds kSlowCollection{10};

class Task final : public std::enable_shared_from_this<Task>, public core::CHTimerOnEventAndTw {
 public:
  // `cfg` is shared with the task list it came from.
  Task(Tasks& parent, std::shared_ptr<const TaskConfig> cfg);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const TaskConfig& cfg() const { return cfg_; }
  bool IsPeriodic() const { return cfg_.TaskType == kTaskTypePeriodic; }
  bool Retired() const { return retired_; }
  uint64_t LaunchSeq() const { return launchSeq_; }
  bool HasJob() const { return sidejobCancel_.has_value(); }
  const CollectorStates& States() const;
  // The states as they are now, for a launch to read while it runs: later
  // stores leave this snapshot as it is.
  std::shared_ptr<const CollectorStates> StatesSnapshot() const { return collectorStates_; }

  // Submits one launch. A refused submission completes the launch at once as
  // failed (published and counted) without telling the scheduler, and is
  // returned as an error.
  base::Error launchTask();
  // Hints that a launch of this task comes soon, so that the memory a launch
  // reads is on its way while the loop launches the tasks before it: the
  // objects of ten thousand tasks are rarely in the cache at a boundary.
  // Stage 1 asks for the task itself, stage 2 (later, with the task at hand)
  // for what it points to.
  void PrefetchLaunch(int stage) const {
    if (stage == 1) {
      for (size_t off = 0; off < sizeof(Task); off += 64)
        __builtin_prefetch(reinterpret_cast<const char*>(this) + off);
      return;
    }
    const char* cfg = reinterpret_cast<const char*>(&cfg_);
    for (size_t off = 0; off < sizeof(TaskConfig); off += 64) __builtin_prefetch(cfg + off);
    std::string_view msg = launchMessage_.json();
    for (size_t off = 0; off < msg.size(); off += 64) __builtin_prefetch(msg.data() + off);
  }
  // Cancels the running job, if any; it completes later as cancelled.
  void cancelTask() const;
  void retireTask() { retired_ = true; }
  // The cadence run (its cycle) of the latest periodic launch: a launch of a
  // cancelled run that ends after the next run began is not that run's.
  void setLaunchRun(int64_t cycle) { launchRun_ = cycle; }
  int64_t LaunchRun() const { return launchRun_; }

  // Trigger time limit, exact to the tick.
  void armTriggerTimeout();
  void disarmTriggerTimeout();
  bool TimeoutArmed() const { return timeoutTimer_ && timeoutTimer_->IsRunning(); }

  core::TimerCtx& GetTw() override;
  void OnEvent(void* arg) override;

  // Main loop, from the job's end notification.
  // `body`: the results already encoded as the request body, when the job did.
  void onJobComplete(JobOutcome outcome, ResultList results, uint64_t launchSeq,
                     std::optional<std::string> body = std::nullopt);
  void storeStates(CollectorStates&& newStates, uint64_t launchSeq);

 private:
  void report(JobOutcome outcome, const ResultList& results);

  Tasks& parent_;
  const std::shared_ptr<const TaskConfig> cfgOwner_;
  const TaskConfig& cfg_;
  const std::string quotedId_;                // for the log lines of every launch
  const core::EncodedMessage launchMessage_;  // the message logged at each launch
  bool retired_ = false;
  uint64_t launchSeq_ = 0;
  int64_t launchRun_ = 0;
  std::optional<core::JobHandle> sidejobCancel_;
  bool submitting_ = false;  // inside the submission of a launch
  // Made by the first arming: periodic tasks, nearly all of them, have none.
  std::unique_ptr<core::CHTimerAcc> timeoutTimer_;
  // Shared with the launches that read it; none while empty. Changed in place
  // only when no launch holds it, else replaced by a changed copy.
  std::shared_ptr<CollectorStates> collectorStates_;
};

}  // namespace inventory_agent::tasks
