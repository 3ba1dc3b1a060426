/*
 * Keeps the registered users in a set of raw pointers, so registering one twice counts it once and
 * unregistering an unknown one does nothing.
 */
#include "core/mem_track/memory_registry.h"

namespace core {

void MemoryRegistry::Register(IMemoryUser* user) {
  base::MutexLock lock(mu_);
  users_.insert(user);
}

void MemoryRegistry::UnRegister(IMemoryUser* user) {
  base::MutexLock lock(mu_);
  users_.erase(user);
}

int64_t MemoryRegistry::GetMemoryUsage() const {
  base::MutexLock lock(mu_);
  int64_t sum = 0;
  for (const IMemoryUser* u : users_) sum += u->GetMemoryUsage();
  return sum;
}

}  // namespace core
