// NoCopy: a zero-size marker that makes the record holding it non-copyable.
//
// Put it first in a record that must never be copied (plugins hold a pointer
// to their thread context and live at one address). Lock and Unlock do
// nothing; they exist so the marker reads like a lock to copy checkers.
#pragma once

namespace core::ds {

class NoCopy {
 public:
  NoCopy() = default;
  NoCopy(const NoCopy&) = delete;
  NoCopy& operator=(const NoCopy&) = delete;
  NoCopy(NoCopy&&) = delete;
  NoCopy& operator=(NoCopy&&) = delete;

  void Lock() {}
  void Unlock() {}
};

}  // namespace core::ds
