// AsyncLogSink: hands finished log lines to a writer thread.
//
// A caller's Write only appends the line to the queue, one buffer of lines
// that keeps its capacity (a lock and a copy, plus one wake-up when the
// writer sleeps with nothing queued); the "log-writer" thread, once woken,
// lets a burst gather for a moment (2 ms, or until 256 KiB wait), then takes
// everything queued at once and passes it to the output in one WriteBlock
// call, so the output sees the lines in the order they were
// queued and rotates exactly as it would line by line. A burst of lines thus
// costs its callers one wake-up, not one per line. A block of lines handed
// over at once (TakeBlock, from a LogBatch) that finds the queue empty
// becomes the queue without being copied. The writer starts with the first
// line.
//
// Nothing queued is lost on the way out:
//   - Sync (Logger::Sync, SyncLoggers: the panic, fatal and crash-signal
//     paths) writes what is queued on the calling thread before flushing the
//     output; it waits for a batch the writer has in hand, for at most a few
//     seconds, so that a writer that died mid-write cannot hold it forever;
//   - at exit (atexit) the queue is written and later lines are written at
//     once by their caller;
//   - when kMaxQueuedBytes wait, callers wait for the writer before they
//     queue more (memory stays bounded, no line is dropped, order is kept);
//   - a child process forked from a logging one (tests' death tests) starts
//     with an empty queue and its own writer, so that it neither loses its
//     own lines nor writes its parent's a second time (ForkSafe).
//
// Thread contract: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "core/logger.h"

namespace core {

class AsyncLogSink : public LogSink {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;

  // `out` must outlive this sink.
  explicit AsyncLogSink(LogSink& out);
  // Writes what is queued and stops the writer.
  ~AsyncLogSink() override;
  AsyncLogSink(const AsyncLogSink&) = delete;
  AsyncLogSink& operator=(const AsyncLogSink&) = delete;

  base::Error Write(std::string_view line) override;
  base::Error TakeBlock(std::string& lines) override;
  // Writes every line queued so far, then flushes the output.
  base::Error Sync() override;
  // From now on every line is written by its caller (exit, tests).
  void StopQueueing();
  // Installs the fork handlers for this sink, which must then live until the
  // process ends (the loggers' registry).
  void ForkSafe();

 private:
  bool waitForRoom(base::UniqueLock& lock) IA_REQUIRES(mu_);
  bool wakeAfter(size_t before) const IA_REQUIRES(mu_);
  void run();
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  // Writes the queue on this thread once no batch is in hand (waiting for
  // one for at most kPatience); with `then`, that line after the queue.
  base::Error drainHere(const std::string_view* then);
  base::Error writeBatch(std::string_view batch);

  LogSink& out_;
  base::Mutex mu_;
  base::CondVar work_;                       // the writer waits for lines
  base::CondVar done_;                       // Sync and full queues wait for a batch to be written
  std::string queue_ IA_GUARDED_BY(mu_);     // the lines, each with its line feed
  bool writing_ IA_GUARDED_BY(mu_) = false;  // a batch is on its way to the output
  bool queueing_ IA_GUARDED_BY(mu_) = true;
  bool stop_ IA_GUARDED_BY(mu_) = false;
  bool started_ IA_GUARDED_BY(mu_) = false;
  bool running_ IA_GUARDED_BY(mu_) = false;  // the writer thread has not ended
};

}  // namespace core
