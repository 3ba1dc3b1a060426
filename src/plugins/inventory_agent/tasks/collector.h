// Collectors and their registry: how collector types (SNMP, URL, test,
// placeholder) plug into task execution.
//
// A collector family registers a factory under its type name once, from the
// process entry, before the agent plugin exists:
//
//   tasks::RegisterCollector("test", testFactory, /*counterDb=*/nullptr);
//
// A task job looks the type of each collection up, builds a collector for that
// one run and calls Collect on a side-job worker. Collect must watch its
// context and return soon after it ends. A registered type twice ends the
// process ("RegisterCollector: duplicate type <type>").
//
// Thread contract: registration during start-up, on one thread; afterwards the
// registry is read-only and read from any thread. Factories and Collect run on
// side-job workers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"
#include "core/counters.h"
#include "core/logger.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace inventory_agent::tasks {

// What a collector hands back for the next run of the same collection; the
// collector alone knows its type (std::static_pointer_cast back to it).
using CollectorState = std::shared_ptr<const void>;

struct CollectOutcome {
  CollectionItemResponse Response{};
  CollectorState State{};  // kept only after an "OK" response
  base::Error Err{};       // non-empty: the collection failed (or was cancelled)
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual CollectOutcome Collect(const base::Context& ctx) = 0;
};

struct CollectFactoryParams {
  const CollectionItem& Ci;
  const inventory_agent::tasks::Target& Target;
  const inventory_agent::tasks::Auth& Auth;
  core::Logger& Logger;        // the tasks module's logger
  CollectorState PrevState{};  // from the last "OK" run of this collection, or none
  const base::TimeSource& Time;
};

using CollectorFactory = std::function<base::Result<std::unique_ptr<Collector>>(const CollectFactoryParams&)>;

class CollectorRegistry {
 public:
  struct Registration {
    CollectorFactory factory;
    std::shared_ptr<core::CCounterDb> counterDb;  // may be absent
  };

  // A type already present ends the process.
  void Register(std::string type, CollectorFactory factory, std::shared_ptr<core::CCounterDb> counterDb);
  // Exact, case-sensitive; nullptr when not registered.
  const Registration* Find(std::string_view type) const;
  const std::map<std::string, Registration, std::less<>>& All() const { return regs_; }

 private:
  std::map<std::string, Registration, std::less<>> regs_;
};

// The registry of the process.
CollectorRegistry& GlobalCollectorRegistry();
void RegisterCollector(std::string type, CollectorFactory factory,
                       std::shared_ptr<core::CCounterDb> counterDb = nullptr);

}  // namespace inventory_agent::tasks
