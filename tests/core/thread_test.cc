/*
 * Checks that a Thread runs its body with the requested name and stack size, joins when destroyed
 * or replaced, and reports a failed start as an error.
 */
#include "core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

namespace core {
namespace {

TEST(Thread, RunsTheBodyUnderItsNameWithTheGivenStack) {
  std::string name;
  size_t stack = 0;
  Thread t = Thread::Start(
      "a-very-long-thread-name",
      [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      4 << 20);
  EXPECT_TRUE(t.joinable());
  EXPECT_EQ(t.name(), "a-very-long-thread-name");
  // The body writes name and stack through references, so they may be read only after the join.
  t.Join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(name, "a-very-long-thr");  // the kernel keeps 15 characters
  // At least, not exactly: the system may round the size up.
  EXPECT_GE(stack, size_t{4} << 20);
}

TEST(Thread, MovesAndJoinsWhenDestroyedOrReplaced) {
  std::atomic<int> ran{0};
  {
    Thread a = Thread::Start("a", [&] { ++ran; });
    Thread b = std::move(a);
    EXPECT_FALSE(a.joinable());  // NOLINT: checking the moved-from state
    EXPECT_TRUE(b.joinable());
    b = Thread::Start("c", [&] { ++ran; });  // joins "a" first
    EXPECT_EQ(b.name(), "c");
  }
  // Both increments are certain here because b's destructor at the end of the block joined the
  // second thread.
  EXPECT_EQ(ran.load(), 2);
  Thread empty;
  EXPECT_FALSE(empty.joinable());
  empty.Join();  // no thread: nothing to do
}

TEST(Thread, ManyConcurrentThreadsAllRun) {
  std::atomic<int> ran{0};
  std::vector<Thread> threads;
  for (int i = 0; i < 64; ++i)
    threads.push_back(Thread::Start(
        "w" + std::to_string(i), [&] { ++ran; }, 64 << 10));
  // Destroying the elements joins them, so the count below is final.
  threads.clear();
  EXPECT_EQ(ran.load(), 64);
}

TEST(Thread, ImpossibleStackIsAnError) {
  // Half the address range cannot be reserved, so the thread cannot be created.
  auto t = Thread::TryStart(
      "huge", [] {}, ~size_t{0} / 2);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("thread huge"), std::string::npos);
}

}  // namespace
}  // namespace core
