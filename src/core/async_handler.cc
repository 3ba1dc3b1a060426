/*
 * Runs hand-off items on the main loop and counts them. A sender's item passes through send into
 * the bounded channel; the loop reads it there and gives it to Handle, which runs it, then counts
 * and logs a failure.
 */
#include "core/async_handler.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/die.h"
#include "core/logger.h"
#include "core/thread_ctx.h"

namespace core {

std::string DemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  // On success the text comes from malloc, hence free; on failure name is null, the raw type name
  // is returned and free does nothing.
  std::free(name);
  return out;
}

// typeid of a polymorphic object gives its dynamic type, so a derived handler logs its own name
// without an override.
std::string AsyncHandler::TypeName() const { return DemangledTypeName(typeid(*this)); }

AsyncHandlerMgr::AsyncHandlerMgr(base::Context ctx, const CThreadCtx* loop)
    : loop_(loop),
      logger_(GetOrCreateLogger("AsyncHandlerMgr", Level::kInfo, /*annotateCaller=*/true)),
      channel_(kQueueCapacity),
      ctx_(std::move(ctx)),
      cdbv_(NewCCounterDbVec("Async Handler")) {
  // The records keep addresses inside counters_, so the databases must not be read once the
  // manager is gone.
  cdb_ = NewCCounterDb("Async Handler Mgr",
                       {
                           {.Counter = &counters_.sentToMain,
                            .Name = "sentToMain",
                            .Help = "Number of events sent to main",
                            .Unit = "num",
                            .Info = ScInfo},
                           {.Counter = &counters_.errHandling,
                            .Name = "errHandling",
                            .Help = "Number of messages from background threads that failed while handled in "
                                    "the main loop",
                            .Unit = "num",
                            .Info = ScError},
                       });
  cdbv_->Add(cdb_);
}

base::Error HandOff::Handle(CThreadCtx& tctx) {
  // A set ops_ means an inline callable; otherwise handler_ must be set, so an empty or moved-from
  // item must not be run.
  if (ops_ != nullptr) return ops_->invoke(buf_, tctx);
  return handler_->Handle(tctx);
}

std::string HandOff::TypeName() const {
  if (ops_ != nullptr) return DemangledTypeName(ops_->type);
  return handler_->TypeName();
}

bool AsyncHandlerMgr::send(HandOff item) {
  if (loop_ != nullptr && loop_->OnLoopThread() && loop_->InLoopPass()) {
    fatal(
        "SendToMain called on the main loop thread: run the work directly (with the queue full the loop "
        "would "
        "wait for itself)");
  }
  if (!channel_.Put(ctx_, std::move(item)).ok()) return false;
  // Counted after Put succeeds, so a dropped item is not included.
  counters_.sentToMain.fetch_add(1, std::memory_order_relaxed);
  return true;
}

base::Error AsyncHandlerMgr::Handle(CThreadCtx& tctx, HandOff item) {
  tctx.AssertOnLoopThread("AsyncHandlerMgr::Handle");
  base::Error err = item.Handle(tctx);
  if (!err.ok()) {
    counters_.errHandling++;
    logger_.Errorw(err.message(), {{"handler", item.TypeName()}});
  }
  return err;
}

}  // namespace core
