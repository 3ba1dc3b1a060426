/*
 * Wraps a POSIX thread in an owning object. TryStart passes name and body to the new thread on the
 * heap, Trampoline takes them over and runs the body, and Join waits for its end. started_ alone
 * says whether handle_ may be joined, so moving from an object or joining it must clear the flag.
 */
#include "core/thread.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/logger.h"
#include "core/sentry.h"

namespace core {
namespace {

struct StartArgs {
  std::string name;
  std::function<void()> body;
};

void* Trampoline(void* p) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
  // Linux rejects names longer than 15 characters instead of cutting them.
  pthread_setname_np(pthread_self(), args->name.substr(0, 15).c_str());
  SentryRecover(args->name, args->body);
  return nullptr;
}

// With 4096-byte pages and a minimum of 16384, a request for 20000 becomes 20480.
size_t RoundStack(size_t bytes) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  bytes = std::max<size_t>(bytes, PTHREAD_STACK_MIN);
  return (bytes + page - 1) / page * page;
}

}  // namespace

Thread::~Thread() {
  if (joinable()) Join();
}

Thread::Thread(Thread&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) Join();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

base::Result<Thread> Thread::TryStart(std::string name, std::function<void()> body, size_t stackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackBytes > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, RoundStack(stackBytes)); rc != 0) {
      pthread_attr_destroy(&attr);
      return base::Errorf("thread {}: stack size {}: {}", name, stackBytes, std::strerror(rc));
    }
  }
  auto args = std::make_unique<StartArgs>(StartArgs{name, std::move(body)});
  Thread t;
  // The unique_ptr keeps the arguments until creation has succeeded, so a failure frees them here.
  // The new thread may already have deleted them when release() runs, which only drops the
  // pointer.
  int rc = pthread_create(&t.handle_, &attr, Trampoline, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Errorf("thread {}: could not start: {}", name, std::strerror(rc));
  static_cast<void>(args.release());  // the thread owns it now
  t.name_ = std::move(name);
  t.started_ = true;
  return t;
}

Thread Thread::Start(std::string name, std::function<void()> body, size_t stackBytes) {
  auto t = TryStart(std::move(name), std::move(body), stackBytes);
  if (!t.ok()) fatal("{}", t.error());
  return std::move(t).value();
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace core
