#include "core/async_log_sink.h"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <utility>

namespace core {
namespace {

// How long Sync waits for a batch the writer has in hand before it writes
// the queue anyway (a writer that crashed mid-write never finishes).
constexpr std::chrono::seconds kPatience{5};

AsyncLogSink* g_forkSafe = nullptr;  // the sink of ForkSafe

}  // namespace

AsyncLogSink::AsyncLogSink(LogSink& out) : out_(out) {}

AsyncLogSink::~AsyncLogSink() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  work_.NotifyAll();
  {
    // The writer is detached (see ForkSafe); it ends once it has seen stop_.
    base::UniqueLock lock(mu_);
    while (running_) done_.Wait(lock);
  }
  (void)drainHere(nullptr);
}

base::Error AsyncLogSink::Put(std::string&& line) {
  bool queued = false;
  bool wake = false;
  {
    base::UniqueLock lock(mu_);
    while (queueing_ && queuedBytes_ >= kMaxQueuedBytes) done_.Wait(lock);
    if (queueing_) {
      if (!started_) {
        started_ = true;
        running_ = true;
        std::thread([this] { run(); }).detach();
      }
      wake = queue_.empty() && !writing_;
      queuedBytes_ += line.size() + 1;
      queue_.push_back(std::move(line));
      queued = true;
    }
  }
  if (!queued) {
    (void)drainHere(&line);  // a failure is noted by writeBatch
  } else if (wake) {
    work_.NotifyOne();
  }
  return base::Error();
}

base::Error AsyncLogSink::Sync() {
  (void)drainHere(nullptr);  // a failure is noted by writeBatch
  return out_.Sync();
}

void AsyncLogSink::StopQueueing() {
  {
    base::MutexLock lock(mu_);
    queueing_ = false;
  }
  (void)drainHere(nullptr);
}

void AsyncLogSink::run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::vector<std::string> batch;
  base::UniqueLock lock(mu_);
  for (;;) {
    while (!stop_ && (queue_.empty() || writing_)) work_.Wait(lock);
    if (stop_) {
      running_ = false;
      done_.NotifyAll();
      return;
    }
    batch.swap(queue_);
    queuedBytes_ = 0;
    writing_ = true;
    lock.unlock();
    (void)writeBatch(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    done_.NotifyAll();
  }
}

void AsyncLogSink::ForkSafe() {
  g_forkSafe = this;
  pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
}

// The lock is held across fork, so that the child's copy of the state is
// whole; the child drops what its parent has queued or in hand (the parent
// writes that) and starts a writer of its own with its first line.
void AsyncLogSink::beforeFork() IA_NO_THREAD_SAFETY_ANALYSIS { g_forkSafe->mu_.lock(); }
void AsyncLogSink::afterForkInParent() IA_NO_THREAD_SAFETY_ANALYSIS { g_forkSafe->mu_.unlock(); }
void AsyncLogSink::afterForkInChild() IA_NO_THREAD_SAFETY_ANALYSIS {
  AsyncLogSink& s = *g_forkSafe;
  s.queue_.clear();
  s.queuedBytes_ = 0;
  s.writing_ = false;
  s.started_ = false;
  s.running_ = false;
  s.mu_.unlock();
}

base::Error AsyncLogSink::drainHere(std::string* then) {
  std::vector<std::string> batch;
  {
    base::UniqueLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (writing_ && std::chrono::steady_clock::now() < deadline) done_.WaitUntil(lock, deadline);
    batch.swap(queue_);
    queuedBytes_ = 0;
    writing_ = true;
  }
  if (then != nullptr) batch.push_back(std::move(*then));
  base::Error err = batch.empty() ? base::Error() : writeBatch(batch);
  {
    base::MutexLock lock(mu_);
    writing_ = false;
  }
  done_.NotifyAll();
  work_.NotifyOne();  // lines queued meanwhile
  return err;
}

base::Error AsyncLogSink::writeBatch(std::vector<std::string>& batch) {
  base::Error err = out_.WriteLines(batch);
  if (!err.ok()) NoteLogOutputError("write", err);
  return err;
}

}  // namespace core
