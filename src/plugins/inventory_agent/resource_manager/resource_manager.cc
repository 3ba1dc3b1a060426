/*
 * Publishes the process's resource figures as counters and hands them out as a Usage. A worker
 * thread samples CPU times and resident memory periodically, while the runtime figures are read
 * once when the worker starts and then on demand, by PreUpdate and GetUsage. Both sides meet only
 * in the atomic counters, so a reader never waits for the worker. Creation checks the
 * configuration first; Start then launches the worker, and Close, which the destructor also calls,
 * cancels and joins it.
 */
#include "plugins/inventory_agent/resource_manager/resource_manager.h"

#include "core/sizing.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"

namespace inventory_agent::resource_manager {
namespace {

constexpr const char* kName = "resourceManager";

// Relaxed order is enough for a single figure, but it sets no order between different figures.
uint64_t Load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }
void Store(std::atomic<uint64_t>& a, uint64_t v) { a.store(v, std::memory_order_relaxed); }

}  // namespace

base::Result<std::unique_ptr<ResourceManager>> NewResourceManager(ResourceManagerArgs args) {
  if (args.ThreadCtx == nullptr && !args.ParentCtx) {
    return base::Error::New("resource manager thread context is missing");
  }
  std::unique_ptr<ResourceManager> rm(new ResourceManager(std::move(args)));
  // `args` has been moved from by now, so the initial message is taken from the manager's own
  // copy.
  const ConfigUpdateMessage* initial = rm->args_.Initial ? &*rm->args_.Initial : nullptr;
  if (base::Error err = rm->onConfigChange(initial, true); !err.ok()) {
    rm->log_->Errorf("Failed to parse and validate initial ResourceManager config: {}", err);
    return err;
  }
  // Done only once the configuration is accepted, so a rejected manager is never hooked up to its
  // counter database. The raw pointer stays good when the unique_ptr is moved, since the object
  // itself doesn't move.
  rm->db_->SetIOpt(rm.get());
  rm->vec_->Add(rm->db_);
  return rm;
}

ResourceManager::ResourceManager(ResourceManagerArgs args)
    : args_(std::move(args)),
      time_(args_.Time != nullptr ? *args_.Time : base::RealTimeSource()),
      log_(&common::LoggerCreate(kName, false)),
      db_(core::NewCCounterDb(kName)),
      vec_(core::NewCCounterDbVec(kName)) {
  db_->Add(cnt_.Records());
}

ResourceManager::~ResourceManager() { Close(); }

// `strict` separates creation from later updates: a null message is an error at creation and a
// successful no-op afterwards. The lambda's result also decides the outcome handed to the counting
// helper.
base::Error ResourceManager::onConfigChange(const ConfigUpdateMessage* msg, bool strict) {
  return common::CountConfigChange(cnt_.updateConfig, cnt_.updateConfigOk, cnt_.updateConfigFailed, [&] {
    if (msg == nullptr) {
      return strict ? base::Error::New("resource manager configuration message is nil") : base::Error();
    }
    return common_.Apply(msg->Common, strict, *log_, "resource manager common configuration is missing");
  });
}

// The caller gets no error back; a rejected update shows only in the log and the counters.
void ResourceManager::UpdateConfig(const ConfigUpdateMessage* msg) {
  if (base::Error err = onConfigChange(msg, false); !err.ok()) {
    log_->Errorf("Failed to update Resource Manager config: {}", err);
  }
}

void ResourceManager::Start() {
  if (started_) {
    log_->Warnf("Start() called but resource manager is already started");
    return;
  }
  // An explicit parent context wins over the thread's; creation has made sure that at least one of
  // them is there.
  base::Context parent = args_.ParentCtx ? *args_.ParentCtx : args_.ThreadCtx->GetCtx();
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = std::move(cancel);
  started_ = true;
  // The thread uses `this`, so it must be joined before the manager goes away. The context is
  // captured by value because the local one ends with Start.
  worker_ = core::Thread::Start("resource-mgr", [this, ctx = ctx] {
    log_->Infof("ResourceManager sidejob started.");
    // Each period is measured from the instant before its sample, so the
    // time a sample takes does not stretch the period.
    auto next = time_.Monotonic() + kSampleInterval;
    // The first sample is taken at once, without waiting a period and without the release of free
    // memory that precedes each later one.
    sampleRuntime();
    sampleProc();
    while (time_.SleepUntil(ctx, next).ok()) {
      next = time_.Monotonic() + kSampleInterval;
      if (args_.ReleaseFreeMemory) args_.ReleaseFreeMemory();
      sampleProc();
    }
    log_->Debugf("ResourceManager sidejob shutting down.");
  });
  log_->Infof("Resource Manager started.");
}

void ResourceManager::Close() {
  if (!started_) return;
  started_ = false;
  // Cancel must come before Join: the loop ends only when its sleep fails, so joining first would
  // wait on a worker that nobody has told to stop.
  cancel_();
  worker_.Join();
  log_->Infof("Resource Manager stopped gracefully.");
}

void ResourceManager::PreUpdate() { sampleRuntime(); }

// Callable from the worker and from readers at once: each figure is stored atomically by itself,
// but the set is not one snapshot.
void ResourceManager::sampleRuntime() {
  RuntimeSample s = TakeRuntimeSample(args_.StatusPath);
  Store(cnt_.threads, s.Threads);
  Store(cnt_.heapAllocBytes, s.HeapAllocBytes);
  Store(cnt_.heapInuseBytes, s.HeapInuseBytes);
  Store(cnt_.heapObjects, s.HeapObjects);
  Store(cnt_.stackInuseBytes, s.StackInuseBytes);
  Store(cnt_.gcCount, s.GcCount);
  Store(cnt_.gcPauseTotalNs, s.GcPauseTotalNs);
}

// A sample is counted once it is finished, after its figures: whoever sees
// the count go up sees the figures of that sample (or of a later one).
void ResourceManager::sampleProc() {
  auto st = ReadProcStats(args_.StatPath);
  // After a failed read the old figures stay and the CPU window gets no reading. The next result
  // remains correct, because the window divides by the time that really passed.
  if (!st.ok()) {
    cnt_.samplesFailed.fetch_add(1, std::memory_order_relaxed);
    cnt_.samples.fetch_add(1, std::memory_order_release);
    log_->Warnf("readProcStats failed: {}", st.error());
    return;
  }
  Store(cnt_.cpuUserNs, st->UserNs);
  Store(cnt_.cpuSysNs, st->SysNs);
  Store(cnt_.rssBytes, st->RssBytes);
  // The window returns nothing for its first ten readings, and the percentage counter is left as
  // it was until the eleventh.
  if (auto pm = cpuWindow_.Record(time_.Monotonic(), st->UserNs + st->SysNs, core::WorkerThreadLimit())) {
    Store(cnt_.cpuPercentMilli, *pm);
  }
  cnt_.samples.fetch_add(1, std::memory_order_release);
}

// The runtime figures are fresh as of this call; the CPU and resident memory figures date from the
// worker's last successful sample.
Usage ResourceManager::GetUsage() {
  sampleRuntime();
  return Usage{.Threads = Load(cnt_.threads),
               .HeapAllocBytes = Load(cnt_.heapAllocBytes),
               .HeapInuseBytes = Load(cnt_.heapInuseBytes),
               .HeapObjects = Load(cnt_.heapObjects),
               .StackInuseBytes = Load(cnt_.stackInuseBytes),
               .GcCount = Load(cnt_.gcCount),
               .GcPauseTotalNs = Load(cnt_.gcPauseTotalNs),
               .CpuUserNs = Load(cnt_.cpuUserNs),
               .CpuSysNs = Load(cnt_.cpuSysNs),
               .RssBytes = Load(cnt_.rssBytes),
               .CpuPercentMilli = Load(cnt_.cpuPercentMilli)};
}

}  // namespace inventory_agent::resource_manager
