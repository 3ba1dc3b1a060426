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

// Once woken, the writer lets the lines of a burst gather for this long, or
// until this much waits, before it takes them: a caller logging line after
// line then wakes it once per burst, not once per line.
constexpr std::chrono::milliseconds kGather{2};
constexpr size_t kGatherBytes = size_t{256} << 10;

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

base::Error AsyncLogSink::Write(std::string_view line) {
  bool queued = false;
  bool wake = false;
  {
    base::UniqueLock lock(mu_);
    if (waitForRoom(lock)) {
      size_t before = queue_.size();
      queue_.append(line).push_back('\n');
      wake = wakeAfter(before);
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

// A block that finds the queue empty becomes the queue as it is, and the
// caller gets the empty buffer the writer gave back: no copy of the lines.
base::Error AsyncLogSink::TakeBlock(std::string& lines) {
  if (lines.empty()) return base::Error();
  bool queued = false;
  bool wake = false;
  {
    base::UniqueLock lock(mu_);
    if (waitForRoom(lock)) {
      size_t before = queue_.size();
      if (before == 0) {
        queue_.swap(lines);
      } else {
        queue_.append(lines);
      }
      wake = wakeAfter(before);
      queued = true;
    }
  }
  if (!queued) {
    (void)drainHere(nullptr);
    (void)writeBatch(lines);  // a failure is noted by writeBatch
  } else if (wake) {
    work_.NotifyOne();
  }
  lines.clear();
  return base::Error();
}

// Waits while the queue is full; false when lines are no longer queued. The
// writer starts with the first line.
bool AsyncLogSink::waitForRoom(base::UniqueLock& lock) {
  while (queueing_ && queue_.size() >= kMaxQueuedBytes) done_.Wait(lock);
  if (!queueing_) return false;
  if (!started_) {
    started_ = true;
    running_ = true;
    std::thread([this] { run(); }).detach();
  }
  return true;
}

// Whether the writer must be woken after the queue grew from `before` bytes:
// it sleeps on an empty queue, and cuts its gathering short at kGatherBytes.
bool AsyncLogSink::wakeAfter(size_t before) const {
  return (before == 0 && !writing_) || (before < kGatherBytes && queue_.size() >= kGatherBytes);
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
  std::string batch;
  base::UniqueLock lock(mu_);
  for (;;) {
    while (!stop_ && (queue_.empty() || writing_)) work_.Wait(lock);
    auto until = std::chrono::steady_clock::now() + kGather;
    while (!stop_ && queue_.size() < kGatherBytes && std::chrono::steady_clock::now() < until) {
      work_.WaitUntil(lock, until);
    }
    if (stop_) {
      running_ = false;
      done_.NotifyAll();
      return;
    }
    if (queue_.empty() || writing_) continue;  // a Sync took the lines meanwhile
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    (void)writeBatch(batch);
    batch.clear();
    if (batch.capacity() > 4 * kGatherBytes) std::string().swap(batch);  // after a flood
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
  s.writing_ = false;
  s.started_ = false;
  s.running_ = false;
  s.mu_.unlock();
}

base::Error AsyncLogSink::drainHere(const std::string_view* then) {
  std::string batch;
  {
    base::UniqueLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (writing_ && std::chrono::steady_clock::now() < deadline) done_.WaitUntil(lock, deadline);
    batch.swap(queue_);
    writing_ = true;
  }
  if (then != nullptr) batch.append(*then).push_back('\n');
  base::Error err = batch.empty() ? base::Error() : writeBatch(batch);
  {
    base::MutexLock lock(mu_);
    writing_ = false;
  }
  done_.NotifyAll();
  work_.NotifyOne();  // lines queued meanwhile
  return err;
}

base::Error AsyncLogSink::writeBatch(std::string_view batch) {
  base::Error err = out_.WriteBlock(batch);
  if (!err.ok()) NoteLogOutputError("write", err);
  return err;
}

}  // namespace core
