// Eventually: polls `done` until it holds, for tests that wait on another
// thread or process. It gives up (returning false) after `giveUp`, so a fault
// fails the test instead of hanging it; how long the wait took is never
// asserted.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return records("stats") == 3; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2),
                       std::chrono::steady_clock::duration giveUp = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + giveUp;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testsupport
