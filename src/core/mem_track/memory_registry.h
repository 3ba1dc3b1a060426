// The memory registry: components that hold large amounts of memory register
// here, and the resource monitor reads the sum of their reported usage.
//
//   tctx.AddMemoryUser(&cache);      // cache implements IMemoryUser
//   int64_t bytes = tctx.GetMemoryUsage();
//   tctx.DeleteMemoryUser(&cache);   // before the cache goes away
//
// Thread contract: any thread; members are called under the registry's lock,
// so GetMemoryUsage of a member must not call back into the registry.
#pragma once

#include <cstdint>
#include <set>

#include "base/thread_annotations.h"

namespace core {

class IMemoryUser {
 public:
  virtual int64_t GetMemoryUsage() const = 0;

 protected:
  ~IMemoryUser() = default;
};

class MemoryRegistry {
 public:
  // Not owned; a member must be unregistered before it is destroyed.
  void Register(IMemoryUser* user);
  void UnRegister(IMemoryUser* user);
  // The sum over all members, in bytes.
  int64_t GetMemoryUsage() const;

 private:
  mutable base::Mutex mu_;
  std::set<IMemoryUser*> users_ IA_GUARDED_BY(mu_);
};

}  // namespace core
