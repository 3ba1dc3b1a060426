/*
 * Checks error and crash reporting from the hooks up to process death. Hook and stack-capture
 * tests run in the test process itself, while whatever ends the process runs as a death test in a
 * child. There a hook prints what it received to standard error, and the parent matches that text
 * with a regular expression along with the signal or exit code. The parameterised crash cases also
 * leave a log file, which the parent reads once the child has ended. Hooks outlive the call that
 * sets them, so handlers and hooks are installed before the failing code starts.
 */
#include "core/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/logger.h"
#include "core/thread.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Writes straight to the descriptor, so no text sits in a stdio buffer when the process ends by
// signal or _Exit. The `!` makes the discarded result count as used, where a bare void cast can
// still draw a warning.
void WriteErr(const std::string& s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

}  // namespace

// Outside the anonymous namespace so that it has a dynamic symbol name.
__attribute__((noinline)) std::string SentryTestStackFromHere() {
  std::string s = CaptureStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}

namespace {

TEST(ReportHooks, CalledWhenSetAndQuietWhenNot) {
  // Start from no hooks, whatever ran earlier in this process: an error report then returns false
  // and a crash report returns a failure.
  SetReportErrorHook(nullptr);
  SetReportCrashHook(nullptr);
  EXPECT_FALSE(HasReportErrorHook());
  EXPECT_FALSE(ReportError(base::Error::New("x"), true, "main"));
  EXPECT_FALSE(ReportCrash("v", "s").ok());

  std::string got;
  SetReportErrorHook([&](const base::Error& err, bool withStack, std::string_view component) {
    got = fmt::format("{}|{}|{}", err, withStack, component);
    return true;
  });
  SetReportCrashHook([&](std::string_view value, std::string_view stack) {
    got = fmt::format("{}|{}", value, stack);
    return base::Error::New("send failed");
  });
  EXPECT_TRUE(ReportError(base::Error::New("boom"), true, "tasks"));
  EXPECT_EQ(got, "boom|true|tasks");
  EXPECT_EQ(ReportCrash("v", "s").message(), "send failed");
  EXPECT_EQ(got, "v|s");

  // The hooks hold a reference to the local `got`, so they must be gone before this test returns.
  SetReportErrorHook(nullptr);
  SetReportCrashHook(nullptr);
  EXPECT_FALSE(HasReportErrorHook());
  EXPECT_FALSE(HasReportCrashHook());
}

TEST(CaptureStack, NamesTheCallersDemangled) {
  std::string stack = SentryTestStackFromHere();
  // Frame 0 is the function that called CaptureStack, not CaptureStack itself.
  EXPECT_THAT(stack, HasSubstr("#0 core::SentryTestStackFromHere"));
  // Frames also carry module and hex offset, as in " testing::Test::Run() (sentry_test+0x1a2b)".
  EXPECT_THAT(stack, ::testing::ContainsRegex(
                         " testing::Test::Run\\(\\) \\([a-z_.]*sentry_test[a-z.]*\\+0x[0-9a-f]+\\)"));
}

// Crash scenarios: each runs in a child process with the catcher installed,
// a crash hook that prints what it got, and the log in a file; the parent
// checks how the child ended, its standard error and the "sentry" log.
struct Crash {
  const char* name;
  void (*body)();
  int signal;
  // Pasted between escaped brackets in the death test pattern, so literal parentheses and the like
  // need escaping.
  const char* value;  // regular expression for the reported value
};

// Read at run time, so the compiler cannot see (and warn about) the bad address.
volatile uintptr_t g_unmappedAddress = 16;
// The address 16 is what the expected value "at address 0x10" matches; change both together.
void NullDeref() {
  volatile int* p = reinterpret_cast<volatile int*>(g_unmappedAddress);
  *p = 1;
}
// About 1.07 billion calls of at least 512 bytes each would need 512 GiB, so the stack runs out
// long before the limit. Being volatile, it hides from the compiler how deep the recursion goes.
volatile int g_depthLimit = 1 << 30;
__attribute__((noinline)) int Recurse(int n) {
  volatile char frame[512];
  frame[0] = static_cast<char>(n);
  if (n >= g_depthLimit) return frame[0];
  // Reading the frame after the call keeps this from becoming a tail call, which would use no
  // extra stack.
  return Recurse(n + 1) + frame[0];
}
void StackOverflow() { (void)Recurse(0); }
void Abort() { std::abort(); }
void Throw() { throw std::runtime_error("boom"); }
void Panic() { GetOrCreateLogger("worker", Level::kInfo).Panicf("invariant {} broken", 7); }

class CrashCatcher : public ::testing::TestWithParam<Crash> {
 protected:
  void SetUp() override {
    // This style runs the test binary afresh for the child, so SetUp runs in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    // The child uses its parent's pid, so both arrive at one directory: with parent 4242 and case
    // "abort", ia_sentry_4242_abort.
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("ia_sentry_{}_{}", child ? ::getppid() : ::getpid(), GetParam().name);
    // Only the parent empties the directory, so a log left by an earlier run with the same pid
    // cannot satisfy the checks.
    if (!child) {
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
  }

  // In the child: the catcher, a hook, the log; then `body` on a worker thread.
  void RunCrashingWorker(void (*body)(), bool hookFails) {
    SetLoggerOutput((dir_ / "agent.log").string(), 10, 12);
    InstallCrashHandlers();
    SetReportCrashHook([hookFails](std::string_view value, std::string_view stack) {
      // Needs both a numbered frame and the name of the crashing thread, given to Thread::Start
      // below.
      bool frames = stack.find("#0 ") != std::string_view::npos &&
                    stack.find("thread worker") != std::string_view::npos;
      WriteErr(fmt::format("HOOK value=[{}] stack={}\n", value, frames ? "ok" : "missing"));
      return hookFails ? base::Error::New("backend unreachable") : base::Error();
    });
    Thread t = Thread::Start("worker", body);
    t.Join();
    // Reached only if `body` returns; the exit code 0 then fails the parent's KilledBySignal
    // check.
    WriteErr("worker returned\n");
    std::_Exit(0);
  }

  // A missing file reads as an empty string, which fails the checks for expected text.
  std::string SentryLog() {
    std::ifstream in(dir_ / "agent.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_P(CrashCatcher, ReportsThroughTheHookWithTheStackThenDies) {
  const Crash& c = GetParam();
  EXPECT_EXIT(RunCrashingWorker(c.body, false), ::testing::KilledBySignal(c.signal),
              std::string("HOOK value=\\[") + c.value + "\\] stack=ok");
  // EXPECT_EXIT has waited for the child, so the log is complete here.
  std::string log = SentryLog();
  EXPECT_THAT(log, HasSubstr(R"({"level":"panic",)"));
  EXPECT_THAT(log, HasSubstr(R"("service":"sentry"})"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Panic reporter send failed")));
}

TEST_P(CrashCatcher, FailedReportIsLoggedAndTheProcessStillDies) {
  const Crash& c = GetParam();
  // Only the hook's having run matters here; the previous test checks the value.
  EXPECT_EXIT(RunCrashingWorker(c.body, true), ::testing::KilledBySignal(c.signal), "HOOK value=");
  EXPECT_THAT(SentryLog(),
              HasSubstr(R"("msg":"Panic reporter send failed: backend unreachable","service":"sentry")"));
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashCatcher,
    ::testing::Values(Crash{"null_dereference", NullDeref, SIGSEGV, "signal 11 \\(SEGV\\) at address 0x10"},
                      Crash{"stack_overflow", StackOverflow, SIGSEGV,
                            "signal 11 \\(SEGV\\) at address 0x[0-9a-f]+"},
                      Crash{"abort", Abort, SIGABRT, "signal 6 \\(ABRT\\)"},
                      Crash{"uncaught_exception", Throw, SIGABRT, "std::runtime_error: boom"},
                      Crash{"panic", Panic, SIGABRT, "invariant 7 broken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashCatcherReentry, CrashInsideTheHookEndsTheProcessWithoutLooping) {
  // GoogleTest restores its flags after each test, so each death test sets the style again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLoggerOutput("stdout", 10, 12);
        InstallCrashHandlers();
        SetReportCrashHook([](std::string_view, std::string_view) -> base::Error {
          // The abort raises a second crash while the first is still being reported. The `$` in
          // the pattern requires this line to be the last thing on standard error.
          WriteErr("hook entered\n");
          std::abort();
        });
        Thread::Start("worker", Throw).Join();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "hook entered\n$");
}

// A thread not started through core::Thread still reaches the catcher through
// std::terminate.
TEST(CrashCatcherTerminate, UncaughtExceptionOnAForeignThreadIsReportedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLoggerOutput("stdout", 10, 12);
        InstallCrashHandlers();
        SetReportCrashHook([](std::string_view value, std::string_view) {
          // The value joins the demangled exception type and its what() text.
          WriteErr(fmt::format("HOOK {}\n", value));
          return base::Error();
        });
        std::thread([] { throw std::logic_error("from main"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "HOOK std::logic_error: from main");
}

TEST(Fatal, WritesOneLineReportsAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Anchored at both ends, the pattern covers all of standard error: one line, with the newline
  // added by fatal().
  EXPECT_EXIT(fatal("Error reading config file {}", "/x.json"), ::testing::ExitedWithCode(1),
              "^Error reading config file /x.json\n$");
  // A message that already ends in a newline gets no second one.
  EXPECT_EXIT(fatal("already ends\n"), ::testing::ExitedWithCode(1), "^already ends\n$");
  EXPECT_EXIT(
      {
        SetReportErrorHook([](const base::Error& err, bool withStack, std::string_view component) {
          // The brackets show that the hook gets the message without the added newline, and the
          // pattern's order shows that the line is printed before the hook runs.
          WriteErr(fmt::format("HOOK [{}] {} {}\n", err, withStack, component));
          return true;
        });
        fatal("Could not create inventory agent plugin");
      },
      ::testing::ExitedWithCode(1),
      "^Could not create inventory agent plugin\nHOOK \\[Could not create inventory agent plugin\\] true "
      "main\n$");
}

}  // namespace
}  // namespace core
