// The process-wide report hooks and the crash catcher.
//
// The agent plugin sets the hooks once, during its creation, to the event
// reporter: SetReportErrorHook/SetReportCrashHook. Code reports through
// ReportError/ReportCrash, which do nothing (and say so) while no hook is set.
//
// The crash catcher: the process entry calls InstallCrashHandlers() once at
// start; it catches SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (on an
// alternate signal stack) and uncaught exceptions (std::terminate). Every
// long-lived thread runs its body inside SentryRecover (core::Thread does this
// for you), which reports an exception escaping the body. A caught crash is
// reported through ReportCrashHook synchronously with the crashing thread's
// stack, logged through the "sentry" logger, and the process still ends with
// the default action of the crash (a non-zero status). A crash while a crash
// is being reported ends the process at once.
//
// Thread contract: the hooks may be set from any thread and read from any
// thread (the setters publish atomically); the hooks themselves must be
// thread-safe. CaptureStack and the catcher are usable on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

// Reports an error; withStack asks the reporter to attach the current stack;
// component names the reporting part. Returns whether it was accepted.
using ReportErrorHook =
    std::function<bool(const base::Error& err, bool withStack, std::string_view component)>;
// Reports a caught crash: its value as text and the crashing thread's stack.
using ReportCrashHook = std::function<base::Error(std::string_view value, std::string_view stack)>;

// An empty function clears the hook.
void SetReportErrorHook(ReportErrorHook hook);
void SetReportCrashHook(ReportCrashHook hook);
bool HasReportErrorHook();
bool HasReportCrashHook();

// Calls the error hook; false when none is set.
bool ReportError(const base::Error& err, bool withStack, std::string_view component);
// Calls the crash hook; an error saying so when none is set.
base::Error ReportCrash(std::string_view value, std::string_view stack);

// The calling thread's stack as text, one frame per line with demangled
// symbols, starting `skip` frames above the caller.
std::string CaptureStack(int skip = 0);

// Installs the signal and terminate handlers; idempotent.
void InstallCrashHandlers();

// Runs `body`; an exception escaping it is reported as a crash of thread
// `where` and then ends the process. The C++ form of the crash catcher that
// every long-lived thread installs.
void SentryRecover(std::string_view where, const std::function<void()>& body);

// Reports a crash with `value` and `stack` (hook, "sentry" log), then ends
// the process with SIGABRT's default action. For code that detects a crash
// itself; the handlers above use it too.
[[noreturn]] void CrashAndReport(std::string_view value, std::string_view stack);

}  // namespace core
