// The main loop against its real sources: the 10 ms ticker, the RPC
// transport on loopback and the hand-off queue.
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
  jsonrpc::RegisterCB(
      "test_stop_now",
      jsonrpc::HandlerFunc([](CThreadCtx* tctx, const jsonrpc::RawJson&) {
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
    auto tctx = newCtx();
    for (base::Duration d : c.delays) tctx->Shutdown(d);
    EXPECT_FALSE(tctx->MarkedForShutdown());
    tctx->MainLoop();
    EXPECT_EQ(tctx->GetTickSim(), c.wantTicks) << c.name;
    tctx->Shutdown(std::chrono::seconds(1));  // marked already: no timer starts
    EXPECT_EQ(tctx->GetTimerCtx().ActiveTimers(), 0u) << c.name;
  }
}

TEST(MainLoopTest, LoopBlockedForTwoSecondsCatchesUpWithoutLosingTicks) {
  auto tctx = newCtx();
  size_t queuedAfterBlock = 0;
  int64_t lagAtEndMs = 0;
  TickProbe block(*tctx, [&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    queuedAfterBlock = tctx->GetTimerCtx().GetC().Len();
  });
  // 400 ticks after the start: well after the block and the burst of
  // overdue ticks that follows it.
  TickProbe end(*tctx, [&] {
    int64_t wallMs = base::UnixMilli(std::chrono::system_clock::now());
    lagAtEndMs = wallMs - tctx->GetTimerCtx().GetUnixMilli();
    tctx->Shutdown(base::Duration::zero());
  });
  block.In(10);
  end.In(400);
  tctx->MainLoop();
  EXPECT_EQ(queuedAfterBlock, static_cast<size_t>(kTickQueueCapacity));
  EXPECT_EQ(tctx->GetTickSim(), 400u);
  // The virtual clock advances 10 ms per tick; had the ticker dropped the
  // ~150 ticks it could not queue, it would lag the wall clock by 1.5 s.
  EXPECT_LT(lagAtEndMs, 300);
  EXPECT_GT(lagAtEndMs, -300);
}

TEST(MainLoopTest, CtxCountersListTheCoreDatabasesInOrder) {
  auto tctx = newCtx();
  std::vector<std::string> names;
  for (const auto& db : tctx->GetCounterDbVec()->Vec()) names.push_back(db->Name());
  const std::vector<std::string> want = {"timerw", "timerw time skew", "Async Handler Mgr", "Release Error Tracker",
                                         "CThreadCtx"};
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
    auto tctx = newCtx();
    tctx->Shutdown(std::chrono::milliseconds(300));
    tctx->MainLoop();
    EXPECT_EQ(tctx->GetTickSim(), 30u);
  }
  std::vector<int> got;
  auto tctx = NewThreadCtx(0, SideJobMgrConf{.NumWorkers = 0});
  auto veth = std::make_unique<QueueVeth>(got);
  QueueVeth* v = veth.get();
  tctx->SetTxRxVeth(std::move(veth));
  EXPECT_EQ(tctx->GetCounterDbVec()->Vec().back()->Name(), "Queue Veth");
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(v->ch_.TryPut(std::any(i)));
  tctx->Shutdown(std::chrono::milliseconds(100));
  tctx->MainLoop();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  tctx->Delete();
  EXPECT_TRUE(v->removed);
}

}  // namespace
}  // namespace core
