/*
 * Takes task lists and drives their launches: periodic tasks in runs aligned to the clock, layer
 * by layer, and trigger tasks at once under a time limit. An accepted list replaces the desired
 * tables and prepares a plan per cadence; the live periodic tasks change only when their cadence
 * next starts a run. A scheduler tick starts the due cadences, launches go out as far as the
 * queues have room, and completions open the next layer. The module is built by NewTasks, runs
 * nothing before Start, and cannot be started again after Close.
 */
#include "plugins/inventory_agent/tasks/tasks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/quote.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"

namespace inventory_agent::tasks {
namespace {
constexpr std::string_view kConfigComponent = "tasks-config";
constexpr std::string_view kSchedulerComponent = "tasks-scheduler";
}  // namespace

// A missing clock or registry falls back to the shared default, and a tick that is not positive to
// the one from the environment. ThreadCtx is dereferenced here, so NewTasks checks it before it
// constructs the module.
Tasks::Tasks(TasksArgs args, core::Logger& log)
    : args_(std::move(args)),
      log_(log),
      time_(args_.Time != nullptr ? *args_.Time : base::RealTimeSource()),
      registry_(args_.Registry != nullptr ? *args_.Registry : GlobalCollectorRegistry()),
      tickSec_(args_.SchedulerTickSec > 0 ? args_.SchedulerTickSec : SchedulerTickSec()),
      timerCtx_(args_.TimerCtx),
      jobs_(*args_.ThreadCtx) {}

// Destroying an open module shuts it down in full; after an explicit Close this call returns at
// once.
Tasks::~Tasks() { Close(); }

// Builds the module in steps that depend on each other: counters, publisher, configuration (which
// is passed on to that publisher) and last the task list. A failure after construction destroys
// the half-built module, whose destructor runs Close, so Close must cope with a missing publisher
// and with timers that were not set up.
base::Result<std::unique_ptr<Tasks>> NewTasks(TasksArgs args) {
  bool verbose = args.Initial && args.Initial->Common && args.Initial->Common->Verbose;
  core::Logger& log = common::LoggerCreate("tasks", verbose);
  if (args.ThreadCtx == nullptr) return base::Errorf("tasks: tctx is nil");
  std::unique_ptr<Tasks> t(new Tasks(std::move(args), log));
  t->verbose_ = verbose;
  TasksCounters& c = t->cnt_;
  // The records point into the module's own counters, so the rest of the code counts with plain
  // increments. The zero flag is set for values that describe the present state, where 0 is a
  // reading of its own.
  auto rec = [](uint64_t* v, const char* name, const char* help, bool warn = false, bool zero = false,
                const char* unit = "num") {
    return core::CCounterRec{.Counter = v,
                             .Name = name,
                             .Help = help,
                             .Unit = unit,
                             .DumpZero = zero,
                             .Info = warn ? core::ScWarning : core::ScInfo};
  };
  auto db = core::NewCCounterDb(
      "tasks",
      {
          rec(&c.configUpdates, "configUpdates", "Static config update attempts received"),
          rec(&c.configUpdateOk, "configUpdateOk", "Static config updates applied successfully"),
          rec(&c.configUpdateFailed, "configUpdateFailed", "Static config updates that failed validation",
              true),
          rec(&c.tasksUpdates, "tasksUpdates", "Dynamic task list update attempts"),
          rec(&c.tasksUpdateOk, "tasksUpdateOk", "Dynamic task list updates applied successfully"),
          rec(&c.tasksUpdateFailed, "tasksUpdateFailed", "Dynamic task list updates that failed validation",
              true),
          rec(&c.currentPeriodicTasks, "currentPeriodicTasks",
              "Number of periodic tasks in current configuration", false, true),
          rec(&c.currentPeriodicCollections, "currentPeriodicCollections",
              "Total collection tasks across all configured periodic tasks", false, true),
          rec(&c.currentTriggerTasks, "currentTriggerTasks",
              "Number of trigger tasks in current configuration", false, true),
          rec(&c.currentTriggerCollections, "currentTriggerCollections",
              "Total collection tasks across all configured trigger tasks", false, true),
          rec(&c.lastTasksUpdateMs, "lastTasksUpdateMs",
              "Unix ms timestamp of last task configuration update", false, true, "ms"),
          rec(&c.schedulerCycles, "schedulerCycles", "Scheduler tick cycles executed"),
          rec(&c.schedulerCyclesMissed, "schedulerCyclesMissed",
              "Scheduler cycles missed due to main-loop delay", true),
          rec(&c.cadenceRunsStarted, "cadenceRunsStarted", "Cadence runs initiated"),
          rec(&c.cadenceRunsCompleted, "cadenceRunsCompleted", "Cadence runs that finished all layers"),
          rec(&c.cadenceRunsOverrunCancelled, "cadenceRunsOverrunCancelled",
              "Cadence runs cancelled because prior run was still active", true),
          rec(&c.layersLaunched, "layersLaunched", "Execution layers launched"),
          rec(&c.layersCompleted, "layersCompleted", "Execution layers completed (all tasks in layer done)"),
          rec(&c.periodicTaskLaunchAttempts, "periodicTaskLaunchAttempts",
              "Periodic task sidejob launch attempts"),
          rec(&c.periodicTaskLaunchFailed, "periodicTaskLaunchFailed",
              "Periodic task launches that failed (sidejob channel full)", true),
          rec(&c.periodicTaskCompleted, "periodicTaskCompleted",
              "Periodic tasks completed (success + failed + cancelled)"),
          rec(&c.periodicTaskSuccess, "periodicTaskSuccess", "Periodic tasks completed successfully"),
          rec(&c.periodicTaskFailed, "periodicTaskFailed", "Periodic tasks that failed", true),
          rec(&c.periodicTaskCancelled, "periodicTaskCancelled",
              "Periodic tasks cancelled (overrun or shutdown)", true),
          rec(&c.triggerTaskLaunchAttempts, "triggerTaskLaunchAttempts",
              "Trigger task sidejob launch attempts"),
          rec(&c.triggerTaskLaunchFailed, "triggerTaskLaunchFailed",
              "Trigger task launches that failed (sidejob channel full)", true),
          rec(&c.triggerTaskCompleted, "triggerTaskCompleted",
              "Trigger tasks completed (success + failed + cancelled)"),
          rec(&c.triggerTaskSuccess, "triggerTaskSuccess", "Trigger tasks completed successfully"),
          rec(&c.triggerTaskFailed, "triggerTaskFailed", "Trigger tasks that failed", true),
          rec(&c.triggerTaskCancelled, "triggerTaskCancelled",
              "Trigger tasks cancelled (task timeout timer fired, shutdown, or config change)", true),
          rec(&c.triggerDuplicateSkipped, "triggerDuplicateSkipped",
              "Trigger tasks skipped because same taskId already in-flight", true),
          rec(&c.collectionReported, "collectionReported",
              "Total collection responses reported (success + failed + cancelled)"),
          rec(&c.collectionSuccess, "collectionSuccess", "Collections completed successfully"),
          rec(&c.collectionFailed, "collectionFailed", "Collections that failed", true),
          rec(&c.collectionCancelled, "collectionCancelled", "Collections cancelled"),
          rec(&c.periodicTaskLaunchDeferred, "periodicTaskLaunchDeferred",
              "Periodic task launches that waited for room in the side-job or publisher queue"),
          rec(&c.periodicLaunchBacklog, "periodicLaunchBacklog",
              "Periodic task launches currently waiting for room", false, true),
      });
  t->cdbv_ = core::NewCCounterDbVec("tasks");
  t->cdbv_->Add(db);
  for (const auto& [type, reg] : t->registry_.All()) {
    // A collector type without counters of its own has a null counterDb and is passed over.
    if (reg.counterDb) t->cdbv_->Add(reg.counterDb);
  }
  // Read through the module, because args has been moved into it.
  const std::optional<ConfigUpdateMessage>& initial = t->args_.Initial;
  if (!initial) {
    base::Error err = base::Errorf("initial configuration message is nil");
    log.Errorf("Failed to create Tasks: {}", err);
    return err;
  }
  if (!initial->Config || !initial->Config->Publisher) {
    return base::Errorf("initial publisher configuration is missing in config message");
  }
  auto pub =
      NewPublisher({.ThreadCtx = t->args_.ThreadCtx,
                    .AgentId = t->args_.AgentId,
                    .HttpClient = t->args_.HttpClient,
                    .Initial = PublisherConfigUpdateMessage{initial->Common, initial->Config->Publisher},
                    .Time = t->args_.Time,
                    .QueueCapacity = t->args_.PublishQueueCapacity});
  if (!pub.ok()) {
    log.Errorf("Failed to create Publisher: {}", pub.error());
    return pub.error();
  }
  t->publisher_ = std::move(*pub);
  t->cdbv_->AddVec(*t->publisher_->GetCountersDbVec());
  if (base::Error err = t->onConfigChange(&*initial, true); !err.ok()) return err;
  // The list is the module's from here on: the arguments keep no copy of it.
  std::optional<std::vector<TaskConfig>> list = std::move(t->args_.Initial->Tasks);
  // Moving out of an optional leaves it engaged, so without the reset the arguments would still
  // seem to carry a list.
  t->args_.Initial->Tasks.reset();
  // An absent initial list is no error: updateTasks returns early and the module starts with empty
  // tables.
  if (base::Error err = t->updateTasks(std::move(list)); !err.ok()) {
    log.Errorf("Failed to apply initial dynamic tasks: {}", err);
    return err;
  }
  return t;
}

// ---- static configuration ----

base::Error Tasks::onConfigChange(const ConfigUpdateMessage* msg, bool strict) {
  // An absent part of the message means no change: verbosity, the configuration and its publisher
  // settings are each applied only when present. The refusals, for a null message or for a missing
  // Config in strict mode, come before any setting is touched.
  cnt_.configUpdates++;
  if (msg == nullptr) {
    cnt_.configUpdateFailed++;
    return base::Errorf("configuration message is nil");
  }
  if (!msg->Config && strict) {
    cnt_.configUpdateFailed++;
    return base::Errorf("config tasks is missing");
  }
  if (msg->Common && msg->Common->Verbose != verbose_) {
    verbose_ = msg->Common->Verbose;
    common::ApplyVerbose(log_, verbose_);
  }
  if (msg->Config) {
    if (!configuredConfig_) configuredConfig_.emplace();
    if (msg->Config->Publisher) configuredConfig_->Publisher = msg->Config->Publisher;
  }
  if (publisher_) {
    // The publisher gets the parts of this message, not the merged configuredConfig_; an empty
    // optional tells it that no publisher settings came along.
    publisher_->UpdateConfig(PublisherConfigUpdateMessage{
        msg->Common, msg->Config ? msg->Config->Publisher : std::optional<TasksPublisherConfig>()});
  }
  cnt_.configUpdateOk++;
  return {};
}

// The lenient path for later updates: a message without Config is accepted, and an error ends in
// the log instead of reaching the caller.
void Tasks::UpdateConfig(const ConfigUpdateMessage* msg) {
  if (base::Error err = onConfigChange(msg, false); !err.ok())
    log_.Errorf("Failed to update Tasks config: {}", err);
}

// ---- task lists ----

base::Error Tasks::UpdateTasks(std::optional<std::vector<TaskConfig>> list) {
  base::Error err = updateTasks(std::move(list));
  if (!err.ok()) log_.Errorf("Failed to update dynamic tasks: {}", err);
  return err;
}

// Counts and reports a refused list, then returns the error without the added wrapping, so that
// updateTasks can pass it straight on.
base::Error Tasks::rejectList(base::Error err) {
  cnt_.tasksUpdateFailed++;
  (void)core::ReportError(base::Wrapf(err, "tasks config validation failed: {}", err), false,
                          kConfigComponent);
  return err;
}

// Checks first and applies second: whatever can refuse the list runs before the desired tables
// change, so a refused list leaves the previous one in force. No list at all keeps the current
// tasks, while a list that is present but empty clears them.
base::Error Tasks::updateTasks(std::optional<std::vector<TaskConfig>> list) {
  if (!list) {
    log_.Debugf("No tasks payload provided; keeping current desired tasks unchanged");
    return {};
  }
  cnt_.tasksUpdates++;
  for (const TaskConfig& t : *list) {
    if (base::Error err = t.ValidateDefinitionWithTick(tickSec_); !err.ok())
      return rejectList(std::move(err));
  }
  // Interning works on one vector, so it has to happen before the split spreads the records over
  // two tables.
  InternTaskTexts(*list);
  auto [periodic, trigger] = partitionTasksByType(std::move(*list));
  if (periodic.empty() && trigger.empty()) {
    log_.Warnf(
        "Authoritative empty tasks list received \u2014 clearing all desired tasks (in-flight periodic runs "
        "cancelled)");
  }
  // planCadence looks for a live task only among those of the same cadence, so an id that moved to
  // another one would not find its object or its carried state. Only the current desired list is
  // compared: an id dropped by one accepted list may come back with another cadence in a later
  // one.
  for (const auto& [id, t] : periodic) {
    auto old = periodicDesiredCfg_.find(id);
    if (old != periodicDesiredCfg_.end() && old->second->CadenceSec != t.CadenceSec) {
      return rejectList(
          base::Errorf("task {} cadenceSec changed from {} to {}; cadence changes require a new taskId", id,
                       old->second->CadenceSec, t.CadenceSec));
    }
  }
  // Each definition is shared with the task built from it, not copied; one
  // the list repeats byte for byte keeps the copy the tasks already hold.
  std::map<std::string, std::shared_ptr<const TaskConfig>> desired;
  for (auto& [id, t] : periodic) {
    // This is the strict comparison. Keeping the old pointer lets planCadence recognise an
    // unchanged task by address, without comparing the definitions again.
    auto old = periodicDesiredCfg_.find(id);
    desired.emplace(id, old != periodicDesiredCfg_.end() && *old->second == t
                            ? old->second
                            : std::make_shared<const TaskConfig>(std::move(t)));
  }
  periodic.clear();
  periodicDesiredCfg_ = std::move(desired);
  triggerDesiredCfg_ = std::move(trigger);
  // A cadence whose reconciledEpoch differs from this number takes over the new list when its next
  // run starts.
  periodicDesiredEpoch_++;
  // The index has to be rebuilt first: the plans and the search for cadences that lost their tasks
  // both read it.
  rebuildDesiredIndex();
  planCadences();
  if (started_) {
    for (auto& [c, rec] : cadences_) {
      // A cadence outside the index does not come due, so no boundary would stop its run and the
      // remaining layers would still launch. Its record and live tasks stay, and a later list that
      // brings the cadence back finds them there.
      if (rec.runActive && !periodicDesiredByCadence_.contains(c)) {
        log_.Infof("cadence {}s lost all desired tasks \u2014 cancelling in-flight run", c);
        cancelActivePeriodicRun(rec);
      }
    }
    // Before Start the triggers stay in the desired table; Start launches those of the last
    // accepted list.
    processTriggerTasks(triggerDesiredCfg_);
  }
  updateGauges();
  cnt_.tasksUpdateOk++;
  if (!started_) log_.Infof("Tasks built but execution delayed until Start() is called");
  return {};
}

// Derives both views from periodicDesiredCfg_. The map is walked in id order, so the tasks of a
// layer launch by ascending id. Sorting the cadences makes the shortest start first: when 60, 300
// and 3600 fall due together, 60 is first to take room or a place in the admission queue.
void Tasks::rebuildDesiredIndex() {
  periodicDesiredByCadence_.clear();
  for (const auto& [id, t] : periodicDesiredCfg_) {
    if (t->CadenceSec > 0) periodicDesiredByCadence_[t->CadenceSec].push_back(t);
  }
  periodicDesiredCadences_.clear();
  for (const auto& [c, list] : periodicDesiredByCadence_) periodicDesiredCadences_.push_back(c);
  std::sort(periodicDesiredCadences_.begin(), periodicDesiredCadences_.end());
}

// The gauges are computed afresh from the desired tables. They describe what is configured, which
// may differ from the live tasks until the next boundary.
void Tasks::updateGauges() {
  uint64_t periodicCollections = 0, triggerCollections = 0;
  for (const auto& [id, t] : periodicDesiredCfg_) periodicCollections += t->CollectionCount();
  for (const auto& [id, t] : triggerDesiredCfg_) triggerCollections += t.CollectionCount();
  cnt_.currentPeriodicTasks = periodicDesiredCfg_.size();
  cnt_.currentTriggerTasks = triggerDesiredCfg_.size();
  cnt_.currentPeriodicCollections = periodicCollections;
  cnt_.currentTriggerCollections = triggerCollections;
  cnt_.lastTasksUpdateMs = static_cast<uint64_t>(base::UnixMilli(time_.Now()));
}

// Returns copies, periodic tasks first, that later updates do not touch. The triggers are those of
// the last accepted list, whether or not they have finished.
std::pair<std::optional<TasksConfig>, std::vector<TaskConfig>> Tasks::GetActiveConfig() const {
  std::vector<TaskConfig> all;
  all.reserve(periodicDesiredCfg_.size() + triggerDesiredCfg_.size());
  for (const auto& [id, t] : periodicDesiredCfg_) all.push_back(*t);
  for (const auto& [id, t] : triggerDesiredCfg_) all.push_back(t);
  return {configuredConfig_, std::move(all)};
}

base::Result<std::shared_ptr<Task>> Tasks::newTask(std::shared_ptr<const TaskConfig> cfg) {
  // An absent and an empty collection list both count 0. Validation does not look at this, so such
  // a task is left out on its own while the rest of the list still applies.
  if (cfg->CollectionCount() == 0)
    return base::Errorf("task {} has no collection items defined", base::Quote(cfg->Id));
  return std::make_shared<Task>(*this, std::move(cfg));
}

// ---- life cycle ----

void Tasks::Start() {
  if (started_) {
    log_.Warnf("Start() called but already started");
    return;
  }
  if (closed_) return;
  started_ = true;
  log_.Infof("Starting tasks execution");
  // The publisher starts before the first launch, which may follow further down in this same call.
  publisher_->Start();
  if (timerCtx_ == nullptr) timerCtx_ = &args_.ThreadCtx->GetTimerCtx();
  // Both timers call the same OnEvent and are told apart by the argument: null for the scheduler,
  // the timer's own address for admission.
  schedulerTimer_.SetCB(this, nullptr);
  admissionTimer_.SetCB(this, &admissionTimer_);
  schedulerTimerInit_ = true;
  armSchedulerTimer();
  // Triggers go out now, while periodic tasks wait for the first boundary.
  if (!triggerDesiredCfg_.empty()) processTriggerTasks(triggerDesiredCfg_);
}

// The order matters. closed_ comes first, so a second call returns at once; runs and triggers are
// cancelled next, then the timers stop so that no waiting launch is admitted, and the publisher
// closes before the jobs are cut off.
void Tasks::Close() {
  if (closed_) return;
  closed_ = true;
  log_.Warnf("=== CLOSING TASKS MODULE (shutdown initiated) ===");
  for (auto& [c, rec] : cadences_) cancelActivePeriodicRun(rec);
  cancelAllTriggerTasks();
  if (schedulerTimerInit_) {
    schedulerTimer_.Stop();
    admissionTimer_.Stop();
  }
  if (publisher_) publisher_->Close();
  // The cancelled jobs cannot reach the module (nor the closed publisher) any
  // more; say how many launches end unpublished.
  size_t running = 0;
  // Cancelling leaves the tasks in their tables, so those whose job has not ended can still be
  // counted here.
  for (auto& [c, rec] : cadences_) {
    for (auto& [layer, list] : rec.tasksByLayer) {
      for (auto& t : list) running += t->HasJob() ? 1 : 0;
    }
  }
  for (auto& [id, t] : triggerTasksByID_) {
    t->disarmTriggerTimeout();
    running += t->HasJob() ? 1 : 0;
  }
  jobs_.End();
  if (running > 0)
    log_.Warnf("{} task launches were still running at shutdown; their results are not published", running);
  started_ = false;
  log_.Warnf("=== Tasks module closed successfully ===");
}

// ---- scheduler ----

void Tasks::armSchedulerTimer() {
  // Period and clock are both taken in units of 10 ms, and the timer gets what is left up to the
  // next multiple of the period. With a tick of 60 seconds p is 6000; if t % p is 4500, the wait
  // is 1500 ticks, or 15 seconds. Exactly on a boundary it is the whole period, never 0.
  auto p = static_cast<uint64_t>(tickSec_) * 100;
  auto t = static_cast<uint64_t>(timerCtx_->GetUnixMilli() / 10);
  schedulerTimer_.StartTicks(p - t % p);
}

void Tasks::OnEvent(void* arg) {
  if (arg == &admissionTimer_) {
    admitWaiting();
    return;
  }
  runPeriodicSchedulerCycle();
  // Arming again from the current time keeps the boundaries on the clock: the time spent on a
  // cycle shortens the next wait.
  if (started_) armSchedulerTimer();
}

void Tasks::runPeriodicSchedulerCycle() {
  if (timerCtx_ == nullptr) {
    log_.Errorf("Timer context is nil, skipping periodic scheduler cycle");
    return;
  }
  // Rounds down to the boundary: with a tick of 60, the time 1000030 gives cycle 1000020.
  int64_t cycle = timerCtx_->GetUnixSec() / tickSec_ * tickSec_;
  // The first cycle pretends that the one before it was handled, so the time before Start is not
  // counted as missed.
  if (lastProcessedCycleSec_ == 0) lastProcessedCycleSec_ = cycle - tickSec_;
  // A clock that was set back can land on a boundary already handled, and running it again would
  // launch its cadences twice.
  if (cycle <= lastProcessedCycleSec_) {
    log_.Errorf("Scheduler tick ignored: current cycle {} already handled (last={})", cycle,
                lastProcessedCycleSec_);
    return;
  }
  // The difference includes the current cycle: from 600 to 780 with a tick of 60 it is 3, of which
  // 2 were missed. Missed cycles are not made up, so a cadence due only at one of them waits for
  // its next boundary.
  int64_t missed = (cycle - lastProcessedCycleSec_) / tickSec_;
  if (missed > 1) {
    cnt_.schedulerCyclesMissed += static_cast<uint64_t>(missed - 1);
    log_.Errorf("Scheduler missed {} cycles; resuming from current cycle {}", missed - 1, cycle);
    (void)core::ReportError(base::Errorf("scheduler missed {} cycles (last={}, current={})", missed - 1,
                                         lastProcessedCycleSec_, cycle),
                            false, kSchedulerComponent);
  }
  cnt_.schedulerCycles++;
  std::vector<int64_t> due;
  for (int64_t c : periodicDesiredCadences_) {
    // Cadences are aligned to the clock, not to Start: one of 300 is not due at 1000020 but is due
    // at 1000200.
    if (cycle % c == 0) due.push_back(c);
  }
  if (!due.empty()) {
    log_.Debugf("Scheduler cycle @{} due cadences=[{}]", cycle, fmt::join(due, " "));
    // The launches' jobs reach the workers, and their log lines the log, in
    // one hand-over each; the first wave is at most the room there is now.
    core::LogBatch lines;
    core::SideJobMgr::Batch batch(args_.ThreadCtx->GetSideJobMgr(), launchRoom());
    for (int64_t c : due) startCadencePeriodicRun(c, cycle);
  }
  lastProcessedCycleSec_ = cycle;
}

// Starts the run of one cadence at a boundary. A run that is still active is cancelled in favour
// of the new one. A newer task list is put in place between the two, when no run holds a position
// in the layers that are replaced.
void Tasks::startCadencePeriodicRun(int64_t c, int64_t cycle) {
  Cadence& rec = cadences_[c];
  rec.intervalSec = c;
  if (rec.runActive) {
    cnt_.cadenceRunsOverrunCancelled++;
    (void)core::ReportError(
        base::Errorf("periodic cadence {}s overrun: previous run still active at cycle {} \u2014 cancelling",
                     c, cycle),
        false, kSchedulerComponent);
    if (rec.waiting) {
      // This has to be read before the cancel below, which resets the position that unlaunched
      // works from.
      size_t n = unlaunched(rec);
      cnt_.schedulerCyclesMissed += n;
      log_.Errorf(
          "cadence {}s: {} deferred launches found no room before the boundary at {}; counted as missed", c,
          n, cycle);
    }
  }
  cancelActivePeriodicRun(rec);
  if (rec.reconciledEpoch != periodicDesiredEpoch_) {
    // An empty cadence is erased by this call, which leaves rec dangling, so the record is looked
    // up again afterwards.
    if (!reconcileCadenceRuntimeAtCycleStart(c)) return;
    cadences_[c].reconciledEpoch = periodicDesiredEpoch_;
  }
  Cadence& r = cadences_[c];
  cnt_.cadenceRunsStarted++;
  // The run must be active and carry its cycle before it advances: an inactive run is ignored, and
  // the cycle is stamped on each launch.
  r.runActive = true;
  r.runCycleStartSec = cycle;
  advancePeriodicRun(r);
}

// What the desired list makes of a cadence's live tasks: an unchanged task
// keeps its object (and carried state), a new or changed one gets a new
// object, in the list's order within each layer; the live tasks left out
// retire.
Tasks::CadencePlan Tasks::planCadence(int64_t c) {
  CadencePlan plan;
  std::unordered_map<std::string_view, std::shared_ptr<Task>> live;
  if (auto rec = cadences_.find(c); rec != cadences_.end()) {
    for (const auto& [layer, list] : rec->second.tasksByLayer) {
      for (const auto& t : list) {
        if (!t->Retired()) live.emplace(t->cfg().Id, t);
      }
    }
  }
  if (auto desired = periodicDesiredByCadence_.find(c); desired != periodicDesiredByCadence_.end()) {
    for (const std::shared_ptr<const TaskConfig>& cfg : desired->second) {
      auto& layer = plan.tasksByLayer[cfg->Layer];
      auto it = live.find(cfg->Id);
      if (it != live.end()) {
        // The map key is a view of the id inside the task, so the task is moved to a local owner
        // before its entry is erased.
        std::shared_ptr<Task> t = std::move(it->second);
        live.erase(it);
        // The address settles a definition that was repeated byte for byte. Under the looser rule
        // a task whose raw texts differ only in white space keeps its object, and with it the
        // older text.
        if (&t->cfg() == cfg.get() || taskDefinitionsEqual(t->cfg(), *cfg)) {
          layer.push_back(std::move(t));
          continue;
        }
        // The old task is only listed here, because the plan may wait for its boundary and until
        // then the old task stays live.
        plan.retire.push_back(std::move(t));
      }
      // If the new definition cannot be built, it is skipped, and the task it was to replace still
      // retires.
      auto t = newTask(cfg);
      if (!t.ok()) {
        log_.Errorf("Failed to create task {}: {}", base::Quote(cfg->Id), t.error());
        continue;
      }
      layer.push_back(std::move(*t));
    }
  }
  for (auto& [id, t] : live) plan.retire.push_back(std::move(t));
  // Dropping empty layers leaves the whole table empty when nothing could be built, which is how
  // reconciling sees that the cadence can go.
  std::erase_if(plan.tasksByLayer, [](const auto& layer) { return layer.second.empty(); });
  return plan;
}

// The plans of every cadence of an accepted list, made while no boundary
// waits for them: the live tasks they start from change only at a boundary,
// which then only puts its plan in place.
void Tasks::planCadences() {
  // Plans still waiting from an earlier list were never put in place, so they can be dropped and
  // made again from the live tasks.
  plans_.clear();
  for (const auto& [c, list] : periodicDesiredByCadence_) plans_.emplace(c, planCadence(c));
}

bool Tasks::reconcileCadenceRuntimeAtCycleStart(int64_t c) {
  // A plan serves one boundary, so it is taken out of the table; when none is waiting, it is made
  // on the spot.
  auto planned = plans_.extract(c);
  CadencePlan plan = planned.empty() ? planCadence(c) : std::move(planned.mapped());
  Cadence& rec = cadences_[c];
  for (auto& t : plan.retire) t->retireTask();
  rec.tasksByLayer = std::move(plan.tasksByLayer);
  rec.sortedLayers.clear();
  for (const auto& [layer, list] : rec.tasksByLayer) rec.sortedLayers.push_back(layer);
  if (rec.tasksByLayer.empty()) {
    cadences_.erase(c);
    return false;
  }
  return true;
}

// ---- admission ----
//
// Launches go out in waves no larger than the room left in the side-job queue
// and in the publisher's queue (less the results still to come from running
// launches), so that a burst waits instead of being dropped. A layer that
// finds no room waits in admissionQueue_; the admission timer gives the queue
// the room that frees up on every loop tick, front first, so cadences and
// their layers keep their order.

size_t Tasks::launchRoom() const {
  size_t jobs = args_.ThreadCtx->GetSideJobMgr().Room();
  size_t results = publisher_->QueueRoom();
  // Each running launch will still need a place in the publisher's queue. With 100 places free
  // there, 30 jobs in flight and 50 places free for jobs, the room is min(50, 70) = 50. The
  // comparison keeps the unsigned subtraction from wrapping.
  results = results > jobsInFlight_ ? results - jobsInFlight_ : 0;
  return std::min(jobs, results);
}

void Tasks::advancePeriodicRun(Cadence& rec) {
  // A waiting run already has its place in the queue and goes on only through admitWaiting, even
  // if its last running job ends meanwhile.
  if (!rec.runActive || rec.waiting) return;
  // While other cadences wait, this run is given no room and queues behind them instead of
  // overtaking.
  size_t room = admissionQueue_.empty() ? launchRoom() : 0;
  if (runLayers(rec, room)) {
    admissionQueue_.push_back(rec.intervalSec);
    rec.waiting = true;
    if (!admissionTimer_.IsRunning()) admissionTimer_.StartTicks(1);
  }
  updateBacklog();
}

// Carries a run as far as it can go; the position is kept in rec, so a later call resumes there.
// True means that the open layer ran out of room and the run must queue. False means that it waits
// for completions or has finished.
bool Tasks::runLayers(Cadence& rec, size_t& room) {
  while (rec.activeLayerIdx < rec.sortedLayers.size()) {
    if (!rec.layerOpen) {
      cnt_.layersLaunched++;
      rec.layerOpen = true;
      rec.nextTaskIdx = 0;
      rec.layerAccepted = rec.layerDeferred = false;
    }
    // For a layer that was launched in full this returns true at once, so a call made after its
    // last completion goes on to close it.
    if (!launchWave(rec, room)) return true;
    if (rec.runPending > 0) return false;
    // A layer whose launches were all refused has nothing pending: the run moves on at once, and
    // the layer is not counted as completed.
    if (rec.layerAccepted) cnt_.layersCompleted++;
    rec.layerOpen = false;
    rec.activeLayerIdx++;
  }
  cnt_.cadenceRunsCompleted++;
  resetRun(rec);
  return false;
}

bool Tasks::launchWave(Cadence& rec, size_t& room) {
  // How far ahead of the launch at hand the tasks to come are prefetched.
  constexpr size_t kPrefetchTask = 16, kPrefetchData = 8;
  const auto& layer = rec.tasksByLayer[rec.sortedLayers[rec.activeLayerIdx]];
  while (rec.nextTaskIdx < layer.size()) {
    if (rec.nextTaskIdx + kPrefetchTask < layer.size())
      layer[rec.nextTaskIdx + kPrefetchTask]->PrefetchLaunch(1);
    // The second stage reads members of the task, so it follows eight tasks behind the first,
    // which asked for the task itself.
    if (rec.nextTaskIdx + kPrefetchData < layer.size())
      layer[rec.nextTaskIdx + kPrefetchData]->PrefetchLaunch(2);
    Task& t = *layer[rec.nextTaskIdx];
    if (t.Retired()) {
      rec.nextTaskIdx++;
      continue;
    }
    if (room == 0) {
      // Counted once per layer, however many waves it takes: with 100 tasks and room for 30, the
      // wave stops at index 30 and counts 70 as deferred.
      if (!rec.layerDeferred) cnt_.periodicTaskLaunchDeferred += layer.size() - rec.nextTaskIdx;
      rec.layerDeferred = true;
      return false;
    }
    room--;  // a refused launch publishes at once: it takes room too
    rec.nextTaskIdx++;
    // The stamp ties the launch to this run; onPeriodicTaskComplete compares it with the active
    // cycle.
    t.setLaunchRun(rec.runCycleStartSec);
    if (t.launchTask().ok()) {
      // Only an accepted launch is waited for. A refused one does not report to the scheduler, so
      // counting it would hold the layer open.
      rec.runPending++;
      rec.layerAccepted = true;
    }
  }
  return true;
}

// Shares out the current room, front of the queue first. A cadence leaves the queue once it no
// longer lacks room, whether it has finished or waits for its jobs, and the timer is armed again
// for as long as one is left.
void Tasks::admitWaiting() {
  if (admissionQueue_.empty()) return;
  size_t room = launchRoom();
  core::LogBatch lines;
  core::SideJobMgr::Batch batch(args_.ThreadCtx->GetSideJobMgr(), room);
  while (!admissionQueue_.empty() && room > 0) {
    // The lookup relies on a queued cadence having a record: a record is erased only when a run
    // starts, after the cancel has taken the cadence out of the queue.
    Cadence& rec = cadences_.at(admissionQueue_.front());
    if (runLayers(rec, room)) break;  // still short of room: keeps its place
    admissionQueue_.pop_front();
    rec.waiting = false;
  }
  updateBacklog();
  if (!admissionQueue_.empty()) admissionTimer_.StartTicks(1);
}

// A cancelled run gives up its place, so if the next run of the cadence has to wait, it joins at
// the back.
void Tasks::leaveAdmissionQueue(Cadence& rec) {
  if (!rec.waiting) return;
  std::erase(admissionQueue_, rec.intervalSec);
  rec.waiting = false;
  updateBacklog();
}

// Counts the rest of the open layer only; the layers after it are not included, and without an
// open layer the result is 0.
size_t Tasks::unlaunched(Cadence& rec) {
  if (!rec.layerOpen) return 0;
  return rec.tasksByLayer[rec.sortedLayers[rec.activeLayerIdx]].size() - rec.nextTaskIdx;
}

// The queue holds cadences, not tasks, so the gauge adds up what each one has left: a cadence
// stopped at index 30 of 100 adds 70.
void Tasks::updateBacklog() {
  uint64_t n = 0;
  for (int64_t c : admissionQueue_) n += unlaunched(cadences_.at(c));
  cnt_.periodicLaunchBacklog = n;
}

// Counts a finished task towards the active run and opens the next layer after the last one.
// Completions that belong to no active run, to another cycle or to another layer are ignored.
void Tasks::onPeriodicTaskComplete(Task& task) {
  int64_t c = task.cfg().CadenceSec;
  if (c <= 0) return;
  auto it = cadences_.find(c);
  if (it == cadences_.end()) return;
  Cadence& rec = it->second;
  // A task last launched at 600 whose job ends during the run of 660 fails this test and leaves
  // the new run's count alone.
  if (!rec.runActive || rec.runCycleStartSec <= 0 || task.LaunchRun() != rec.runCycleStartSec) return;
  if (rec.activeLayerIdx >= rec.sortedLayers.size() ||
      task.cfg().Layer != rec.sortedLayers[rec.activeLayerIdx]) {
    return;
  }
  if (rec.runPending > 0) rec.runPending--;
  if (rec.runPending == 0) advancePeriodicRun(rec);
}

// Asks the jobs to stop and forgets the run at once, without waiting for them. Their completions
// arrive later and find either no active run or one with another cycle.
void Tasks::cancelActivePeriodicRun(Cadence& rec) {
  if (!rec.runActive) return;
  for (auto& [layer, list] : rec.tasksByLayer) {
    for (auto& t : list) t->cancelTask();
  }
  leaveAdmissionQueue(rec);
  resetRun(rec);
}

// Clears the position but not the tasks, nor the waiting flag, which is handled together with the
// queue. The accepted and deferred flags are set afresh when a layer opens.
void Tasks::resetRun(Cadence& rec) {
  rec.runActive = false;
  rec.runCycleStartSec = 0;
  rec.runPending = 0;
  rec.activeLayerIdx = 0;
  rec.layerOpen = false;
  rec.nextTaskIdx = 0;
}

// ---- completions ----

void Tasks::publish(const std::string& taskId, ResultList results, std::optional<std::string> body) {
  std::string q = base::Quote(taskId);
  if (!publisher_) {
    log_.Warnf("Cannot publish results for task {}: publisher not available.", q);
    return;
  }
  // A payload that finds the queue full is dropped, not tried again. Periodic launches are held
  // back by launchRoom to avoid this, while triggers launch without asking for room.
  if (!publisher_->Enqueue(MakePublishMessage(taskId, std::move(results), std::move(body)))) {
    log_.Warnf("Publisher queue full; dropped payload for task {}.", q);
    (void)core::ReportError(base::Errorf("publisher queue full: dropped payload for task {}", q), false,
                            "tasks-publisher");
  }
}

void Tasks::onTaskComplete(Task& task) {
  if (task.IsPeriodic()) {
    onPeriodicTaskComplete(task);
    return;
  }
  task.disarmTriggerTimeout();
  auto it = triggerTasksByID_.find(task.cfg().Id);
  // The entry goes only if it still holds this very task, not another one under the same id. From
  // then on a list that carries the id launches it again.
  if (it != triggerTasksByID_.end() && it->second.get() == &task) triggerTasksByID_.erase(it);
}

// ---- trigger tasks ----

void Tasks::processTriggerTasks(const TaskTable& table) {
  for (const auto& [id, cfg] : table) {
    // An id is taken from before its launch until its job has ended, so a list that repeats it in
    // the meantime does not start a second job.
    if (triggerTasksByID_.contains(id)) {
      cnt_.triggerDuplicateSkipped++;
      log_.Warnf(
          "Trigger {} already in-flight \u2014 skipping (backend contract: use unique taskId per intent)",
          base::Quote(id));
      continue;
    }
    // The task gets a copy of its own, since the table is replaced by the next list while the job
    // may still run.
    auto t = newTask(std::make_shared<const TaskConfig>(cfg));
    if (!t.ok()) {
      log_.Errorf("Failed to create trigger task {}: {}", base::Quote(id), t.error());
      continue;
    }
    std::shared_ptr<Task> task = *t;
    triggerTasksByID_.emplace(id, task);
    log_.Infof("Launching trigger task {} ({}) with timeout {}s", base::Quote(id), cfg.Name, cfg.TimeoutSec);
    task->armTriggerTimeout();
    // A refused launch does not report back as finished, so the timer and the table entry are
    // undone here.
    if (!task->launchTask().ok()) {
      task->disarmTriggerTimeout();
      triggerTasksByID_.erase(id);
    }
  }
}

void Tasks::onTriggerTimeoutCB(Task& task) {
  const TaskConfig& cfg = task.cfg();
  log_.Warnf("Trigger task {} ({}) timed out after {}s \u2014 cancelling", base::Quote(cfg.Id), cfg.Name,
             cfg.TimeoutSec);
  (void)core::ReportError(
      base::Errorf("trigger task {} ({}) timed out after {}s", base::Quote(cfg.Id), cfg.Name, cfg.TimeoutSec),
      false, "tasks-trigger");
  // This only asks the job to stop: the task keeps its entry, and its id stays taken, until the
  // completion arrives.
  task.cancelTask();
}

// The time limits are disarmed so that a cancelled task is not reported as timed out as well. The
// entries stay, and Close counts them afterwards.
void Tasks::cancelAllTriggerTasks() {
  for (auto& [id, t] : triggerTasksByID_) {
    t->disarmTriggerTimeout();
    t->cancelTask();
  }
}

// ---- views ----

std::shared_ptr<const Task> Tasks::PeriodicTask(const std::string& id) const {
  auto cfg = periodicDesiredCfg_.find(id);
  // The desired cadence narrows the search; an id that is no longer desired gives 0 and is looked
  // for in all cadences. The task found is the live one, which may lag behind the desired list
  // until the next boundary.
  int64_t c = cfg == periodicDesiredCfg_.end() ? 0 : cfg->second->CadenceSec;
  for (const auto& [cad, rec] : cadences_) {
    if (c != 0 && cad != c) continue;
    for (const auto& [layer, list] : rec.tasksByLayer) {
      for (const auto& t : list) {
        if (t->cfg().Id == id) return t;
      }
    }
  }
  return nullptr;
}

std::shared_ptr<const Task> Tasks::InFlightTrigger(const std::string& id) const {
  auto it = triggerTasksByID_.find(id);
  // Null covers both an id that was never launched and one whose job has ended.
  return it == triggerTasksByID_.end() ? nullptr : it->second;
}

bool Tasks::RunActive(int64_t cadenceSec) const {
  auto it = cadences_.find(cadenceSec);
  // A cadence without a record, such as one that has not started yet, counts as inactive.
  return it != cadences_.end() && it->second.runActive;
}

}  // namespace inventory_agent::tasks
