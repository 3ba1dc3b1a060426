/*
 * Exercises the per-thread context: JSON validation, high-memory tasks, the memory registry,
 * teardown, and the rule that main-loop calls stay on the loop's thread. Tests that need time to
 * pass drive a context through SimLoop, while the others create one directly. Violations of the
 * thread rule end the process, so those tests run the offending call in a child process and match
 * its message. Teardown is checked both on an idle context and after a loop has run on another
 * thread.
 */
#include "core/thread_ctx.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "tests/support/sim_loop.h"

namespace core {
namespace {

// Runs during static initialisation, so the logger has an output before the first test creates a
// context. The comma expression only supplies a value for the constant.
const bool kLogToStdout = (SetLoggerOutput("stdout", 10, 1), true);

std::unique_ptr<CThreadCtx> newCtx() { return NewThreadCtx(0, SideJobMgrConf{.NumWorkers = 0}); }

// A record with declared rules: a name is required, retries at most 5.
struct Probe {
  std::string name;
  int retries = 0;
  // Reports the first broken rule only: a record with no name and 9 retries yields the name error.
  base::Error Validate() const {
    if (name.empty()) return base::Errorf("name is required");
    if (retries > 5) return base::Errorf("retries must be at most 5");
    return base::Error();
  }
};
// The JSON library finds this by argument-dependent lookup. A missing field takes its default and
// is left for Validate to judge, while a field of the wrong type throws during conversion, which
// the test expects back as an error.
void from_json(const nlohmann::json& j, Probe& p) {
  p.name = j.value("name", "");
  p.retries = j.value("retries", 0);
}

TEST(ThreadCtxTest, UnmarshalValidate) {
  auto tctx = newCtx();
  struct Case {
    std::string_view json;
    std::string wantErr;  // empty: success; otherwise a part of the text
  };
  // The cases cover success, each declared rule, a wrong field type and text that is not JSON.
  const Case cases[] = {
      {R"({"name": "a", "retries": 2})", ""},
      {R"({"retries": 2})", "name is required"},
      {R"({"name": "a", "retries": 9})", "retries must be at most 5"},
      {R"({"name": 5})", "type must be string"},
      {R"({"name": )", "parse error"},
  };
  for (const Case& c : cases) {
    Probe p;
    base::Error err = tctx->UnmarshalValidate(c.json, p);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(err.ok()) << c.json << ": " << err.message();
    } else {
      ASSERT_FALSE(err.ok()) << c.json;
      EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << err.message();
    }
  }
  std::vector<Probe> list;
  EXPECT_TRUE(tctx->UnmarshalValidateDive(R"([{"name": "a"}, {"name": "b"}])", list).ok());
  EXPECT_EQ(list.size(), 2u);
  // The first element is valid, so the failure shows that validation goes on to later elements.
  base::Error err = tctx->UnmarshalValidateDive(R"([{"name": "a"}, {"retries": 1}])", list);
  ASSERT_FALSE(err.ok());
  // Compared in full: the element's error comes back without an index or other prefix.
  EXPECT_EQ(err.message(), "name is required");
}

TEST(ThreadCtxTest, HighMemoryTasksEndAfterTheirTicks) {
  testsupport::SimLoop loop;
  CThreadCtx* tctx = &loop.Tctx();
  tctx->AddHighMemoryTask(5);
  tctx->AddHighMemoryTask(10);
  EXPECT_TRUE(tctx->HasHighMemoryTasks());
  std::map<uint64_t, bool> seen;  // tick -> HasHighMemoryTasks
  // Re-arms itself each tick to sample the task state, and ends the loop at tick 12, after both
  // tasks are due to finish.
  struct Probe {
    CThreadCtx* tctx;
    std::map<uint64_t, bool>* seen;
    CHTimerObj timer;
    void onTick() {
      (*seen)[tctx->GetTickSim()] = tctx->HasHighMemoryTasks();
      if (tctx->GetTickSim() == 12) {
        tctx->Shutdown(base::Duration::zero());
      } else {
        // A timer fires once per start, so without this only tick 1 would be sampled.
        tctx->GetTimerCtx().StartTicks(timer, 1);
      }
    }
  } probe{tctx, &seen, {}};
  probe.timer.Bind<&Probe::onTick>(&probe);
  tctx->GetTimerCtx().StartTicks(probe.timer, 1);
  // One second is 100 ticks of 10 ms, so a result of 12 shows that the shutdown ended the run and
  // not the time limit.
  EXPECT_EQ(loop.RunFor(std::chrono::seconds(1)), 12u);
  // A probe runs on each tick after the task timers of that tick.
  EXPECT_TRUE(seen[4]);
  EXPECT_TRUE(seen[5]);  // the 10-tick task is still on
  EXPECT_TRUE(seen[9]);
  // Both tasks were added at tick 0, so the 10-tick one still counts on tick 9 and is gone by the
  // time the probe runs on tick 10.
  EXPECT_FALSE(seen[10]);
  EXPECT_FALSE(tctx->HasHighMemoryTasks());
}

struct FixedUser : IMemoryUser {
  explicit FixedUser(int64_t b) : bytes(b) {}
  int64_t GetMemoryUsage() const override { return bytes; }
  int64_t bytes;
};

TEST(ThreadCtxTest, MemoryRegistrySumsItsMembers) {
  auto tctx = newCtx();
  FixedUser a(1000), b(24);
  EXPECT_EQ(tctx->GetMemoryUsage(), 0);
  tctx->AddMemoryUser(&a);
  tctx->AddMemoryUser(&b);
  // Counting b twice would make the sum 1048 instead of 1024.
  tctx->AddMemoryUser(&b);  // a member counts once
  EXPECT_EQ(tctx->GetMemoryUsage(), 1024);
  tctx->DeleteMemoryUser(&a);
  EXPECT_EQ(tctx->GetMemoryUsage(), 24);
}

TEST(ThreadCtxTest, FreshContextState) {
  auto tctx = newCtx();
  EXPECT_EQ(tctx->Id, 0u);
  EXPECT_NE(tctx->GetRpcPort(), 0);  // port 0 lets the system choose
  EXPECT_FALSE(tctx->GetCtx().Done());
  EXPECT_EQ(tctx->GetNotReleased().last, "");
  EXPECT_EQ(tctx->GetNotReleased().notReleased, 0u);
  EXPECT_EQ(tctx->ApiHandler(), "");
  EXPECT_EQ(tctx->GetTickSim(), 0u);
  EXPECT_TRUE(tctx->Plugins().GetAllPlugNames().empty());
  tctx->Delete();
  // Teardown cancels the context's own base context, which is how code holding it learns of the
  // end.
  EXPECT_TRUE(tctx->GetCtx().Done());
  tctx->Delete();  // a second teardown does nothing
}

TEST(ThreadCtxDeathTest, DummyVethNeverReceives) {
  DummyVeth veth;
  EXPECT_FALSE(veth.GetC().valid());
  EXPECT_EQ(veth.GetListenPort(), 0);
  EXPECT_EQ(veth.GetCdbv()->Name(), "Dummy Veth");
  ASSERT_EQ(veth.GetCdbv()->Vec().size(), 1u);
  EXPECT_EQ(veth.GetCdbv()->Vec()[0]->Name(), "Dummy Veth");
  EXPECT_TRUE(veth.GetCdbv()->Vec()[0]->Vec().empty());
  // The call runs in a child process, so the test itself survives. The pattern is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(veth.StartRxThread(), "StartRxThread\\(\\) should not be used in DummyVeth");
  EXPECT_DEATH(veth.OnRxStream(1), "OnRxStream\\(\\) should not be used in DummyVeth");
}

// The thread checks run in every build: each main-loop entry point called
// from another thread ends the process and names itself.
TEST(ThreadCtxDeathTest, MainLoopEntryPointsCheckTheirThread) {
  // This style runs the test binary afresh for each child instead of continuing from a bare fork,
  // which matters because the statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The smallest job that can be handed over; its methods do nothing because the hand-over itself
  // must fail.
  struct SimpleJob final : SideJob {
    base::Error DoJob(const base::Context&) override { return {}; }
    void OnCancelled() override {}
    void OnError(const base::Error&) override {}
    base::Error OnJobDone() override { return {}; }
  };
  struct Case {
    const char* entry;
    std::function<void(CThreadCtx&)> call;
  };
  const Case cases[] = {
      {"CThreadCtx::Shutdown", [](CThreadCtx& t) { t.Shutdown(base::Duration::zero()); }},
      {"TimerCtx::StartTicks",
       [](CThreadCtx& t) {
         CHTimerObj timer;
         // Starting a timer without a callback is fatal too, so one is set to leave the thread
         // check as the only cause.
         timer.SetCB([](void*) {}, nullptr);
         (void)t.GetTimerCtx().StartTicks(timer, 5);
       }},
      {"TimerCtx::Stop",
       [](CThreadCtx& t) {
         // Stopping an idle timer is otherwise harmless, so the death can only come from the
         // thread check.
         CHTimerObj timer;
         (void)t.GetTimerCtx().Stop(timer);
       }},
      {"SideJobMgr::AddRemoteJob",
       [](CThreadCtx& t) { (void)t.GetSideJobMgr().AddRemoteJob(std::make_unique<SimpleJob>()); }},
      {"PluginCtx::GetAllPlugNames", [](CThreadCtx& t) { (void)t.Plugins().GetAllPlugNames(); }},
  };
  for (const Case& c : cases) {
    // Context and second thread are both created inside the statement, so they belong to the
    // child. The join matters: destroying a joinable std::thread would terminate the child by
    // itself, possibly before the expected message.
    EXPECT_DEATH(
        {
          auto tctx = newCtx();
          std::thread other([&] { c.call(*tctx); });
          other.join();
        },
        std::string("main-loop entry point called outside the main loop thread: ") + c.entry)
        << c.entry;
  }
}

// A hand-off from code the loop runs would wait for the loop itself once the
// queue is full; it is refused at once, whatever the queue holds.
TEST(ThreadCtxDeathTest, SendToMainFromInsideTheLoopIsFatal) {
  EXPECT_DEATH(
      {
        testsupport::SimLoop loop;
        std::thread sender([&] {
          // The outer hand-off comes from another thread and is allowed. Its handler runs later,
          // inside RunUntilIdle, and the nested call there is the fatal one.
          loop.Tctx().GetAsyncHandlerMgr().SendToMain([](CThreadCtx& t) {
            (void)t.GetAsyncHandlerMgr().SendToMain([](CThreadCtx&) { return base::Error(); });
            return base::Error();
          });
        });
        sender.join();
        loop.RunUntilIdle();
      },
      "SendToMain called on the main loop thread");
}

// After the loop has returned on its own thread, the teardown may run on
// another one (it becomes the loop thread for that).
TEST(ThreadCtxTest, DeleteAfterTheLoopEndedOnAnotherThread) {
  auto tctx = newCtx();
  tctx->WithDummyVeth();
  std::thread loop([&] { tctx->MainLoop(); });
  tctx->GetAsyncHandlerMgr().SendToMain([](CThreadCtx& t) {
    t.Shutdown(base::Duration::zero());
    return base::Error();
  });
  // Delete may take over the context only once the loop has returned, so the join has to come
  // first.
  loop.join();
  tctx->Delete();
  EXPECT_TRUE(tctx->GetCtx().Done());
}

}  // namespace
}  // namespace core
