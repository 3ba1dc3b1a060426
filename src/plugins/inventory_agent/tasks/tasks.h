// Tasks: the module that owns the backend's task list and runs it.
//
// Periodic tasks are grouped by cadence; a cadence of c seconds runs at every
// UTC wall-clock multiple of c. A run launches its tasks layer by layer, lowest
// layer first, the next layer once every launched task of the current one has
// finished; a run still active when its cadence comes up again is cancelled and
// replaced. A layer's launches go out in waves bounded by the room in the
// side-job queue and in the publisher's queue (less the results still to come
// from running launches); the rest wait, in order, for room that frees up on
// the following loop ticks, and those still waiting when their cadence comes
// up again count as missed cycles. The scheduler timer fires on every
// multiple of the scheduler tick (timer context's virtual clock) and starts
// the due cadences in ascending order; cycles the loop could not handle in
// time are counted, never made up.
// A new task list is checked whole before anything changes; the objects of
// the tasks that changed are built at once, and each cadence puts them in
// place at its next run (a boundary only swaps them in); unchanged tasks keep
// their object and carried collector state. Trigger tasks run once per accepted
// list that holds them, within their time limit, never twice at once.
//
//   auto t = NewTasks({.Initial = msg, .ThreadCtx = &tctx, .AgentId = "42", .HttpClient = &client});
//   (*t)->Start();  ...  (*t)->UpdateTasks(list);  ...  (*t)->Close();
//
// Thread contract: everything on the main loop (timer callbacks, updates, job
// completions); no locks. Jobs go through a JobScope the module owns: after
// Close no job of the module calls back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/sidejob_context.h"
#include "core/timer_ctx.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/target_url.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "plugins/inventory_agent/tasks/publisher.h"
#include "plugins/inventory_agent/tasks/task_job.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace core {
class CThreadCtx;
}

namespace inventory_agent::tasks {

struct ConfigUpdateMessage {
  std::optional<common::CommonConfig> Common{};
  std::optional<TasksConfig> Config{};
  std::optional<std::vector<TaskConfig>> Tasks{};
};

struct TasksArgs {
  std::optional<ConfigUpdateMessage> Initial{};
  core::CThreadCtx* ThreadCtx = nullptr;
  std::string AgentId{};
  common::HttpClient* HttpClient = nullptr;
  // Seams for tests; when absent: the thread context's timer context, the real
  // clock, the process's collector registry and scheduler tick.
  core::TimerCtx* TimerCtx = nullptr;
  const base::TimeSource* Time = nullptr;
  const CollectorRegistry* Registry = nullptr;
  int SchedulerTickSec = 0;
  size_t PublishQueueCapacity = 0;  // the publisher's results queue; 5000 when 0
};

// Counts of the module, database "tasks" (plain integers: main loop only).
struct TasksCounters {
  uint64_t configUpdates = 0, configUpdateOk = 0, configUpdateFailed = 0, tasksUpdates = 0, tasksUpdateOk = 0,
           tasksUpdateFailed = 0, currentPeriodicTasks = 0, currentPeriodicCollections = 0,
           currentTriggerTasks = 0, currentTriggerCollections = 0, lastTasksUpdateMs = 0, schedulerCycles = 0,
           schedulerCyclesMissed = 0, cadenceRunsStarted = 0, cadenceRunsCompleted = 0,
           cadenceRunsOverrunCancelled = 0, layersLaunched = 0, layersCompleted = 0,
           periodicTaskLaunchAttempts = 0, periodicTaskLaunchFailed = 0, periodicTaskCompleted = 0,
           periodicTaskSuccess = 0, periodicTaskFailed = 0, periodicTaskCancelled = 0,
           triggerTaskLaunchAttempts = 0, triggerTaskLaunchFailed = 0, triggerTaskCompleted = 0,
           triggerTaskSuccess = 0, triggerTaskFailed = 0, triggerTaskCancelled = 0,
           triggerDuplicateSkipped = 0, collectionReported = 0, collectionSuccess = 0, collectionFailed = 0,
           collectionCancelled = 0, periodicTaskLaunchDeferred = 0, periodicLaunchBacklog = 0;
};

class Tasks final : public core::CHTimerOnEventAndTw {
 public:
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Start();
  void Close();
  void UpdateConfig(const ConfigUpdateMessage* msg);
  // Absent: nothing changes. An error leaves everything as it was.
  base::Error UpdateTasks(std::optional<std::vector<TaskConfig>> list);
  // The configured section and every desired task: periodic ones by id, then trigger ones by id.
  std::pair<std::optional<TasksConfig>, std::vector<TaskConfig>> GetActiveConfig() const;
  const std::shared_ptr<core::CCounterDbVec>& GetCountersDbVec() const { return cdbv_; }

  // The scheduler's and the admission's timer callback pair.
  core::TimerCtx& GetTw() override { return *timerCtx_; }
  void OnEvent(void* arg) override;
  // One scheduler cycle at the timer context's current time.
  void runPeriodicSchedulerCycle();

  const TasksCounters& counters() const { return cnt_; }
  Publisher* publisher() { return publisher_.get(); }
  // The current task object of a periodic id (over all cadences) and of an in-flight trigger id.
  std::shared_ptr<const Task> PeriodicTask(const std::string& id) const;
  std::shared_ptr<const Task> InFlightTrigger(const std::string& id) const;
  bool RunActive(int64_t cadenceSec) const;

  // For the tasks' and jobs' use (main loop).
  TasksCounters& cnt() { return cnt_; }
  core::Logger& logger() { return log_; }
  const base::TimeSource& time() const { return time_; }
  const CollectorRegistry& registry() const { return registry_; }
  core::TimerCtx& timerCtx() { return *timerCtx_; }
  base::Result<core::JobHandle> addJob(std::unique_ptr<core::SideJob> job) {
    return jobs_.Add(std::move(job));
  }
  // A launch's job was accepted / has ended (its result is on its way to the publisher).
  void jobStarted() { jobsInFlight_++; }
  void jobEnded() { jobsInFlight_--; }
  void publish(const std::string& taskId, ResultList results, std::optional<std::string> body);
  void onTaskComplete(Task& task);
  void onTriggerTimeoutCB(Task& task);

 private:
  struct Cadence {
    int64_t intervalSec = 0;
    std::map<int64_t, std::vector<std::shared_ptr<Task>>> tasksByLayer;
    std::vector<int64_t> sortedLayers;
    uint64_t reconciledEpoch = 0;
    bool runActive = false;
    int64_t runCycleStartSec = 0;
    int64_t runPending = 0;
    size_t activeLayerIdx = 0;
    // The active layer: opened (counted as launched), the next task to
    // launch, whether any launch was accepted, whether it had to wait for room.
    bool layerOpen = false;
    size_t nextTaskIdx = 0;
    bool layerAccepted = false;
    bool layerDeferred = false;
    bool waiting = false;  // in admissionQueue_
  };

  friend base::Result<std::unique_ptr<Tasks>> NewTasks(TasksArgs args);
  Tasks(TasksArgs args, core::Logger& log);

  base::Error onConfigChange(const ConfigUpdateMessage* msg, bool strict);
  base::Error updateTasks(std::optional<std::vector<TaskConfig>> list);
  base::Error rejectList(base::Error err);
  void rebuildDesiredIndex();
  void updateGauges();
  void armSchedulerTimer();
  void startCadencePeriodicRun(int64_t c, int64_t cycle);
  struct CadencePlan {
    std::map<int64_t, std::vector<std::shared_ptr<Task>>> tasksByLayer;
    std::vector<std::shared_ptr<Task>> retire;
  };
  CadencePlan planCadence(int64_t c);
  void planCadences();
  // False when the record was deleted (no task left).
  bool reconcileCadenceRuntimeAtCycleStart(int64_t c);
  void advancePeriodicRun(Cadence& rec);
  // Runs the active layers as far as `room` and completions allow; true when
  // the active layer waits for room.
  bool runLayers(Cadence& rec, size_t& room);
  // Launches what the room allows of the active layer; false while some of it waits.
  bool launchWave(Cadence& rec, size_t& room);
  size_t launchRoom() const;
  void admitWaiting();
  void leaveAdmissionQueue(Cadence& rec);
  size_t unlaunched(Cadence& rec);
  void updateBacklog();
  void onPeriodicTaskComplete(Task& task);
  void cancelActivePeriodicRun(Cadence& rec);
  static void resetRun(Cadence& rec);
  void processTriggerTasks(const TaskTable& table);
  void cancelAllTriggerTasks();
  base::Result<std::shared_ptr<Task>> newTask(std::shared_ptr<const TaskConfig> cfg);

  TasksArgs args_;
  core::Logger& log_;
  const base::TimeSource& time_;
  const CollectorRegistry& registry_;
  const int tickSec_;
  core::TimerCtx* timerCtx_ = nullptr;
  core::CHTimerAcc schedulerTimer_;
  bool schedulerTimerInit_ = false;
  bool verbose_ = false;
  bool started_ = false;
  bool closed_ = false;
  TasksCounters cnt_;
  std::shared_ptr<core::CCounterDbVec> cdbv_;
  std::unique_ptr<Publisher> publisher_;
  core::JobScope jobs_;

  // The periodic definitions by id; the tasks built from them share them.
  std::map<std::string, std::shared_ptr<const TaskConfig>> periodicDesiredCfg_;
  uint64_t periodicDesiredEpoch_ = 0;
  std::vector<int64_t> periodicDesiredCadences_;
  std::unordered_map<int64_t, std::vector<std::shared_ptr<const TaskConfig>>> periodicDesiredByCadence_;
  std::map<int64_t, Cadence> cadences_;
  // The accepted list's plan of each of its cadences, until that cadence's next run.
  std::map<int64_t, CadencePlan> plans_;
  int64_t lastProcessedCycleSec_ = 0;
  // Launches whose results are not with the publisher yet.
  size_t jobsInFlight_ = 0;
  // Cadences whose active layer waits for room, in arrival order; the timer
  // re-checks the room on every loop tick while any wait.
  std::deque<int64_t> admissionQueue_;
  core::CHTimerAcc admissionTimer_;
  TaskTable triggerDesiredCfg_;
  std::map<std::string, std::shared_ptr<Task>> triggerTasksByID_;
  std::optional<TasksConfig> configuredConfig_;
};

// Errors: "initial configuration message is nil", "initial publisher
// configuration is missing in config message", the publisher's errors and the
// initial task list's. The module is not started.
base::Result<std::unique_ptr<Tasks>> NewTasks(TasksArgs args);

}  // namespace inventory_agent::tasks
