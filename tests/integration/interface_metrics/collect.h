// Runs interface_metrics collections the way a task job does: the collection
// item goes through the "SNMP" collector's factory (params, credentials) and
// its Collect, with the state of the previous run handed back. Shared by the
// integration tests and the benchmark.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugins/inventory_agent/tasks/collector.h"

namespace interface_metrics_it {

// One device and the collection's carried state.
class Collection {
 public:
  Collection(std::string host, uint16_t port, std::string community);

  // One run with `typeParams` (raw JSON) and optional "generalParams";
  // keeps the returned state for the next run as the task job does (only
  // after an "OK" response).
  inventory_agent::tasks::CollectOutcome Run(const std::string& typeParams,
                                             const std::string& generalParams = "");
  // Run with {"ifIndices": indices}.
  inventory_agent::tasks::CollectOutcome RunIndices(const std::vector<uint32_t>& indices,
                                                    const std::string& generalParams = "");

  void SetCommunity(std::string community) { community_ = std::move(community); }
  void SetState(inventory_agent::tasks::CollectorState s) { state_ = std::move(s); }
  const inventory_agent::tasks::CollectorState& state() const { return state_; }

 private:
  std::string host_;
  uint16_t port_;
  std::string community_;
  inventory_agent::tasks::CollectorState state_;
};

// The response's data with the figures that differ from run to run
// ("sampleTimestampMs", the times and duration in "snmpMeta") set to 0 or
// "T", so that a document compares byte for byte with a hand-written one.
std::string StableData(const std::string& data);

// "ifIndices" list JSON.
std::string IndicesJson(const std::vector<uint32_t>& indices);

}  // namespace interface_metrics_it
