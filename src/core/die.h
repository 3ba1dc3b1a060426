// fatal(): the one way the program ends itself, for start-up failures and
// programming errors alike (double registration, an impossible timer state, a
// main-loop entry point called from another thread).
//
//   if (t.IsRunning()) core::fatal(" can't start a running timer ");
//   core::fatal("plugin {} does not exist", name);
//
// One message form: the formatted text, with a line feed added when it has
// none, goes to standard error; then the exit hook runs (installed by the crash
// catcher's layer: it reports the message through ReportErrorHook with the
// stack, component "main", and flushes the loggers); then the process exits
// with status 1. A second fatal() while one is in progress (from the hook, or
// on another thread) exits at once after writing its message.
//
// Header-only, so that the lowest libraries (counters, timers) use it without
// linking the logging and reporting layers. Ordinary failures are
// base::Error values instead. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Runs between the message and the exit; gets the message without its line feed.
using FatalExitHook = void (*)(std::string_view msg);

// Runs last, whatever the exit hook did: the logging layer writes the lines
// it still holds.
using FatalFlushHook = void (*)();

namespace detail {
inline std::atomic<FatalExitHook> fatalExitHook{nullptr};
inline std::atomic<FatalFlushHook> fatalFlushHook{nullptr};
inline std::atomic<bool> fatalInProgress{false};
}  // namespace detail

// Installed once by the reporting layer (core/sentry); nullptr removes it.
inline void SetFatalExitHook(FatalExitHook hook) {
  detail::fatalExitHook.store(hook, std::memory_order_release);
}
// Installed by the logging layer.
inline void SetFatalFlushHook(FatalFlushHook hook) {
  detail::fatalFlushHook.store(hook, std::memory_order_release);
}

[[noreturn]] inline void FatalMessage(std::string_view msg) {
  std::string text(msg);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  if (!detail::fatalInProgress.exchange(true)) {
    if (FatalExitHook hook = detail::fatalExitHook.load(std::memory_order_acquire)) {
      hook(std::string_view(text).substr(0, text.size() - 1));
    }
    if (FatalFlushHook flush = detail::fatalFlushHook.load(std::memory_order_acquire)) flush();
  }
  std::fflush(stdout);
  std::_Exit(1);
}

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
// The former name, kept while the counters and RPC transport still call it;
// new code calls core::fatal.
[[noreturn]] inline void Die(std::string_view msg) { FatalMessage(msg); }
}  // namespace detail

}  // namespace core
