// Error values: the way ordinary failures travel through the agent.
//
// An empty Error means success (test with ok()). An error may wrap a cause, so
// the outer text carries every layer's text while Is() still finds a sentinel
// (cancellation, a walk limit, ...) anywhere down the chain. Errors are
// immutable and cheap to copy; any thread may hold and read them.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A new error whose text is `text` and whose cause is `cause`; the caller
  // puts the cause's text into `text` wherever it belongs (usually at the end).
  static Error Wrap(Error cause, std::string text);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const = delete;  // say ok() to make intent explicit

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped cause; ok() when there is none.
  Error cause() const;

  // True when this error or one of its causes is `target` (the same instance,
  // as created by New/Wrap and then copied).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Errorf("bad value {}", v): a new error from a format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf(cause, "snmp: connect: {}", cause): wraps `cause`; the format places
// its text. Returns success when `cause` is success.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  if (cause.ok()) return cause;
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
