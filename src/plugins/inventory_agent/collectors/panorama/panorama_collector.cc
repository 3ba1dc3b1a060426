/*
 * Plugs the type into a collector registry: registration hands over the factory, the factory
 * checks that the params decode, and the collector it builds stamps a constant answer with its id
 * and the current time.
 */
#include "plugins/inventory_agent/collectors/panorama/panorama_collector.h"

namespace inventory_agent::collectors::panorama {
namespace {

class PanoramaCollector final : public tasks::Collector {
 public:
  PanoramaCollector(std::string id, const base::TimeSource& time) : id_(std::move(id)), time_(time) {}
  tasks::CollectOutcome Collect(const base::Context&) override {
    tasks::CollectOutcome out;
    out.Response = {.Id = id_,
                    .Time = base::UnixMilli(time_.Now()),
                    .Status = std::string(tasks::kStatusOK),
                    .Data = kDummyResponse,
                    .Error = std::nullopt};
    return out;
  }

 private:
  std::string id_;
  // Held by reference, so the time source must outlive the collector.
  const base::TimeSource& time_;
};

}  // namespace

base::Result<std::unique_ptr<tasks::Collector>> NewPanoramaCollector(const tasks::CollectFactoryParams& p) {
  // Decoded only to reject malformed params; the values are dropped, and empty params skip
  // decoding.
  PanoramaParams params;
  if (!p.Ci.Params.empty()) {
    if (base::Error err = base::DecodeJson(p.Ci.Params.text(), params); !err.ok()) return err;
  }
  return std::unique_ptr<tasks::Collector>(new PanoramaCollector(p.Ci.Id, p.Time));
}

void RegisterPanoramaCollector(tasks::CollectorRegistry& registry) {
  registry.Register(kType, NewPanoramaCollector, nullptr);
}

}  // namespace inventory_agent::collectors::panorama
