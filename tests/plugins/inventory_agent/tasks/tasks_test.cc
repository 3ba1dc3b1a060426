// The tasks module on the real side-job pool and hand-off queue, with a timer
// context fed tick by tick on simulated time, publishing to backend-sim.
#include "plugins/inventory_agent/tasks/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/time_format.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/instant_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_recorder.h"
#include "tests/support/sim_loop.h"

namespace inventory_agent::tasks {
namespace {

using inventory_agent::testing::BackendSimProcess;
using inventory_agent::testing::WriteIdentityFile;
using namespace std::chrono_literals;

// The text must be a valid time, as the parse result is dereferenced at once. Divide by 1000 for
// the cycle numbers in logs and reports, which are in seconds.
int64_t Ms(const char* rfc3339) { return base::UnixMilli(*base::ParseRFC3339(rfc3339)); }

// Collector types whose behaviour the test steers:
//   "ok"     OK; carries a run count as its state and reports it as data
//   "flaky"  like "ok", but FAILED (with a state that must not be kept) while failNext is set
//   "gate"   waits for a token on the gate channel, or returns the cancellation
//   "fail"   returns an error; "badfactory" cannot be built
//   "slow"   takes the number of milliseconds its params give (on the test clock)
class Steered {
 public:
  // `advance` moves the test's clock (for "slow").
  explicit Steered(std::function<void(base::Duration)> advance) : advance_(std::move(advance)) {
    // The factories capture this object, so it must stay where it is and outlive the module that
    // was given its registry. They differ only in the kind they pass on to make.
    reg_.Register(
        "ok", [this](const CollectFactoryParams& p) { return make(p, Kind::kOk); }, nullptr);
    reg_.Register(
        "flaky", [this](const CollectFactoryParams& p) { return make(p, Kind::kFlaky); }, nullptr);
    reg_.Register(
        "gate", [this](const CollectFactoryParams& p) { return make(p, Kind::kGate); }, nullptr);
    reg_.Register(
        "fail", [this](const CollectFactoryParams& p) { return make(p, Kind::kFail); }, nullptr);
    reg_.Register(
        "slow", [this](const CollectFactoryParams& p) { return make(p, Kind::kSlow); }, nullptr);
    // The one type here that brings a counter database. Its factory returns an error, which the
    // module turns into a result with code 591 while the task's other collections go on.
    reg_.Register(
        "badfactory",
        [](const CollectFactoryParams&) -> base::Result<std::unique_ptr<Collector>> {
          return base::Errorf("no way");
        },
        core::NewCCounterDb("steeredCollector"));
  }
  const CollectorRegistry& registry() const { return reg_; }
  // Tokens stay in the channel until they are taken, so the gate may be opened before the
  // collection that needs it has been launched. One token lets one "gate" collection finish.
  void Open(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(gate_.TryPut(1));
  }
  // Returns a copy made under the lock, because the collections append to the list from the pool's
  // threads while the test reads it.
  std::vector<std::string> Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  void ClearStarted() {
    std::lock_guard l(mu_);
    started_.clear();
  }
  // Atomic because the test thread sets it while a job on another thread may read it.
  std::atomic<bool> failNext{false};

 private:
  enum class Kind { kOk, kFlaky, kGate, kFail, kSlow };
  class C final : public Collector {
   public:
    // The state of the previous run arrives here and is not updated later, so the run count can
    // grow only if the module builds a new collector for each run and passes in the state it kept.
    C(Steered& s, const CollectFactoryParams& p, Kind k)
        : s_(s), id_(p.Ci.Id), params_(p.Ci.Params.text()), prev_(p.PrevState), kind_(k) {}
    CollectOutcome Collect(const base::Context& ctx) override {
      {
        // The start is recorded before any waiting, so a collection held at the gate already shows
        // in Started(). Tests use this to know that a job is really under way before they cancel
        // it. The lock ends with this block; held across the wait at the gate, it would block
        // Started().
        std::lock_guard l(s_.mu_);
        s_.started_.push_back(id_);
      }
      CollectOutcome out;
      out.Response = {.Id = id_, .Time = 1, .Status = "OK", .Data = {}, .Error = {}};
      // Without a kept state this is run 1, otherwise the kept number plus one. The cast relies on
      // the states below being shared pointers to const int.
      int runs = prev_ ? *std::static_pointer_cast<const int>(prev_) + 1 : 1;
      switch (kind_) {
        case Kind::kFail:
          // An error in Err is different from a response that says FAILED: the module gives this
          // one its own code 594, while the 700 set further down is published unchanged.
          out.Err = base::Errorf("boom");
          return out;
        case Kind::kGate: {
          int token = 0;
          auto gate = s_.gate_;
          // Waits on the pool thread until a token arrives or the task's context is cancelled. The
          // cancellation is passed back in Err, which lets the module report the collection as
          // cancelled while executing.
          if (base::Error err = gate.Take(ctx, token); !err.ok()) out.Err = err;
          return out;
        }
        case Kind::kSlow:
          // The params are a bare number, for example 10001. Moving the test's clock instead of
          // sleeping makes the measured duration exact and costs no real time.
          s_.advance_(std::chrono::milliseconds(std::stoll(params_)));
          return out;
        case Kind::kFlaky:
          if (s_.failNext) {
            out.Response.Status = "FAILED";
            out.Response.Error = ErrorResponse{700, "device said no"};
            // A deliberately odd state: had the module kept it after a FAILED response, the next
            // run would report 101.
            out.State = std::make_shared<const int>(100);
            return out;
          }
          [[fallthrough]];
        case Kind::kOk:
          out.Response.Data = std::to_string(runs);
          out.State = std::make_shared<const int>(runs);
          return out;
      }
      return out;
    }

   private:
    Steered& s_;
    std::string id_, params_;
    CollectorState prev_;
    Kind kind_;
  };
  base::Result<std::unique_ptr<Collector>> make(const CollectFactoryParams& p, Kind k) {
    return std::unique_ptr<Collector>(new C(*this, p, k));
  }

  std::function<void(base::Duration)> advance_;
  CollectorRegistry reg_;
  base::Chan<int> gate_{1000};
  std::mutex mu_;
  std::vector<std::string> started_;
};

using testsupport::ReportRecorder;

// Item ids and names follow from the position: Periodic("A", 60, 0, {"ok", "gate"}) has the items
// A-c0 named n0 and A-c1 named n1. Tests look for these ids in Started() and in the published
// bodies. The same params text goes to each item.
TaskConfig Periodic(std::string id, int64_t cadence, int64_t layer, std::vector<std::string> types,
                    std::string params = "{}") {
  std::vector<CollectionItem> items;
  for (size_t i = 0; i < types.size(); ++i) {
    items.push_back({.Name = "n" + std::to_string(i),
                     .Id = fmt::format("{}-c{}", id, i),
                     .Type = types[i],
                     .Params = base::RawJson(params)});
  }
  // The id is copied and not moved, because the next initializer still reads it to form the name.
  return TaskConfig{.Id = id,
                    .Name = id + "-name",
                    .TaskType = "periodic",
                    .Target = {},
                    .Auth = {},
                    .CollectionItems = std::move(items),
                    .Layer = layer,
                    .CadenceSec = cadence,
                    .TimeoutSec = 0};
}
// Cadence and layer stay 0, as a trigger is launched when its list is applied and not at a
// boundary. The timeout is passed through unchecked, so a test can also build the refused value 0.
TaskConfig Trigger(std::string id, int64_t timeout, std::vector<std::string> types) {
  TaskConfig t = Periodic(std::move(id), 0, 0, std::move(types));
  t.TaskType = "trigger";
  t.TimeoutSec = timeout;
  return t;
}

// backend-sim on loopback and the configuration that publishes to it.
class BackendFixture : public ::testing::Test {
 protected:
  // The identity file has to exist before backend-sim starts with it, and the token and port can
  // be read only once it runs. Its agent id, 42, is the one the tests pass to NewTasks.
  void SetUp() override {
    testing::BackendSimOptions opts;
    opts.identityFile = WriteIdentityFile("42", "agent-token-tasks-3");
    ASSERT_TRUE(sim_.Start(opts).ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
    jwt_ = sim_.Jwt();
  }

  // Without a value the message carries no task list, which the module treats differently from an
  // empty list: the first changes nothing, the second removes the tasks.
  ConfigUpdateMessage Message(std::optional<std::vector<TaskConfig>> list) {
    TasksConfig cfg;
    cfg.SetDefault("0");
    cfg.Publisher->TargetURL.Host = "127.0.0.1";
    cfg.Publisher->TargetURL.Port = static_cast<uint32_t>(sim_.port());
    return {common::CommonConfig{true, jwt_}, cfg, std::move(list)};
  }
  // The bodies backend-sim received for `taskId`, in order, once `n` arrived.
  std::vector<nlohmann::json> Published(const std::string& taskId, size_t n) {
    std::vector<nlohmann::json> out;
    // Returns whatever has arrived when the wait ends, even if that is fewer than n, so callers
    // check the size before they index. More than n are returned as well, which lets the size
    // check catch a result published twice.
    testsupport::Eventually([&] {
      // Each poll reads the full record list again; without the clear, bodies from an earlier poll
      // would be counted twice.
      out.clear();
      auto records = sim_.Control("GET", "/sim/records?endpoint=data");
      if (!records.ok()) return false;
      for (auto& r : *records) {
        if (r["body"]["id"] == taskId) out.push_back(r["body"]);
      }
      return out.size() >= n;
    });
    return out;
  }
  // How many bodies backend-sim received per task id.
  std::map<std::string, int> PublishedCounts() {
    // Reads the records once and does not wait, so the publisher has to be drained before the
    // call.
    std::map<std::string, int> out;
    auto records = sim_.Control("GET", "/sim/records?endpoint=data");
    EXPECT_TRUE(records.ok());
    // A failed EXPECT does not leave the function, so this test guards the dereference.
    if (records.ok()) {
      for (auto& r : *records) out[r["body"]["id"].get<std::string>()]++;
    }
    return out;
  }

  BackendSimProcess sim_;
  common::CloudHttpClient client_;
  std::string jwt_;
};

// The test thread plays the part of the loop thread. Tick moves simulated time and fires timers,
// while Settle runs the completions that finished side jobs have handed over. Until Settle is
// called the module does not learn that a job has ended, so a test can stop between the two and
// look at the state in between.
class TasksTest : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // This timer context has no ticker of its own: it moves only when Tick drives it, so nothing
    // fires behind the test's back.
    tw_ = core::NewTimerCtxNoTicker(clock_);
  }
  void TearDown() override {
    // The module holds plain pointers to the thread context, so it has to go before the context is
    // deleted.
    tasks_.reset();
    if (tctx_) tctx_->Delete();
  }
  // Replaces the thread context, so it must not be called again while a module built on the
  // previous one is alive. With workers set to 0 the pool refuses the jobs it is given, which is
  // how the refused launches are tested.
  TasksArgs Args(std::optional<std::vector<TaskConfig>> list, int64_t workers = 8, size_t publishQueue = 0) {
    tctx_ = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = workers});
    return TasksArgs{.Initial = Message(std::move(list)),
                     .ThreadCtx = tctx_.get(),
                     .AgentId = "42",
                     .HttpClient = &client_,
                     .TimerCtx = tw_.get(),
                     .Time = &clock_,
                     .Registry = &steered_.registry(),
                     .SchedulerTickSec = 60,
                     .PublishQueueCapacity = publishQueue};
  }
  Tasks& Make(std::optional<std::vector<TaskConfig>> list, int64_t workers = 8, size_t publishQueue = 0) {
    auto t = NewTasks(Args(std::move(list), workers, publishQueue));
    EXPECT_TRUE(t.ok()) << t.error().message();
    // The module is created but not started, so a test can set up its collectors, or check that
    // nothing runs yet, before it calls Start.
    tasks_ = std::move(*t);
    return *tasks_;
  }

  // Runs `n` completions on this thread, the loop thread, as the main loop would.
  bool Settle(size_t n) {
    auto& mgr = tctx_->GetAsyncHandlerMgr();
    auto ch = mgr.GetC();
    // One completion belongs to one task launch, however many collections the task has: a trigger
    // with six collections needs Settle(1). Handling a completion may itself launch the next
    // layer, whose jobs then need a later call.
    for (size_t i = 0; i < n; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      core::HandOff item;
      // The time limit turns a completion that does not come into a failed assertion instead of a
      // test that hangs.
      if (!ch.Take(ctx, item).ok()) return false;
      (void)mgr.Handle(*tctx_, std::move(item));
    }
    return true;
  }
  void Tick(uint64_t n = 1) {
    for (uint64_t i = 0; i < n; ++i) {
      // The clock moves first, so that timer callbacks see the new time. One tick is 10 ms, hence
      // 100 ticks are a second and Tick(500) covers a 5 s limit.
      clock_.Advance(10ms);
      // Steps from the wheel's own time and not from the clock, since a "slow" collection moves
      // the clock alone. The wheel thus moves by one tick per round in either case.
      tw_->HandleTicksMainLoop(tw_->GetUnixMilli() + 10);
    }
  }
  void AdvanceTo(const char* rfc3339) {
    // The target itself is included, so a cycle due at 10:00:00 has run on return. The jobs it
    // launched may still be running, which is why a Settle usually follows.
    int64_t target = Ms(rfc3339);
    while (tw_->GetUnixMilli() < target) Tick();
  }
  // Starts the module on a list of two 60 s tasks A and B and runs their
  // cycle at 10:00; their task objects.
  std::pair<std::shared_ptr<const Task>, std::shared_ptr<const Task>> StartAB(std::vector<TaskConfig> list) {
    Tasks& t = Make(std::move(list));
    t.Start();
    AdvanceTo("2026-12-21T10:00:00Z");
    EXPECT_TRUE(Settle(2));
    // The shared pointers keep the first task objects alive, so a test can still compare them and
    // ask whether they were retired after the module has replaced them.
    return {t.PeriodicTask("A"), t.PeriodicTask("B")};
  }
  // The start lies 30 s before a full minute that is also a five-minute and an hour boundary, so
  // the cadences used here all fall due in the first cycle. Members are destroyed from the last to
  // the first, which lets the module go before the contexts, collectors and clock it points to.
  testsupport::InstantTime clock_{*base::ParseRFC3339("2026-12-21T09:59:30Z")};
  Steered steered_{[this](base::Duration d) { clock_.Advance(d); }};
  std::unique_ptr<core::TimerCtx> tw_;
  std::unique_ptr<core::CThreadCtx> tctx_;
  std::unique_ptr<Tasks> tasks_;
};

// One task whose six collections end in different ways shows that a failure does not stop those
// after it and that the results keep the order of the list.
TEST_F(TasksTest, CollectionsRunInOrderWithTheirCodes) {
  ReportRecorder reports;
  Tasks& t =
      Make(std::vector<TaskConfig>{Trigger("T", 60, {"ok", "nope", "badfactory", "fail", "flaky", "ok"})});
  // Set before Start, because the job may run as soon as the trigger is launched.
  steered_.failNext = true;
  t.Start();
  ASSERT_TRUE(Settle(1));
  auto bodies = Published("T", 1);
  ASSERT_EQ(bodies.size(), 1u);
  const auto& data = bodies[0]["data"];
  ASSERT_EQ(data.size(), 6u);
  std::vector<std::string> status;
  std::vector<int> codes;
  for (const auto& r : data) {
    status.push_back(r["status"]);
    // A 0 in the list means that the result has no error field.
    codes.push_back(r.contains("error") ? r["error"]["code"].get<int>() : 0);
  }
  EXPECT_EQ(status, (std::vector<std::string>{"OK", "FAILED", "FAILED", "FAILED", "FAILED", "OK"}));
  // 590 is an unknown type, 591 a factory that failed and 594 an error returned by the collector;
  // 700 was chosen by the collector and passes through as it is.
  EXPECT_EQ(codes, (std::vector<int>{0, 590, 591, 594, 700, 0}));
  EXPECT_EQ(data[1]["error"]["message"], "Unknown collector type: \"nope\"");
  EXPECT_EQ(data[2]["error"]["message"], "Failed to create collector: no way");
  EXPECT_EQ(data[3]["error"]["message"], "Collection failed: boom");
  EXPECT_EQ(data[1]["id"], "T-c1");
  // T-c1 and T-c2 are missing because no collector could be built for them. T-c4 did run, although
  // it reported FAILED.
  EXPECT_EQ(steered_.Started(), (std::vector<std::string>{"T-c0", "T-c3", "T-c4", "T-c5"}));

  const TasksCounters& c = t.counters();
  EXPECT_EQ(c.triggerTaskLaunchAttempts, 1u);
  EXPECT_EQ(c.triggerTaskCompleted, 1u);
  // The task counts as a success although four of its collections failed: the job ran to its end,
  // and the failures are counted per collection.
  EXPECT_EQ(c.triggerTaskSuccess, 1u);
  EXPECT_EQ(c.collectionReported, 6u);
  EXPECT_EQ(c.collectionSuccess, 2u);
  EXPECT_EQ(c.collectionFailed, 4u);
  EXPECT_EQ(t.InFlightTrigger("T"), nullptr);
  auto r = reports.Reports();
  EXPECT_NE(
      std::find(r.begin(), r.end(),
                "tasks-collector|unknown collector type \"nope\" for collection \"T-c1\" in task \"T\""),
      r.end());
  EXPECT_NE(
      std::find(
          r.begin(), r.end(),
          "tasks-collector|collector factory failed for collection \"T-c2\" (type \"badfactory\") in task "
          "\"T\": no way"),
      r.end());
  // The collector family's counter database joined the module's vector.
  std::vector<std::string> dbs;
  for (const auto& db : t.GetCountersDbVec()->Vec()) dbs.push_back(db->BaseName());
  // Of the registered types only "badfactory" has a database, so one name stands between the
  // module's own and the publisher's.
  EXPECT_EQ(dbs, (std::vector<std::string>{"tasks", "steeredCollector", "tasksPublisher"}));
}

TEST_F(TasksTest, TriggerCancelledAtItsLimitMidTask) {
  test::LogCapture logs;
  Tasks& t = Make(std::vector<TaskConfig>{Trigger("T", 5, {"ok", "gate", "ok", "ok"})});
  Tick(100);
  EXPECT_TRUE(steered_.Started().empty());  // triggers wait for Start
  t.Start();
  // Waits until the second collection sits at the gate. Otherwise the limit could strike before it
  // began, and it would be reported with 597 instead of 598.
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 2; }));
  ASSERT_NE(t.InFlightTrigger("T"), nullptr);
  // 499 ticks are 4.99 s, one tick short of the limit, so the job must still be untouched.
  Tick(499);
  EXPECT_TRUE(t.InFlightTrigger("T")->HasJob());
  EXPECT_EQ(logs.LinesContaining("timed out after 5s").size(), 0u);
  Tick(1);  // 5 s after the launch: the limit
  // Log lines are JSON, so the quotes around the id are searched for in their escaped form.
  EXPECT_EQ(logs.LinesContaining("Trigger task \\\"T\\\" (T-name) timed out after 5s").size(), 1u);
  EXPECT_NE(t.InFlightTrigger("T"), nullptr);  // in flight until the job has ended
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(t.InFlightTrigger("T"), nullptr);
  EXPECT_EQ(t.counters().triggerTaskCancelled, 1u);
  // The collection at the gate and the two that had not started; the first one had already
  // finished and keeps its OK.
  EXPECT_EQ(t.counters().collectionCancelled, 3u);
  EXPECT_EQ(t.counters().collectionSuccess, 1u);
  auto bodies = Published("T", 1);
  ASSERT_EQ(bodies.size(), 1u);
  const auto& d = bodies[0]["data"];
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0]["status"], "OK");
  EXPECT_EQ(d[1]["status"], "CANCELLED");
  EXPECT_EQ(d[1]["error"]["code"], 598);
  // A search that may match only at position 0 is a prefix test; the measured run time that
  // follows is left out of the comparison.
  EXPECT_EQ(d[1]["error"]["message"].get<std::string>().rfind(
                "Task cancelled while this collection was executing (ran for ", 0),
            0u);
  EXPECT_EQ(d[2]["error"]["code"], 597);
  EXPECT_EQ(d[3]["error"]["message"], "Task cancelled before this collection started");
  // The collections that did not start carry one common time instead of one each.
  EXPECT_EQ(d[2]["time"], d[3]["time"]);
}

TEST_F(TasksTest, TriggerDoneInTimeStopsItsTimerAndDuplicatesAreSkipped) {
  test::LogCapture logs;
  std::vector<TaskConfig> list{Trigger("T", 60, {"gate"})};
  Tasks& t = Make(list);
  t.Start();
  // The list is accepted, but the trigger is not launched again while its first run is in flight.
  // The skip has its own counter, and the launch attempts stay at 1.
  ASSERT_TRUE(t.UpdateTasks(list).ok());  // the same id while its first run goes on
  EXPECT_EQ(t.counters().triggerDuplicateSkipped, 1u);
  EXPECT_EQ(t.counters().triggerTaskLaunchAttempts, 1u);
  ASSERT_TRUE(t.UpdateTasks(std::vector<TaskConfig>{}).ok());  // a list without it leaves the run alone
  EXPECT_TRUE(t.InFlightTrigger("T")->HasJob());
  Tick(200);
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(t.InFlightTrigger("T"), nullptr);
  EXPECT_EQ(t.counters().triggerTaskSuccess, 1u);
  // 6000 ticks are another 60 s, which puts the time 62 s after the launch; a timer still running
  // would have logged the timeout by now.
  Tick(6000);  // well past the limit: the timer was stopped
  EXPECT_TRUE(logs.LinesContaining("timed out").empty());
  EXPECT_EQ(t.counters().triggerTaskCancelled, 0u);
  // Completed: the same id in a later list runs again.
  steered_.Open();
  ASSERT_TRUE(t.UpdateTasks(list).ok());
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(t.counters().triggerTaskLaunchAttempts, 2u);
  EXPECT_EQ(Published("T", 2).size(), 2u);
}

TEST_F(TasksTest, CadencesAtAFiveMinuteBoundaryShortestFirst) {
  test::LogCapture logs;
  // The longer cadence comes first in the list, so the order seen below is due to the scheduler
  // and not to the input.
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("F", 300, 0, {"ok"}), Periodic("S", 60, 0, {"ok"})});
  t.Start();
  // One tick before the boundary no cycle may have run yet.
  AdvanceTo("2026-12-21T09:59:59.990Z");
  EXPECT_EQ(t.counters().schedulerCycles, 0u);
  Tick();
  EXPECT_EQ(t.counters().schedulerCycles, 1u);
  EXPECT_EQ(t.counters().cadenceRunsStarted, 2u);
  ASSERT_TRUE(Settle(2));
  EXPECT_EQ(t.counters().cadenceRunsCompleted, 2u);
  EXPECT_EQ(logs.LinesContaining(fmt::format("Scheduler cycle @{} due cadences=[60 300]",
                                             Ms("2026-12-21T10:00:00Z") / 1000))
                .size(),
            1u);
  // The 60-second run was launched first.
  auto launches = logs.LinesContaining("Launching task");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(launches[0].find("\\\"S\\\""), std::string::npos);
  // Next minute: only the 60-second cadence.
  AdvanceTo("2026-12-21T10:01:00Z");
  // 10:01 is a multiple of 60 s but not of 300 s, so the two runs of 10:00 are joined by a single
  // one.
  EXPECT_EQ(t.counters().cadenceRunsStarted, 3u);
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(t.counters().schedulerCyclesMissed, 0u);
  EXPECT_EQ(Published("S", 2).size(), 2u);
  EXPECT_EQ(Published("F", 1).size(), 1u);
}

// The launch line's text is made once per task and kept: every launch logs
// it, JSON-encoded as any other message, also with a name that needs escapes.
TEST_F(TasksTest, EveryLaunchLogsTheSameEncodedLine) {
  test::LogCapture logs;
  TaskConfig cfg = Periodic("odd", 60, 2, {"ok"});
  cfg.Name = "name \"quoted\" back\\slash caf\xc3\xa9 tab\t";
  Tasks& t = Make(std::vector<TaskConfig>{cfg});
  t.Start();
  AdvanceTo("2026-12-21T10:00:00Z");
  ASSERT_TRUE(Settle(1));
  AdvanceTo("2026-12-21T10:01:00Z");
  ASSERT_TRUE(Settle(1));
  const std::string want = "Launching task \"odd\" (" + cfg.Name + ") in layer 2 with 1 collections";
  auto lines = logs.LinesContaining("Launching task");
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    // Checked in two ways: parsing gives back the plain text, and the raw line must hold the same
    // bytes the JSON library writes, with quotes, backslash and tab escaped and the accented
    // letter left as it is.
    EXPECT_EQ(nlohmann::json::parse(line)["msg"], want);
    EXPECT_NE(line.find(R"("msg":)" + nlohmann::json(want).dump() + ","), std::string::npos) << line;
  }
}

// Layers are sorted by number, negative ones included, and need not be consecutive: here they run
// as -1, 0 and 10 although the list begins with 10. The gate holds each layer, so the test can see
// that the next one has not begun.
TEST_F(TasksTest, LayersRunInOrderEachAfterThePrevious) {
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("top", 60, 10, {"gate"}), Periodic("a", 60, 0, {"gate"}),
                                          Periodic("b", 60, 0, {"gate"}), Periodic("low", 60, -1, {"gate"})});
  t.Start();
  AdvanceTo("2026-12-21T10:00:00Z");
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 1; }));
  EXPECT_EQ(steered_.Started(), std::vector<std::string>{"low-c0"});
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 3; }));
  // A single token lets one of the two tasks of layer 0 finish; which of them gets it does not
  // matter.
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(steered_.Started().size(), 3u);  // "top" waits for both of layer 0
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 4; }));
  EXPECT_EQ(steered_.Started()[3], "top-c0");
  EXPECT_TRUE(t.RunActive(60));
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  // The run stays active until the last layer's completion has been handled on the loop, not just
  // until its job has ended.
  EXPECT_FALSE(t.RunActive(60));
  EXPECT_EQ(t.counters().layersLaunched, 3u);
  EXPECT_EQ(t.counters().layersCompleted, 3u);
  EXPECT_EQ(t.counters().cadenceRunsCompleted, 1u);
}

TEST_F(TasksTest, OverrunOfALateLayerCancelsAndReplaces) {
  ReportRecorder reports;
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 300, 0, {"ok"}), Periodic("B", 300, 0, {"ok"}),
                                          Periodic("C", 300, 5, {"gate"})});
  t.Start();
  AdvanceTo("2026-12-21T10:00:00Z");
  ASSERT_TRUE(Settle(2));  // A and B; C is launched and waits
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 3; }));
  auto c = t.PeriodicTask("C");
  EXPECT_EQ(c->LaunchSeq(), 1u);
  // 300 s after the first boundary the run is still waiting in layer 5. The module does not wait
  // for it: it cancels the run and starts the new one in the same cycle.
  AdvanceTo("2026-12-21T10:05:00Z");
  EXPECT_EQ(t.counters().cadenceRunsOverrunCancelled, 1u);
  EXPECT_EQ(t.counters().cadenceRunsStarted, 2u);
  // Three completions: C's cancelled one (late, from the old run) and the new A and B.
  ASSERT_TRUE(Settle(3));
  EXPECT_EQ(t.counters().periodicTaskCancelled, 1u);
  // Three starts of the first run and three of the second. The count reaches six only after the
  // new A and B have completed, since C belongs to the later layer.
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 6; }));
  EXPECT_EQ(t.PeriodicTask("C")->LaunchSeq(), 2u);  // relaunched in layer 5 of the new run
  // The definition did not change, so both runs use the same task object and only its launch
  // number rises from 1 to 2.
  EXPECT_EQ(t.PeriodicTask("C"), c);
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(t.counters().cadenceRunsCompleted, 1u);
  // Layer 0 of the cancelled run and both layers of the new one. The cancelled run itself does not
  // count as completed, which leaves that counter at 1.
  EXPECT_EQ(t.counters().layersCompleted, 3u);
  auto r = reports.Reports();
  EXPECT_NE(
      std::find(
          r.begin(), r.end(),
          fmt::format("tasks-scheduler|periodic cadence 300s overrun: previous run still active at cycle {} "
                      "\u2014 cancelling",
                      Ms("2026-12-21T10:05:00Z") / 1000)),
      r.end());
  auto bodies = Published("C", 2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["data"][0]["error"]["code"], 598);
}

// A queue capacity of 2 leaves room for two results at a time. Launches that have been cancelled
// still owe a result and keep their place, so the new run has to wait for them, and their late
// completions must not be taken for its own.
TEST_F(TasksTest, ALaunchOfACancelledRunDoesNotCountForTheNextRun) {
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 60, 0, {"gate"}), Periodic("B", 60, 0, {"gate"}),
                                          Periodic("C", 60, 1, {"ok"})},
                  8, /*publishQueue=*/2);
  const TasksCounters& c = t.counters();
  t.Start();
  AdvanceTo("2026-12-21T10:00:00Z");
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 2; }));
  // 10:01: A and B are cancelled; their results still to come leave no room for the new run.
  AdvanceTo("2026-12-21T10:01:00Z");
  EXPECT_EQ(c.cadenceRunsOverrunCancelled, 1u);
  // A and B of the new run. C is not in the backlog, as its layer has not been reached.
  EXPECT_EQ(c.periodicLaunchBacklog, 2u);
  // Each cancelled launch that reports frees room for one launch of the new run.
  for (uint64_t launches : {3u, 4u}) {
    // No token has been given out, so only the two cancelled jobs can end here. Each round handles
    // one completion, empties the publisher and ticks once, after which one waiting launch goes
    // out: 2 + 1 = 3, then 4.
    ASSERT_TRUE(Settle(1));
    ASSERT_TRUE(t.publisher()->Drain(30s));
    Tick();
    EXPECT_EQ(c.periodicTaskLaunchAttempts, launches);
  }
  EXPECT_EQ(c.periodicTaskCancelled, 2u);
  // The first of the new run's layer 0 to end leaves the other running: C waits, even once the
  // publisher has room again. The second to end lets C go as soon as there is room: the publisher
  // may still hold that result, so the test drains it and ticks before counting.
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  ASSERT_TRUE(t.publisher()->Drain(30s));
  Tick();
  EXPECT_EQ(c.periodicTaskLaunchAttempts, 4u);
  steered_.Open();
  ASSERT_TRUE(Settle(1));
  ASSERT_TRUE(t.publisher()->Drain(30s));
  Tick();
  // Two launches of the first run, two of the new layer 0 and now C.
  EXPECT_EQ(c.periodicTaskLaunchAttempts, 5u);
  ASSERT_TRUE(Settle(1));
  EXPECT_FALSE(t.RunActive(60));
  EXPECT_EQ(c.layersCompleted, 2u);
}

TEST_F(TasksTest, ChangedParamsRebuildOnlyThatTaskAtItsNextBoundary) {
  auto [a, b] = StartAB(std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"}), Periodic("B", 60, 0, {"ok"})});
  ASSERT_TRUE(a && b);
  Tasks& t = *tasks_;
  // Only the last list before the boundary counts: B, changed and changed
  // back, is no change either.
  ASSERT_TRUE(t.UpdateTasks(std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"}, R"({"x":9})"),
                                                    Periodic("B", 60, 0, {"ok"}, R"({"x":9})")})
                  .ok());
  // Here B has "{ }" where it began with "{}", which compares as equal.
  ASSERT_TRUE(t.UpdateTasks(std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"}, R"({"x":1})"),
                                                    Periodic("B", 60, 0, {"ok"}, "{ }")})
                  .ok());
  EXPECT_EQ(t.PeriodicTask("A"), a);  // nothing changes before the boundary
  AdvanceTo("2026-12-21T10:01:00Z");
  ASSERT_TRUE(Settle(2));
  auto rebuilt = t.PeriodicTask("A");
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, a);
  EXPECT_EQ((*rebuilt->cfg().CollectionItems)[0].Params.text(), R"({"x":1})");
  // The old object was taken out of use, and can be asked about it because the test still holds a
  // pointer to it.
  EXPECT_TRUE(a->Retired());
  EXPECT_EQ(t.PeriodicTask("B"), b);  // white space in params is no change
  EXPECT_FALSE(b->Retired());
  auto pa = Published("A", 2);
  auto pb = Published("B", 2);
  ASSERT_EQ(pa.size(), 2u);
  ASSERT_EQ(pb.size(), 2u);
  // A rebuilt task starts its count again at 1, since a state gathered under other params is not
  // handed on. B kept its object and reaches 2.
  EXPECT_EQ(pa[1]["data"][0]["data"], "1");  // rebuilt: no carried state
  EXPECT_EQ(pb[1]["data"][0]["data"], "2");  // kept: its state went on
}

TEST_F(TasksTest, AListSentAgainKeepsOneCopyAndAnswersItsOwnBytes) {
  auto list = [](const char* paramsOfB) {
    return std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"}, R"({"x":1})"),
                                   Periodic("B", 60, 0, {"ok"}, paramsOfB)};
  };
  auto params = [](const TaskConfig& t) -> const SharedRawJson& { return (*t.CollectionItems)[0].Params; };
  // Returns a copy of the configured task. The reference that params takes from it is valid until
  // the end of the full expression, so do not store it in a variable.
  auto active = [&](size_t i) { return tasks_->GetActiveConfig().second.at(i); };
  auto [a, b] = StartAB(list(R"({"x":1})"));
  ASSERT_TRUE(a && b);
  Tasks& t = *tasks_;
  EXPECT_TRUE(params(a->cfg()).SharesWith(params(b->cfg())));  // one text for both tasks

  // The same list again: the tasks' own copy serves it, no second one is kept.
  ASSERT_TRUE(t.UpdateTasks(list(R"({"x":1})")).ok());
  // The resent texts are equal byte for byte, so the list refers to the copy the running tasks
  // already hold.
  EXPECT_TRUE(params(active(0)).SharesWith(params(a->cfg())));
  EXPECT_TRUE(params(active(1)).SharesWith(params(b->cfg())));

  // White space is no change for the running task, yet the list answers with
  // the bytes it was given.
  ASSERT_TRUE(t.UpdateTasks(list(R"({ "x" : 1 })")).ok());
  EXPECT_EQ(params(active(1)).text(), R"({ "x" : 1 })");
  AdvanceTo("2026-12-21T10:01:00Z");
  ASSERT_TRUE(Settle(2));
  EXPECT_EQ(t.PeriodicTask("A"), a);
  EXPECT_EQ(t.PeriodicTask("B"), b);
  EXPECT_FALSE(a->Retired() || b->Retired());
  // From here two texts stand for one definition: the running task keeps the one it was built
  // with, while the active configuration answers with the latest bytes received.
  EXPECT_EQ(params(b->cfg()).text(), R"({"x":1})");
  EXPECT_EQ(params(active(1)).text(), R"({ "x" : 1 })");
  auto pb = Published("B", 2);
  ASSERT_EQ(pb.size(), 2u);
  EXPECT_EQ(pb[1]["data"][0]["data"], "2");  // its state went on
}

TEST_F(TasksTest, StateKeptAfterOkNotAfterFailed) {
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 60, 0, {"flaky"})});
  t.Start();
  std::vector<std::string> seen;
  for (const char* at :
       {"2026-12-21T10:00:00Z", "2026-12-21T10:01:00Z", "2026-12-21T10:02:00Z", "2026-12-21T10:03:00Z"}) {
    // Set before the boundary is reached, as the launch happens inside AdvanceTo. Settling each
    // run before the next round keeps the flag from changing under a running job.
    steered_.failNext = std::string(at) == "2026-12-21T10:02:00Z";
    AdvanceTo(at);
    ASSERT_TRUE(Settle(1));
  }
  auto bodies = Published("A", 4);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]["data"][0]["data"], "1");
  EXPECT_EQ(bodies[1]["data"][0]["data"], "2");
  EXPECT_EQ(bodies[2]["data"][0]["status"], "FAILED");
  EXPECT_EQ(bodies[3]["data"][0]["data"], "3");  // not 101: the FAILED run's state was not kept
}

TEST_F(TasksTest, RejectedListsChangeNothing) {
  ReportRecorder reports;
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"})});
  auto before = t.GetActiveConfig().second;
  // A list is checked as a whole before anything is applied, so the new task N must not appear
  // either, although it is valid by itself.
  base::Error err =
      t.UpdateTasks(std::vector<TaskConfig>{Periodic("A", 120, 0, {"ok"}), Periodic("N", 60, 0, {"ok"})});
  EXPECT_EQ(err.message(), "task A cadenceSec changed from 60 to 120; cadence changes require a new taskId");
  err = t.UpdateTasks(std::vector<TaskConfig>{Periodic("N", 60, 0, {"ok"}), Periodic("Z", 90, 0, {"ok"})});
  EXPECT_EQ(err.message(), "task Z cadenceSec must be a multiple of the scheduler tick (60 seconds)");
  EXPECT_EQ(t.counters().tasksUpdateFailed, 2u);
  // The list given at creation counts as the first update; the two refused ones follow.
  EXPECT_EQ(t.counters().tasksUpdates, 3u);
  EXPECT_EQ(t.counters().currentPeriodicTasks, 1u);
  auto after = t.GetActiveConfig().second;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(taskDefinitionsEqual(after[0], before[0]));
  auto r = reports.Reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0],
            "tasks-config|tasks config validation failed: task A cadenceSec changed from 60 to 120; cadence "
            "changes require a new taskId");
  EXPECT_TRUE(t.UpdateTasks(std::nullopt).ok());  // absent: nothing to do, not even counted
  EXPECT_EQ(t.counters().tasksUpdates, 3u);
}

TEST_F(TasksTest, EmptyListCancelsRunsAndClearsEverything) {
  test::LogCapture logs;
  // The task without collections is accepted and counts as periodic, but adds nothing to the
  // collection count. It fails only when the cycle tries to create it, which is the log line
  // checked below.
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 60, 0, {"gate"}), Trigger("T", 60, {"ok"}),
                                          Periodic("none", 60, 0, {})});
  EXPECT_EQ(t.counters().currentPeriodicTasks, 2u);
  EXPECT_EQ(t.counters().currentPeriodicCollections, 1u);
  EXPECT_EQ(t.counters().currentTriggerTasks, 1u);
  t.Start();
  ASSERT_TRUE(Settle(1));  // the trigger
  AdvanceTo("2026-12-21T10:00:00Z");
  EXPECT_EQ(logs.LinesContaining(
                    "Failed to create task \\\"none\\\": task \\\"none\\\" has no collection items defined")
                .size(),
            1u);
  ASSERT_TRUE(t.RunActive(60));
  ASSERT_TRUE(t.UpdateTasks(std::vector<TaskConfig>{}).ok());
  EXPECT_EQ(logs.LinesContaining("Authoritative empty tasks list received").size(), 1u);
  EXPECT_EQ(logs.LinesContaining("cadence 60s lost all desired tasks").size(), 1u);
  // The run is dropped at once, before its job has ended. The Settle that follows takes the late
  // completion, which is still counted as a cancelled task.
  EXPECT_FALSE(t.RunActive(60));
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(t.counters().periodicTaskCancelled, 1u);
  for (uint64_t g : {t.counters().currentPeriodicTasks, t.counters().currentPeriodicCollections,
                     t.counters().currentTriggerTasks, t.counters().currentTriggerCollections}) {
    EXPECT_EQ(g, 0u);
  }
  AdvanceTo("2026-12-21T10:02:00Z");
  // Two more boundaries pass and their cycles are counted, but with no tasks left neither starts a
  // run.
  EXPECT_EQ(t.counters().cadenceRunsStarted, 1u);
  EXPECT_EQ(t.counters().schedulerCycles, 3u);
  EXPECT_TRUE(t.GetActiveConfig().second.empty());
}

TEST_F(TasksTest, MissedCyclesAreCountedNotMadeUp) {
  ReportRecorder reports;
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"})});
  // Start is not called, so moving the time runs no cycles by itself; the test calls the scheduler
  // by hand and so decides which boundaries are missed.
  AdvanceTo("2026-12-21T10:00:00Z");
  t.runPeriodicSchedulerCycle();  // the first cycle counts nothing missed
  EXPECT_EQ(t.counters().schedulerCyclesMissed, 0u);
  ASSERT_TRUE(Settle(1));
  AdvanceTo("2026-12-21T10:03:30Z");  // the loop did not run the scheduler for 3.5 ticks
  t.runPeriodicSchedulerCycle();
  // The time is rounded down to 10:03, three ticks after the last cycle. The current one is being
  // run, so 3 - 1 = 2 were missed.
  EXPECT_EQ(t.counters().schedulerCyclesMissed, 2u);
  EXPECT_EQ(t.counters().schedulerCycles, 2u);
  EXPECT_EQ(t.counters().cadenceRunsStarted, 2u);  // resumed at 10:03, 10:01 and 10:02 never run
  int64_t last = Ms("2026-12-21T10:00:00Z") / 1000, now = Ms("2026-12-21T10:03:00Z") / 1000;
  auto r = reports.Reports();
  EXPECT_NE(
      std::find(r.begin(), r.end(),
                fmt::format("tasks-scheduler|scheduler missed 2 cycles (last={}, current={})", last, now)),
      r.end());
  t.runPeriodicSchedulerCycle();  // same cycle again: ignored
  EXPECT_EQ(t.counters().schedulerCycles, 2u);
  ASSERT_TRUE(Settle(1));
}

// With no workers each submission is refused on the spot, so completion happens inside the
// launching call and the test needs no Settle.
TEST_F(TasksTest, RefusedLaunchesCompleteAtOnce) {
  test::LogCapture logs;
  ReportRecorder reports;
  Tasks& t = Make(std::vector<TaskConfig>{Periodic("A", 60, 0, {"ok"}), Periodic("B", 60, 3, {"ok"}),
                                          Trigger("T", 5, {"ok"})},
                  /*workers=*/0);
  t.Start();
  EXPECT_EQ(t.counters().triggerTaskLaunchFailed, 1u);
  EXPECT_EQ(t.counters().triggerTaskFailed, 1u);
  EXPECT_EQ(t.InFlightTrigger("T"), nullptr);
  AdvanceTo("2026-12-21T10:00:00Z");
  EXPECT_EQ(t.counters().periodicTaskLaunchFailed, 2u);
  EXPECT_EQ(t.counters().periodicTaskFailed, 2u);
  // The refused task in layer 0 must not hold up layer 3: both layers are launched and fail within
  // the one cycle, and the run ends there.
  EXPECT_EQ(t.counters().cadenceRunsCompleted, 1u);  // nothing to wait for: the run ends
  EXPECT_EQ(t.counters().layersLaunched, 2u);
  // A layer in which no launch succeeded is not counted as completed, although the run as a whole
  // is.
  EXPECT_EQ(t.counters().layersCompleted, 0u);
  auto bodies = Published("T", 1);
  ASSERT_EQ(bodies.size(), 1u);
  // A result is still published for the refused trigger, with null for the data because no
  // collection ran.
  EXPECT_TRUE(bodies[0]["data"].is_null());
  EXPECT_EQ(logs.LinesContaining("Task \\\"T\\\": sidejob submission failed: adding side job when no workers")
                .size(),
            1u);
  auto r = reports.Reports();
  EXPECT_NE(std::find(r.begin(), r.end(),
                      "tasks|task \"T\" sidejob submission failed: adding side job when no workers"),
            r.end());
}

TEST_F(TasksTest, SlowCollectionWarning) {
  test::LogCapture logs;
  // The two durations lie on either side of the warning limit: exactly 10 s is logged as normal,
  // one millisecond more as slow.
  TaskConfig task = Trigger("T", 60, {"slow", "slow"});
  (*task.CollectionItems)[0].Params = base::RawJson("10000");
  (*task.CollectionItems)[1].Params = base::RawJson("10001");
  Tasks& t = Make(std::vector<TaskConfig>{task});
  t.Start();
  ASSERT_TRUE(Settle(1));
  EXPECT_EQ(logs.LinesContaining("Collection 1/2 \\\"T-c0\\\" completed in 10s").size(), 1u);
  EXPECT_EQ(logs.LinesContaining("SLOW collection 2/2 \\\"T-c1\\\" (n1) took 10.001s").size(), 1u);
}

TEST_F(TasksTest, CloseCancelsAndNothingCallsBack) {
  test::LogCapture logs;
  Tasks& t = Make(std::vector<TaskConfig>{Trigger("T", 60, {"gate"}), Periodic("A", 60, 0, {"gate"})});
  t.Start();
  AdvanceTo("2026-12-21T10:00:00Z");
  // Both collections must be waiting at the gate, so that Close finds two launches in progress.
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 2; }));
  t.Close();
  EXPECT_EQ(logs.LinesContaining("2 task launches were still running at shutdown").size(), 1u);
  EXPECT_FALSE(t.RunActive(60));
  // The cancelled jobs end; their outcomes reach the loop and are dropped.
  ASSERT_TRUE(Settle(2));
  EXPECT_EQ(t.counters().triggerTaskCompleted + t.counters().periodicTaskCompleted, 0u);
  Tick(12000);
  // 12000 ticks are 120 s, enough for two more boundaries; the count stays at the one cycle that
  // ran before Close.
  EXPECT_EQ(t.counters().schedulerCycles, 1u);
}

// Each case takes arguments that would be accepted, spoils one thing and expects the exact error.
// The order of the checks matters for the message only when several things are wrong at once.
TEST_F(TasksTest, CreationRules) {
  struct Case {
    std::function<void(TasksArgs&)> spoil;
    const char* want;
  } cases[] = {
      {[](auto& a) { a.Initial.reset(); }, "initial configuration message is nil"},
      {[](auto& a) { a.Initial->Config.reset(); },
       "initial publisher configuration is missing in config message"},
      {[](auto& a) { a.Initial->Config->Publisher.reset(); },
       "initial publisher configuration is missing in config message"},
      {[](auto& a) { a.HttpClient = nullptr; }, "publisher: http client is nil"},
      {[](auto& a) { a.Initial->Tasks = std::vector<TaskConfig>{Trigger("T", 0, {"ok"})}; },
       "task T timeoutSec must be positive for trigger tasks"},
  };
  for (const auto& c : cases) {
    TasksArgs a = Args(std::nullopt);
    c.spoil(a);
    auto t = NewTasks(std::move(a));
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_EQ(t.error().message(), c.want);
    // The next call of Args replaces this context, so it is deleted here; TearDown would reach
    // only the last one.
    tctx_->Delete();
  }
  Tasks& t = Make(std::vector<TaskConfig>{Trigger("b", 5, {"ok"}), Periodic("z", 60, 0, {"ok"}),
                                          Periodic("a", 60, 0, {"ok"})});
  std::vector<std::string> ids;
  for (const auto& task : t.GetActiveConfig().second) ids.push_back(task.Id);
  // The active list is given back with the periodic tasks first and the triggers after them, with
  // the periodic ones ordered by id and not by their place in the input.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "z", "b"}));
  // The counter names, as the backend knows them.
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& db : t.GetCountersDbVec()->Vec()) {
    for (const auto& rec : db->Vec()) names[db->BaseName()].push_back(rec.Name);
  }
  // Names are compared together with their order, so a counter that is renamed, removed or
  // inserted in the middle fails here.
  EXPECT_EQ(names["tasks"], (std::vector<std::string>{"configUpdates",
                                                      "configUpdateOk",
                                                      "configUpdateFailed",
                                                      "tasksUpdates",
                                                      "tasksUpdateOk",
                                                      "tasksUpdateFailed",
                                                      "currentPeriodicTasks",
                                                      "currentPeriodicCollections",
                                                      "currentTriggerTasks",
                                                      "currentTriggerCollections",
                                                      "lastTasksUpdateMs",
                                                      "schedulerCycles",
                                                      "schedulerCyclesMissed",
                                                      "cadenceRunsStarted",
                                                      "cadenceRunsCompleted",
                                                      "cadenceRunsOverrunCancelled",
                                                      "layersLaunched",
                                                      "layersCompleted",
                                                      "periodicTaskLaunchAttempts",
                                                      "periodicTaskLaunchFailed",
                                                      "periodicTaskCompleted",
                                                      "periodicTaskSuccess",
                                                      "periodicTaskFailed",
                                                      "periodicTaskCancelled",
                                                      "triggerTaskLaunchAttempts",
                                                      "triggerTaskLaunchFailed",
                                                      "triggerTaskCompleted",
                                                      "triggerTaskSuccess",
                                                      "triggerTaskFailed",
                                                      "triggerTaskCancelled",
                                                      "triggerDuplicateSkipped",
                                                      "collectionReported",
                                                      "collectionSuccess",
                                                      "collectionFailed",
                                                      "collectionCancelled",
                                                      "periodicTaskLaunchDeferred",
                                                      "periodicLaunchBacklog"}));
  EXPECT_EQ(names["tasksPublisher"],
            (std::vector<std::string>{"updateConfig", "updateConfigOk", "updateConfigFailed",
                                      "publishRequests", "publishOk", "publishFailed", "pubFailedChanFull",
                                      "publishAttempts", "publishConnectErrors", "publishHttpErrors"}));
}

// The module on a SimLoop: the real main loop, timer wheel, side-job pool and
// hand-off queue on simulated time.
class SimLoopTasksTest : public BackendFixture {
 protected:
  void TearDown() override {
    // The module goes first because it points into the loop. The loop follows here and not with
    // the members, whose reverse order would destroy the collectors before the loop and its
    // side-job pool.
    tasks_.reset();
    loop_.reset();
  }
  // Must be called before Make, which takes the thread context and the clock from the loop.
  // Passing false lets simulated time go on while jobs are held at the gate, which a test needs to
  // reach the next boundary with them unfinished.
  testsupport::SimLoop& Loop(bool waitForJobs = true) {
    loop_ = std::make_unique<testsupport::SimLoop>(
        testsupport::SimLoop::Options{.SideJobs = {.NumWorkers = 16, .ChannelSize = 20000},
                                      .Start = *base::ParseRFC3339("2026-12-21T09:59:30Z"),
                                      .WaitForJobs = waitForJobs});
    return *loop_;
  }
  Tasks& Make(std::vector<TaskConfig> list, size_t publishQueue) {
    auto t = NewTasks({.Initial = Message(std::move(list)),
                       .ThreadCtx = &loop_->Tctx(),
                       .AgentId = "42",
                       .HttpClient = &client_,
                       .Time = &loop_->Clock(),
                       .Registry = &steered_.registry(),
                       .SchedulerTickSec = 60,
                       .PublishQueueCapacity = publishQueue});
    EXPECT_TRUE(t.ok()) << t.error().message();
    tasks_ = std::move(*t);
    return *tasks_;
  }
  // Ticks while `t`'s 60 s run is active; before each tick every side job has
  // ended and reported and the publisher has sent everything queued, so that
  // each tick finds all the room freed however fast the threads go.
  void RunDrained(Tasks& t, int maxTicks) {
    // Handling the finished jobs may launch new ones, so the loop is run again on each poll until
    // no job is outstanding.
    auto settled = [&] {
      loop_->RunUntilIdle();
      return loop_->Tctx().GetSideJobMgr().Outstanding() == 0;
    };
    for (int i = 0; i < maxTicks && t.RunActive(60); ++i) {
      ASSERT_TRUE(testsupport::Eventually(settled));
      ASSERT_TRUE(t.publisher()->Drain(30s));
      loop_->Tick();
    }
    // The run ends when its last completion has been handled, but the publisher may still be
    // sending that result.
    ASSERT_TRUE(t.publisher()->Drain(30s));
  }

  std::unique_ptr<testsupport::SimLoop> loop_;
  Steered steered_{[this](base::Duration d) { loop_->Clock().Advance(d); }};
  std::unique_ptr<Tasks> tasks_;
};

// Room is reserved per result: with a capacity of 5, a layer of 12 tasks cannot go out at once.
// The waiting launches must follow as results leave the publisher, without a dropped result and
// without the next layer overtaking them.
TEST_F(SimLoopTasksTest, ABurstLargerThanTheRoomGoesOutInWavesAndLosesNothing) {
  testsupport::SimLoop& loop = Loop();
  std::vector<TaskConfig> list;
  for (int i = 0; i < 12; ++i) {
    // The two layers alternate in the list, so the clean split checked at the end can come only
    // from the layer order.
    list.push_back(Periodic(fmt::format("low{}", i), 60, 0, {"ok"}));
    list.push_back(Periodic(fmt::format("high{}", i), 60, 1, {"ok"}));
  }
  Tasks& t = Make(list, /*publishQueue=*/5);
  const TasksCounters& c = t.counters();
  t.Start();
  // The loop starts 30 s before the boundary; the extra second is a margin.
  ASSERT_TRUE(loop.RunUntil([&] { return c.schedulerCycles == 1; }, 31s));
  // The boundary: the publisher has room for five results; the layer's other seven wait.
  EXPECT_EQ(c.periodicTaskLaunchAttempts, 5u);
  EXPECT_EQ(c.periodicTaskLaunchDeferred, 7u);
  EXPECT_EQ(c.periodicLaunchBacklog, 7u);
  RunDrained(t, 1000);
  EXPECT_FALSE(t.RunActive(60));
  EXPECT_EQ(c.periodicTaskLaunchAttempts, 24u);
  EXPECT_EQ(c.periodicTaskSuccess, 24u);
  // Each layer has 12 tasks and room for 5 at first, so at least 7 launches wait in each of them.
  EXPECT_GE(c.periodicTaskLaunchDeferred, 14u);  // layer 1 waited too
  EXPECT_EQ(c.periodicLaunchBacklog, 0u);
  EXPECT_EQ(c.layersCompleted, 2u);
  EXPECT_EQ(c.cadenceRunsCompleted, 1u);
  EXPECT_EQ(c.schedulerCyclesMissed, 0u);
  // No result met a full queue, which is the purpose of holding the launches back.
  EXPECT_EQ(t.publisher()->counters().pubFailedChanFull, 0u);
  EXPECT_EQ(t.publisher()->counters().publishOk, 24u);
  auto counts = PublishedCounts();
  EXPECT_EQ(counts.size(), 24u);
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
  // Layer 0 ran in full before anything of layer 1 started.
  auto started = steered_.Started();
  ASSERT_EQ(started.size(), 24u);
  for (size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(started[i].rfind(i < 12 ? "low" : "high", 0), 0u) << i << " " << started[i];
  }
}

// Eight gated tasks meet a capacity of 5, so three launches are still waiting when the next
// boundary comes. Each of these counts as a missed cycle. The task "top" does not, because its
// layer was not reached.
TEST_F(SimLoopTasksTest, ABacklogThatOutlivesItsCycleCountsMissedCycles) {
  testsupport::SimLoop& loop = Loop(/*waitForJobs=*/false);
  test::LogCapture logs;
  std::vector<TaskConfig> list;
  for (int i = 0; i < 8; ++i) list.push_back(Periodic(fmt::format("g{}", i), 60, 0, {"gate"}));
  list.push_back(Periodic("top", 60, 1, {"ok"}));
  Tasks& t = Make(list, /*publishQueue=*/5);
  const TasksCounters& c = t.counters();
  t.Start();
  ASSERT_TRUE(loop.RunUntil([&] { return c.schedulerCycles == 1; }, 31s));
  ASSERT_TRUE(testsupport::Eventually([&] { return steered_.Started().size() == 5; }));
  // Five results to come fill the room; nothing frees it before the next boundary.
  ASSERT_TRUE(loop.RunUntil([&] { return c.schedulerCycles == 2; }, 61s));
  EXPECT_EQ(c.cadenceRunsOverrunCancelled, 1u);
  EXPECT_EQ(c.schedulerCyclesMissed, 3u);
  EXPECT_EQ(
      logs.LinesContaining("cadence 60s: 3 deferred launches found no room before the boundary at ").size(),
      1u);
  // The cancelled launches report; the new run then gets its room and runs in full, in layer order.
  steered_.ClearStarted();
  // Far more tokens than there are gated tasks, so the gate no longer holds anything back and only
  // the publisher's room sets the pace.
  steered_.Open(100);
  RunDrained(t, 5900);
  EXPECT_EQ(c.cadenceRunsCompleted, 1u);
  EXPECT_EQ(c.periodicTaskCancelled, 5u);
  EXPECT_EQ(c.schedulerCyclesMissed, 3u);
  auto started = steered_.Started();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back(), "top-c0");
  EXPECT_EQ(std::count(started.begin(), started.end(), "top-c0"), 1);
  ASSERT_TRUE(t.publisher()->Drain(30s));
  EXPECT_EQ(t.publisher()->counters().pubFailedChanFull, 0u);
}

TEST_F(SimLoopTasksTest, CadencesRunOnTheirWallClockMultiplesOnceEach) {
  testsupport::SimLoop& loop = Loop();
  test::LogCapture logs;
  Tasks& t = Make({Periodic("m1", 60, 0, {"ok"}), Periodic("m2", 120, 0, {"ok"}),
                   Periodic("m5", 300, 0, {"ok"}), Periodic("m15", 900, 0, {"ok"})},
                  kPublishQueueCapacity);
  t.Start();
  // 30 s to reach 10:00, then 15 minutes, then one more 10 ms so that the cycle at 10:15:00 falls
  // inside.
  loop.RunFor(15min + 30s + 10ms);  // to 10:15:00 inclusive
  ASSERT_TRUE(t.publisher()->Drain(30s));
  std::vector<std::string> want;
  // Sixteen cycles, one for each minute from 0 to 15. Minute 0 expects "60 120 300 900", minute 10
  // "60 120 300" and minute 7 just "60".
  for (int m = 0; m <= 15; ++m) {
    std::string due = "60";
    for (int c : {2, 5, 15}) due += m % c == 0 ? fmt::format(" {}", c * 60) : "";
    want.push_back(fmt::format("Scheduler cycle @{} due cadences=[{}]",
                               Ms("2026-12-21T10:00:00Z") / 1000 + m * 60, due));
  }
  auto lines = logs.LinesContaining("Scheduler cycle @");
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  // Both ends count: the 2-minute task runs at the even minutes 0 to 14, which makes 8, the
  // 5-minute task at 0, 5, 10 and 15, and the 15-minute task at 0 and 15.
  EXPECT_EQ(PublishedCounts(), (std::map<std::string, int>{{"m1", 16}, {"m2", 8}, {"m5", 4}, {"m15", 2}}));
  // The carried state went on from run to run.
  EXPECT_EQ(Published("m1", 16).back()["data"][0]["data"], "16");
  EXPECT_EQ(t.counters().schedulerCyclesMissed, 0u);
  // The sum of the runs per cadence: 16 + 8 + 4 + 2.
  EXPECT_EQ(t.counters().cadenceRunsCompleted, 30u);
}

}  // namespace
}  // namespace inventory_agent::tasks
