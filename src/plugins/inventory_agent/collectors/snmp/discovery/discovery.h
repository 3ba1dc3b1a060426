// Device discovery: a breadth-first crawl from seed targets over next-hop routers.
//
// RunDeviceDiscovery decodes and checks the collection parameters and runs the crawl. The crawl
// expands the seeds into a queue (bounded by the target cap, and by the time budget for handing
// out work), and a pool of worker threads processes one target each: the SNMPv3 engine-id
// probe (scan mode "snmp_ping"), the credentials in order ("first_hit" or "all"), the import of
// the device the first working credential opens, and — while the target has hop budget left —
// its IPv4 next hops, which the coordinator filters and enqueues one level further. Every
// address is processed once per run (the seen-set). The answer lists the imported devices, the
// hosts that answered the probe but accepted no credential (with engine id and reverse name)
// and the credential ids that worked; a crawl cut short by the cap or the time budget still
// answers, with status ERROR_INCOMPLETE.
//
// Threads: the calling thread is the coordinator and the only writer of the queue and the
// answer; workers get targets and return results through two bounded channels and share
// nothing else. Cancelling the context stops the crawl and every worker promptly: the
// operations the workers run are all bounded by the same context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/logger.h"
#include "plugins/inventory_agent/collectors/snmp/discovery/config.h"
#include "plugins/inventory_agent/collectors/snmp/discovery/probes.h"

namespace inventory_agent::collectors::snmp::discovery {

inline constexpr int kFailureCode = 594;
inline constexpr int kMaxWorkers = 256;
inline constexpr int kMinBudgetedWorkers = 8;

struct DiscoveryRunParams {
  std::string CollectionId;
  SnmpSettings Settings;
  core::Logger* Log = nullptr;  // absent: nothing is logged
};

// The pool for a crawl: 256 workers when next hops can add targets or there is no time
// budget; otherwise enough to finish `seeds` targets in 90 % of the budget if every request
// times out after all retries, within [8, 256] and at most `seeds` (8 wins over `seeds`).
struct WorkerSizing {
  int workers = 0;
  int queueSize = 0;
};
WorkerSizing SizeWorkers(const DeviceDiscoveryConfig& cfg, const SnmpSettings& settings, size_t seeds,
                         core::Logger& log);

// The crawl with a configuration that has its defaults and passed Validate. `err` is set when
// the context ended during the crawl (the response then carries ERROR_OTHER and the context's
// text in its snmpMeta).
struct DiscoveryResult {
  DeviceDiscoveryResponse response;
  base::Error err;
};
DiscoveryResult RunDiscovery(const base::Context& ctx, const DiscoveryRunParams& params,
                             const DeviceDiscoveryConfig& cfg, const DiscoveryOps& ops);

// The collection's answer: "OK" with the response JSON as data, or "FAILED" with code 594 and
// a message (and the snmpMeta as data when the crawl itself failed). `cancelled` holds the
// context's error when the run was cancelled: the task layer then reports a cancellation.
struct DiscoveryAnswer {
  enum class Outcome { kRejected, kSuccess, kFailed, kCancelled };
  Outcome outcome = Outcome::kRejected;  // kRejected: bad parameters, the run never started
  bool ok = false;
  std::string error;
  int code = 0;
  nlohmann::ordered_json data;
  base::Error cancelled;
};
DiscoveryAnswer RunDeviceDiscovery(const base::Context& ctx, std::string_view paramsJson,
                                   const DiscoveryRunParams& params, const DiscoveryOps& ops);

}  // namespace inventory_agent::collectors::snmp::discovery
