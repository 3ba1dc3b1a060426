// Result<T>: a value or the Error that prevented it.
//
// Reading the value of a failed Result, or building a Result from a success
// Error, is a programming error: it is checked in every build and ends the
// process (a crash, so that the crash catcher reports the stack).
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

namespace internal {
[[noreturn]] void BadResultAccess(const Error& err);
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) internal::BadResultAccess(error_);
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check() const {
    if (!value_.has_value()) internal::BadResultAccess(error_);
  }
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
