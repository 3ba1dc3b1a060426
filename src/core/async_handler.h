// Hand-off of work from any thread to the main loop.
//
// An AsyncHandler is one operation that must run on the main loop. Any thread
// hands it over with AsyncHandlerMgr::SendToMain; the main loop takes it from
// GetC() and runs it through Handle, which counts and logs a failure:
//
//   tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<ConfigUpdate>(std::move(body)));
//   tctx.GetAsyncHandlerMgr().SendToMain([this](core::CThreadCtx&) { return onDone(); });
//
// The queue holds 40000 items; a sender waits while it is full, until the
// thread context's context is cancelled, and then drops the item silently.
// The main loop itself never hands off: SendToMain from code the loop runs
// (a handler, a timer, an RPC method, a completion) ends the process (fatal),
// since with the queue full the loop would wait for itself; such code runs
// its work directly. (The creating thread may queue items before the loop
// starts.)
// Thread contract: SendToMain from any thread, but not from inside the loop; Handle, GetC's reader and the
// counters' readers on the main loop. sentToMain is atomic and sits on its own
// cache line, away from errHandling, which only the main loop writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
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
  std::string TypeName() const override;

 private:
  F f_;
};

template <typename F>
std::unique_ptr<AsyncHandler> MakeAsyncHandler(F f) {
  return std::make_unique<FuncAsyncHandler<F>>(std::move(f));
}

// The demangled name of a type as typeid gives it.
std::string DemangledTypeName(const std::type_info& type);

template <typename F>
std::string FuncAsyncHandler<F>::TypeName() const {
  return DemangledTypeName(typeid(F));
}

// A callable the hand-off queue accepts: `base::Error fn(CThreadCtx&)`.
template <typename F>
concept MainLoopFunc = std::is_invocable_r_v<base::Error, F&, CThreadCtx&>;

// One item of the hand-off queue: a handler object, or a small callable kept
// inline, so that handing it over allocates nothing. Move-only.
class HandOff {
 public:
  static constexpr size_t kInlineBytes = 3 * sizeof(void*);
  template <typename F>
  static constexpr bool kFitsInline =
      sizeof(F) <= kInlineBytes && alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;

  HandOff() = default;
  explicit HandOff(std::unique_ptr<AsyncHandler> handler) : handler_(std::move(handler)) {}
  template <MainLoopFunc F>
    requires kFitsInline<std::decay_t<F>>
  explicit HandOff(F&& fn) {  // NOLINT(bugprone-forwarding-reference-overload): F is never a HandOff
    using D = std::decay_t<F>;
    ::new (static_cast<void*>(buf_)) D(std::forward<F>(fn));
    ops_ = &kOps<D>;
  }
  HandOff(HandOff&& other) noexcept { take(other); }
  HandOff& operator=(HandOff&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  ~HandOff() { reset(); }

  // Main loop: runs the handler or the callable.
  base::Error Handle(CThreadCtx& tctx);
  // The name logged when Handle fails.
  std::string TypeName() const;

 private:
  struct Ops {
    base::Error (*invoke)(void* fn, CThreadCtx& tctx);
    void (*relocate)(void* dst, void* src) noexcept;  // move-construct at dst, destroy src
    void (*destroy)(void* fn) noexcept;
    const std::type_info& type;
  };
  template <typename D>
  static constexpr Ops kOps = {
      [](void* fn, CThreadCtx& tctx) -> base::Error { return (*static_cast<D*>(fn))(tctx); },
      [](void* dst, void* src) noexcept {
        ::new (dst) D(std::move(*static_cast<D*>(src)));
        static_cast<D*>(src)->~D();
      },
      [](void* fn) noexcept { static_cast<D*>(fn)->~D(); },
      typeid(D),
  };

  void take(HandOff& other) noexcept {
    handler_ = std::move(other.handler_);
    if (other.ops_ != nullptr) {
      other.ops_->relocate(buf_, other.buf_);
      ops_ = std::exchange(other.ops_, nullptr);
    }
  }
  void reset() noexcept {
    handler_.reset();
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(buf_);
  }

  std::unique_ptr<AsyncHandler> handler_;
  const Ops* ops_ = nullptr;
  alignas(void*) unsigned char buf_[kInlineBytes];
};

using AsyncHandlerChan = base::Chan<HandOff>;

class AsyncHandlerMgr {
 public:
  static constexpr size_t kQueueCapacity = 40000;

  // `ctx` is the thread context's context: its cancellation ends every wait
  // in SendToMain. `loop`, when given, is the context whose loop thread may
  // not send.
  explicit AsyncHandlerMgr(base::Context ctx, const CThreadCtx* loop = nullptr);
  AsyncHandlerMgr(const AsyncHandlerMgr&) = delete;
  AsyncHandlerMgr& operator=(const AsyncHandlerMgr&) = delete;

  // Any thread, not from inside the loop: queues `handler`, waiting while the queue is full. Returns
  // false when the context was cancelled first (the handler is dropped).
  bool SendToMain(std::unique_ptr<AsyncHandler> handler) { return send(HandOff(std::move(handler))); }
  // The same for a callable `base::Error fn(CThreadCtx&)`; a small one (three
  // pointers' worth of captures) travels without any allocation.
  template <MainLoopFunc F>
  bool SendToMain(F&& fn) {
    if constexpr (HandOff::kFitsInline<std::decay_t<F>>) {
      return send(HandOff(std::forward<F>(fn)));
    } else {
      return send(HandOff(MakeAsyncHandler(std::forward<F>(fn))));
    }
  }

  // The queue, read by the main loop.
  const AsyncHandlerChan& GetC() const { return channel_; }

  // Main loop: runs the item; a failure raises errHandling and is logged
  // with the field "handler" (the handler's TypeName). Returns its error.
  base::Error Handle(CThreadCtx& tctx, HandOff item);

  // The vector "Async Handler" with the database "Async Handler Mgr".
  const std::shared_ptr<CCounterDbVec>& GetCountersDbVec() const { return cdbv_; }
  const std::shared_ptr<CCounterDb>& GetCountersDb() const { return cdb_; }

  uint64_t SentToMain() const { return counters_.sentToMain.load(std::memory_order_relaxed); }
  uint64_t ErrHandling() const { return counters_.errHandling; }

 private:
  bool send(HandOff item);

  // 64 bytes: the cache line of x86-64 and of the common 64-bit Arm cores.
  static constexpr size_t kCacheLine = 64;
  struct Counters {
    alignas(kCacheLine) std::atomic<uint64_t> sentToMain{0};
    alignas(kCacheLine) uint64_t errHandling = 0;
  };

  Counters counters_;
  const CThreadCtx* loop_;
  Logger& logger_;
  AsyncHandlerChan channel_;
  base::Context ctx_;
  std::shared_ptr<CCounterDb> cdb_;
  std::shared_ptr<CCounterDbVec> cdbv_;
};

}  // namespace core
