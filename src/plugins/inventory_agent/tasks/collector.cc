/*
 * Maps each collector type to its factory and counter database, with one process-wide registry
 * behind the free functions.
 */
#include "plugins/inventory_agent/tasks/collector.h"

#include "core/thread.h"

namespace inventory_agent::tasks {

void CollectorRegistry::Register(std::string type, CollectorFactory factory,
                                 std::shared_ptr<core::CCounterDb> counterDb) {
  // Checked first because emplace would silently keep the old entry and drop the new factory.
  if (regs_.contains(type)) core::FatalMessage("RegisterCollector: duplicate type " + type);
  regs_.emplace(std::move(type), Registration{std::move(factory), std::move(counterDb)});
}

const CollectorRegistry::Registration* CollectorRegistry::Find(std::string_view type) const {
  auto it = regs_.find(type);
  return it == regs_.end() ? nullptr : &it->second;
}

CollectorRegistry& GlobalCollectorRegistry() {
  // Built on the first call, so registrations made during static initialization of other source
  // files find it ready.
  static CollectorRegistry registry;
  return registry;
}

void RegisterCollector(std::string type, CollectorFactory factory,
                       std::shared_ptr<core::CCounterDb> counterDb) {
  GlobalCollectorRegistry().Register(std::move(type), std::move(factory), std::move(counterDb));
}

}  // namespace inventory_agent::tasks
