// The "test" collector: contacts nothing; each collection appends one JSON
// trace line to a local file and returns the same line as its data, so the
// scheduling and publishing path can be watched end to end.
//
// Params: {"outputFile": path (default /tmp/inventory-test-trace.jsonl),
// "label": text}. A line: {"seq", "ts", "tsMs", "collectionId",
// "collectionName", "label" (left out when empty)}. The file is created 0600
// and opened without following a symbolic link at its last component.
//
// Thread contract: collections run on any number of workers at once; the
// sequence number is atomic and every line goes out in one append write.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/inventory_agent/tasks/collector.h"

namespace inventory_agent::collectors::test {

inline constexpr const char* kType = "test";
inline constexpr const char* kDefaultOutputFile = "/tmp/inventory-test-trace.jsonl";

struct TestParams {
  std::string OutputFile{};
  std::string Label{};
  friend auto JsonFields(base::JsonTag<TestParams>) {
    return base::Fields(base::Field("outputFile", &TestParams::OutputFile),
                        base::Field("label", &TestParams::Label));
  }
};

base::Result<std::unique_ptr<tasks::Collector>> NewTestCollector(const tasks::CollectFactoryParams& p);
void RegisterTestCollector(tasks::CollectorRegistry& registry = tasks::GlobalCollectorRegistry());

}  // namespace inventory_agent::collectors::test
