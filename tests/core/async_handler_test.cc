/*
 * Drives the queue that carries work from other code to the main loop thread. Items are queued
 * with SendToMain, then MainLoop runs on the test's thread and handles them in order until one
 * calls Shutdown. The tests look at the manager's counters, the log lines of failing items and
 * what becomes of items or senders when the loop ends or the context is cancelled.
 */
#include "core/async_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/thread_ctx.h"

namespace core {
namespace {

// The comma expression runs the call while globals are initialised, so logging is set up ahead of
// the tests.
const bool kLogToStdout = (SetLoggerOutput("stdout", 10, 1), true);

std::unique_ptr<CThreadCtx> newCtx() { return NewThreadCtx(0, SideJobMgrConf{.NumWorkers = 0}); }

// A handler that fails with its own text.
struct FailingHandler final : AsyncHandler {
  base::Error Handle(CThreadCtx&) override { return base::Errorf("could not apply update"); }
};

// Nothing is handled until MainLoop starts, so the order of the sends fixes the order of the log
// lines checked below by index.
TEST(AsyncHandlerTest, FailingItemsAreCountedLoggedAndTheLoopGoesOn) {
  auto tctx = newCtx();
  std::vector<std::string> lines;
  ScopedLogTap tap([&](std::string_view l) {
    if (l.find("could not apply update") != std::string_view::npos) lines.emplace_back(l);
  });
  AsyncHandlerMgr& mgr = tctx->GetAsyncHandlerMgr();
  // The three kinds of item: a handler object, a small callable kept inline
  // and a callable too large for that, which goes to the heap.
  std::array<char, 64> big{};
  auto large = [big](CThreadCtx&) { return base::Errorf("could not apply update {}", big.size()); };
  // Stops the build if the inline room ever grows to hold this callable, since the heap path would
  // then go untested.
  static_assert(!HandOff::kFitsInline<decltype(large)>);
  ASSERT_TRUE(mgr.SendToMain(std::make_unique<FailingHandler>()));
  ASSERT_TRUE(mgr.SendToMain([](CThreadCtx&) { return base::Errorf("could not apply update"); }));
  ASSERT_TRUE(mgr.SendToMain(std::move(large)));
  bool ranAfter = false;
  // Queued last, so it runs only if the three failures before it did not end the loop; without its
  // Shutdown the loop would go on waiting.
  ASSERT_TRUE(mgr.SendToMain([&ranAfter](CThreadCtx& t) {
    ranAfter = true;
    t.Shutdown(base::Duration::zero());
    return base::Error();
  }));
  // The thread context's database (the last one) shows the items waiting.
  const auto& ctxDb = tctx->GetCounterDbVec()->Vec().back();
  // Zeros are asked for so that the key is still present once the queue is empty.
  EXPECT_EQ(ctxDb->MarshalValues(true)["handOffQueued"], 4);
  tctx->MainLoop();
  EXPECT_EQ(ctxDb->MarshalValues(true)["handOffQueued"], 0);

  EXPECT_TRUE(ranAfter);
  // The closing item returns an empty error, so it counts as sent but not as failed.
  EXPECT_EQ(mgr.ErrHandling(), 3u);
  EXPECT_EQ(mgr.SentToMain(), 4u);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("service":"AsyncHandlerMgr")"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find(R"("handler":"core::(anonymous namespace)::FailingHandler")"), std::string::npos)
      << lines[0];
  // A lambda's type name contains the test class around it; the remainder varies by compiler, so
  // just this prefix is compared.
  EXPECT_NE(lines[1].find(R"("handler":"core::(anonymous namespace)::AsyncHandlerTest_)"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("lambda"), std::string::npos) << lines[2];
  EXPECT_EQ(mgr.GetCountersDb()->Names(), (std::vector<std::string>{"sentToMain", "errHandling"}));
  EXPECT_EQ(mgr.GetCountersDbVec()->Name(), "Async Handler");
}

// 8 threads send 5000 items each, and the item that brings the count to 40000 ends the loop. A
// lost item would leave the loop running, and a repeated one would end it early.
TEST(AsyncHandlerTest, ManyThreadsHandOffEveryItemOnce) {
  auto tctx = newCtx();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // Needs no lock or atomic while items run on the loop thread alone, which the check inside the
  // item confirms.
  uint64_t handled = 0;  // main loop only
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; i++) {
        tctx->GetAsyncHandlerMgr().SendToMain(
            [&handled, total = uint64_t{kThreads * kPerThread}](CThreadCtx& c) {
              EXPECT_TRUE(c.OnLoopThread());
              if (++handled == total) c.Shutdown(base::Duration::zero());
              return base::Error();
            });
      }
    });
  }
  // Runs before the joins: the queue is bounded, and senders blocked on a full one need the loop
  // to make room.
  tctx->MainLoop();
  for (auto& s : senders) s.join();
  EXPECT_EQ(handled, uint64_t{kThreads * kPerThread});
  EXPECT_EQ(tctx->GetAsyncHandlerMgr().SentToMain(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(tctx->GetAsyncHandlerMgr().ErrHandling(), 0u);
}

TEST(AsyncHandlerTest, LoopEndsRightAfterTheItemThatSetsTheShutdownMark) {
  auto tctx = newCtx();
  int ran = 0;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(tctx->GetAsyncHandlerMgr().SendToMain([&ran, i](CThreadCtx& t) {
      ran++;
      if (i == 1) t.Shutdown(base::Duration::zero());
      return base::Error();
    }));
  }
  tctx->MainLoop();
  EXPECT_EQ(ran, 2);  // the third stays queued although it was ready
}

TEST(AsyncHandlerTest, SenderWaitingOnAFullQueueGivesUpWhenTheContextIsCancelled) {
  auto tctx = newCtx();
  AsyncHandlerMgr& mgr = tctx->GetAsyncHandlerMgr();
  for (size_t i = 0; i < AsyncHandlerMgr::kQueueCapacity; i++) {
    ASSERT_TRUE(mgr.SendToMain([](CThreadCtx&) { return base::Error(); }));
  }
  // Starts at -1 so that a refused send, stored as 0, differs from no result at all.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = mgr.SendToMain(std::make_unique<FailingHandler>()); });
  // No loop drains the queue, so cancelling is what releases the sender. The result is the same
  // whether it is already waiting or has yet to send.
  tctx->Delete();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(mgr.SentToMain(), AsyncHandlerMgr::kQueueCapacity);
}

}  // namespace
}  // namespace core
