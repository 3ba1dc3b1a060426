// Hand-off of work from any thread to the main loop.
//
// An AsyncHandler is one operation that must run on the main loop. Any thread
// hands it over with AsyncHandlerMgr::SendToMain; the main loop takes it from
// GetC() and runs it through Handle, which counts and logs a failure:
//
//   tctx.GetAsyncHandlerMgr().SendToMain(core::MakeAsyncHandler(
//       [body = std::move(body)](core::CThreadCtx& t) { return apply(t, body); }));
//
// The queue holds 40000 items; a sender waits while it is full, until the
// thread context's context is cancelled, and then drops the item silently.
// Thread contract: SendToMain from any thread; Handle, GetC's reader and the
// counters' readers on the main loop. sentToMain is atomic and sits on its own
// cache line, away from errHandling, which only the main loop writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "core/counters.h"

namespace core {

class CThreadCtx;
class Logger;

class AsyncHandler {
 public:
  virtual ~AsyncHandler() = default;
  // Runs on the main loop.
  virtual base::Error Handle(CThreadCtx& tctx) = 0;
  // The name logged when Handle fails: the handler's type by default.
  virtual std::string TypeName() const;
};

// An AsyncHandler around a callable `base::Error(CThreadCtx&)`.
template <typename F>
class FuncAsyncHandler final : public AsyncHandler {
 public:
  explicit FuncAsyncHandler(F f) : f_(std::move(f)) {}
  base::Error Handle(CThreadCtx& tctx) override { return f_(tctx); }

 private:
  F f_;
};

template <typename F>
std::unique_ptr<AsyncHandler> MakeAsyncHandler(F f) {
  return std::make_unique<FuncAsyncHandler<F>>(std::move(f));
}

// The demangled name of a type as typeid gives it.
std::string DemangledTypeName(const std::type_info& type);

using AsyncHandlerChan = base::Chan<std::unique_ptr<AsyncHandler>>;

class AsyncHandlerMgr {
 public:
  static constexpr size_t kQueueCapacity = 40000;

  // `ctx` is the thread context's context: its cancellation ends every wait
  // in SendToMain.
  explicit AsyncHandlerMgr(base::Context ctx);
  AsyncHandlerMgr(const AsyncHandlerMgr&) = delete;
  AsyncHandlerMgr& operator=(const AsyncHandlerMgr&) = delete;

  // Any thread: queues `handler`, waiting while the queue is full. Returns
  // false when the context was cancelled first (the handler is dropped).
  bool SendToMain(std::unique_ptr<AsyncHandler> handler);

  // The queue, read by the main loop.
  const AsyncHandlerChan& GetC() const { return channel_; }

  // Main loop: runs the handler; a failure raises errHandling and is logged
  // with the field "handler" (the handler's TypeName). Returns its error.
  base::Error Handle(CThreadCtx& tctx, std::unique_ptr<AsyncHandler> handler);

  // The vector "Async Handler" with the database "Async Handler Mgr".
  const std::shared_ptr<CCounterDbVec>& GetCountersDbVec() const { return cdbv_; }
  const std::shared_ptr<CCounterDb>& GetCountersDb() const { return cdb_; }

  uint64_t SentToMain() const { return counters_.sentToMain.load(std::memory_order_relaxed); }
  uint64_t ErrHandling() const { return counters_.errHandling; }

 private:
  // 64 bytes: the cache line of x86-64 and of the common 64-bit Arm cores.
  static constexpr size_t kCacheLine = 64;
  struct Counters {
    alignas(kCacheLine) std::atomic<uint64_t> sentToMain{0};
    alignas(kCacheLine) uint64_t errHandling = 0;
  };

  Counters counters_;
  Logger& logger_;
  AsyncHandlerChan channel_;
  base::Context ctx_;
  std::shared_ptr<CCounterDb> cdb_;
  std::shared_ptr<CCounterDbVec> cdbv_;
};

}  // namespace core
