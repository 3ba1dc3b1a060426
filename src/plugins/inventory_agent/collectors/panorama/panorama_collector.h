// The "panorama" collector: a placeholder for a type the backend may already
// send. It accepts its params ({"toBeDefined": text}, other keys ignored) and
// answers every collection "OK" with the text "panorama dummy response".
// Thread contract: stateless; any thread.
#pragma once

#include <string>

#include "plugins/inventory_agent/tasks/collector.h"

namespace inventory_agent::collectors::panorama {

inline constexpr const char* kType = "panorama";
inline constexpr const char* kDummyResponse = "panorama dummy response";

struct PanoramaParams {
  std::string ToBeDefined{};
  friend auto JsonFields(base::JsonTag<PanoramaParams>) {
    return base::Fields(base::Field("toBeDefined", &PanoramaParams::ToBeDefined));
  }
};

base::Result<std::unique_ptr<tasks::Collector>> NewPanoramaCollector(const tasks::CollectFactoryParams& p);
void RegisterPanoramaCollector(tasks::CollectorRegistry& registry = tasks::GlobalCollectorRegistry());

}  // namespace inventory_agent::collectors::panorama
