// Wakeup: an eventfd that a context's OnDone callback signals, so a poll() on sockets also ends
// the moment the context ends. Shared (shared_ptr) with the callback, which may run on another
// thread after the wait is over, so the descriptor outlives both. Internal to the engine.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace snmp::internal {

class Wakeup {
 public:
  Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wakeup() {
    if (fd_ >= 0) close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const { return fd_; }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v = 0;
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

}  // namespace snmp::internal
