// core::Thread: the one way the program starts a long-lived thread.
//
//   core::Thread t = core::Thread::Start("publisher", [&] { loop(); });
//   ...
//   t.Join();   // or let the destructor join
//
// The thread is named (pthread_setname_np, at most 15 characters), gets the
// given stack size when one is given, and runs its body inside the crash
// catcher (SentryRecover): an exception escaping the body is reported and
// ends the process. Thread objects are move-only; the destructor joins a
// thread that is still joinable. Start, Join and the destructor must not be
// called concurrently on the same object.
#pragma once

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "core/die.h"  // fatal(), for the callers that found it here

namespace core {

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept;
  // Joins the thread this object holds (if any) before taking `other`'s.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread; stackBytes 0 keeps the default size. The
  // process ends (fatal) when no thread can be started.
  static Thread Start(std::string name, std::function<void()> body, size_t stackBytes = 0);
  // As Start, but an error when the thread cannot be started.
  static base::Result<Thread> TryStart(std::string name, std::function<void()> body, size_t stackBytes = 0);

  bool joinable() const { return started_; }
  void Join();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pthread_t handle_{};
  bool started_ = false;
};

// Which thread is the main loop: the creating thread, until another one
// claims it (the thread that runs the loop). Check() costs one relaxed load
// and is on in every build; called elsewhere it ends the process (fatal)
// naming the entry point.
class LoopThreadCheck {
 public:
  LoopThreadCheck() : id_(std::this_thread::get_id()) {}
  void Claim() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  bool OnLoop() const { return id_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  void Check(std::string_view entry) const {
    if (!OnLoop()) fatal("main-loop entry point called outside the main loop thread: {}", entry);
  }

 private:
  std::atomic<std::thread::id> id_;
};

}  // namespace core
