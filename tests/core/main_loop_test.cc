// The main loop against its real sources: the ticker (on a simulated clock),
// fed ticks, the RPC transport on loopback and the hand-off queue.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/thread_ctx.h"
#include "jsonrpc/handler.h"
#include "jsonrpc/method.h"
#include "tests/support/sim_loop.h"
#include "tests/support/sim_time.h"

namespace core {
namespace {

const bool kLogToStdout = (SetLoggerOutput("stdout", 10, 1), true);

std::unique_ptr<CThreadCtx> newCtx() {
  auto tctx = NewThreadCtx(0, SideJobMgrConf{.NumWorkers = 0});
  tctx->WithDummyVeth();
  return tctx;
}

// Calls `fn` on the loop `ticks` ticks from now (1 = next tick).
class TickProbe {
 public:
  TickProbe(CThreadCtx& tctx, std::function<void()> fn) : tctx_(tctx), fn_(std::move(fn)) {
    timer_.Bind<&TickProbe::fire>(this);
  }
  void In(uint32_t ticks) { tctx_.GetTimerCtx().StartTicks(timer_, ticks); }

 private:
  void fire() { fn_(); }
  CThreadCtx& tctx_;
  std::function<void()> fn_;
  CHTimerObj timer_;
};

TEST(MainLoopTest, ShutdownAtOnceDuringAnRpcCallStillAnswersIt) {
  jsonrpc::RegisterCB("test_stop_now", jsonrpc::HandlerFunc([](CThreadCtx* tctx, const jsonrpc::RawJson&) {
                        tctx->Shutdown(base::Duration::zero());
                        return jsonrpc::ResultOf(true);
                      }),
                      {jsonrpc::RpcOptNoApi});
  auto tctx = NewThreadCtx(0, SideJobMgrConf{.NumWorkers = 0});
  tctx->WithDummyVeth();
  tctx->StartRpcThread();
  int status = 0;
  std::string body;
  std::thread client([&, port = tctx->GetRpcPort()] {
    httplib::Client c("127.0.0.1", port);
    if (auto r = c.Post("/rpc", R"({"jsonrpc":"2.0","method":"test_stop_now","id":7})", "application/json")) {
      status = r->status;
      body = r->body;
    }
  });
  tctx->MainLoop();
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(body, nullptr, false),
            nlohmann::json::parse(R"({"jsonrpc":"2.0","result":true,"id":7})"));
  EXPECT_TRUE(tctx->MarkedForShutdown());
  tctx->Delete();
}

TEST(MainLoopTest, ShutdownWithADelayEndsOnItsTick) {
  struct Case {
    const char* name;
    std::vector<base::Duration> delays;  // Shutdown calls before the loop runs
    uint64_t wantTicks;
  };
  using std::chrono::seconds, std::chrono::milliseconds;
  const Case cases[] = {
      {"5 s", {seconds(5)}, 500},
      {"restarted with a shorter delay", {seconds(5), milliseconds(1500)}, 150},
      {"restarted with a longer delay", {milliseconds(200), milliseconds(700)}, 70},
  };
  for (const Case& c : cases) {
    testsupport::SimLoop loop;
    for (base::Duration d : c.delays) loop.Tctx().Shutdown(d);
    EXPECT_FALSE(loop.Tctx().MarkedForShutdown());
    EXPECT_EQ(loop.RunFor(seconds(60)), c.wantTicks) << c.name;
    EXPECT_TRUE(loop.Tctx().MarkedForShutdown());
    loop.Tctx().Shutdown(std::chrono::seconds(1));  // marked already: no timer starts
    EXPECT_EQ(loop.Tctx().GetTimerCtx().ActiveTimers(), 0u) << c.name;
  }
}

// The real ticker thread on a simulated clock: the loop is held up for 3.9 s
// of clock time inside a timer callback, so the ticker queues 50 ticks, waits,
// and then produces the overdue ones back to back. At tick 400 the virtual
// clock equals the wall clock: no tick was lost.
TEST(MainLoopTest, LoopHeldUpCatchesUpWithoutLosingTicks) {
  testsupport::SimTime clock;
  auto tctx = NewThreadCtx(0, ThreadCtxOptions{.SideJobs = {.NumWorkers = 0}, .Clock = &clock});
  tctx->WithDummyVeth();
  int64_t lagAtEndMs = -1;
  std::vector<int64_t> skewAtEnd;
  TickProbe block(*tctx, [&] { clock.Advance(std::chrono::milliseconds(3900)); });
  TickProbe end(*tctx, [&] {
    lagAtEndMs = base::UnixMilli(clock.Now()) - tctx->GetTimerCtx().GetUnixMilli();
    tctx->Shutdown(base::Duration::zero());
  });
  block.In(10);
  end.In(400);
  clock.Advance(std::chrono::milliseconds(100));  // ticks 1 to 10
  tctx->MainLoop();
  EXPECT_EQ(tctx->GetTickSim(), 400u);
  EXPECT_EQ(lagAtEndMs, 0);
  // The ticks queued while the loop was held up carry their late wall time:
  // the skew counters show the hold-up.
  Json skew = tctx->GetTimerCtx().Cdbv()->MarshalValues(false)["timerw time skew"];
  EXPECT_GT(skew["2048:4095"].get<int64_t>(), 0) << skew.dump();
  tctx->Delete();
}

// The pattern of a periodic module on the simulated loop: a timer every
// second hands work to a side job, whose completion lands on the loop before
// the next tick; a context with a deadline on the same clock ends on its tick.
TEST(MainLoopTest, SimulatedLoopRunsTimersSideJobsAndDeadlinesOnOneClock) {
  testsupport::SimLoop loop;
  CThreadCtx& tctx = loop.Tctx();
  auto [deadline, cancel] = tctx.Clock().WithTimeout(tctx.GetCtx(), std::chrono::milliseconds(5005));
  struct Job final : SideJob {
    explicit Job(std::vector<uint64_t>& done, CThreadCtx& t) : done_(done), tctx_(t) {}
    base::Error DoJob(const base::Context&) override { return {}; }
    void OnCancelled() override {}
    void OnError(const base::Error&) override {}
    base::Error OnJobDone() override {
      done_.push_back(tctx_.GetTickSim());
      return {};
    }
    std::vector<uint64_t>& done_;
    CThreadCtx& tctx_;
  };
  std::vector<uint64_t> completions;
  uint64_t deadlineTick = 0;
  std::function<void()> every;
  TickProbe periodic(tctx, [&] {
    ASSERT_TRUE(tctx.GetSideJobMgr().AddRemoteJob(std::make_unique<Job>(completions, tctx)).ok());
    if (deadline.Done() && deadlineTick == 0) deadlineTick = tctx.GetTickSim();
    every();
  });
  every = [&] { periodic.In(100); };
  every();
  EXPECT_EQ(loop.RunFor(std::chrono::seconds(10)), 1000u);
  EXPECT_EQ(completions, (std::vector<uint64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  EXPECT_TRUE(base::Is(deadline.Err(), base::kDeadlineExceeded));
  EXPECT_EQ(deadlineTick, 600u);  // ended at 5.005 s: first seen by the probe of 6 s
  EXPECT_EQ(tctx.GetTimerCtx().GetUnixMilli(), base::UnixMilli(loop.Clock().Now()));
}

TEST(MainLoopTest, CtxCountersListTheCoreDatabasesInOrder) {
  auto tctx = newCtx();
  std::vector<std::string> names;
  for (const auto& db : tctx->GetCounterDbVec()->Vec()) names.push_back(db->Name());
  const std::vector<std::string> want = {"timerw", "timerw time skew", "Async Handler Mgr",
                                         "Release Error Tracker", "CThreadCtx"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(tctx->GetCounterDbVec()->Name(), "ctx");
  ApiCntParams params;
  params.meta = true;
  auto meta = tctx->GetCounterDbVec()->GeneralCounters(params);
  ASSERT_TRUE(meta.has_value());
  std::vector<std::string> metaNames;
  for (const auto& [k, v] : meta->items()) metaNames.push_back(k);
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(metaNames, sorted);
  // The DummyVeth the process installs adds no counters.
  EXPECT_EQ(tctx->GetCounterDbVec()->Vec().size(), want.size());
}

// A packet interface with a real queue, to show that the loop serves one.
class QueueVeth final : public VethIF {
 public:
  explicit QueueVeth(std::vector<int>& got) : got_(got), cdbv_(NewCCounterDbVec("Queue Veth")) {
    cdbv_->Add(NewCCounterDb("Queue Veth"));
  }
  VethChan GetC() const override { return ch_; }
  std::shared_ptr<CCounterDbVec> GetCdbv() const override { return cdbv_; }
  uint16_t GetListenPort() const override { return 0; }
  void OnRemove() override { removed = true; }
  void OnRxStream(std::any v) override { got_.push_back(std::any_cast<int>(v)); }
  void StartRxThread() override {}
  VethChan ch_{8};
  bool removed = false;

 private:
  std::vector<int>& got_;
  std::shared_ptr<CCounterDbVec> cdbv_;
};

TEST(MainLoopTest, PacketInterfaceQueueIsServedAndDummyVethNever) {
  {
    // DummyVeth offers no queue: 30 ticks of loop never reach its OnRxStream,
    // which would end the process.
    testsupport::SimLoop loop;
    EXPECT_EQ(loop.RunFor(std::chrono::milliseconds(300)), 30u);
  }
  std::vector<int> got;
  testsupport::SimLoop loop;
  auto veth = std::make_unique<QueueVeth>(got);
  QueueVeth* v = veth.get();
  loop.Tctx().SetTxRxVeth(std::move(veth));
  EXPECT_EQ(loop.Tctx().GetCounterDbVec()->Vec().back()->Name(), "Queue Veth");
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(v->ch_.TryPut(std::any(i)));
  loop.RunUntilIdle();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  loop.Tctx().Delete();
  EXPECT_TRUE(v->removed);
}

}  // namespace
}  // namespace core
