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
#include "plugins/inventory_agent/collectors/snmp/discovery/config.h"
#include "plugins/inventory_agent/collectors/snmp/discovery/probes.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace inventory_agent::collectors::snmp::discovery {

inline constexpr int kMaxWorkers = 256;
inline constexpr int kMinBudgetedWorkers = 8;
// A time budget beyond 30 days is 30 days, so that the deadline stays representable.
inline constexpr int64_t kMaxBudgetMs = int64_t{30} * 24 * 3600 * 1000;

struct DiscoveryRunParams {
  std::string CollectionId;
  SnmpSettings Settings;
  RunLogger Log;  // the default logs nothing
};

// The pool for a crawl: 256 workers when next hops can add targets or there is no time
// budget; otherwise enough to finish `seeds` targets in 90 % of the budget if every request
// times out after all retries, within [8, 256] and at most `seeds` (8 wins over `seeds`).
struct WorkerSizing {
  int workers = 0;
  int queueSize = 0;
};
WorkerSizing SizeWorkers(const DeviceDiscoveryConfig& cfg, const SnmpSettings& settings, size_t seeds,
                         const RunLogger& log);

// The crawl with a configuration that has its defaults and passed Validate. `err` is set when
// the context ended during the crawl (the response then carries ERROR_OTHER and the context's
// text in its snmpMeta).
struct DiscoveryResult {
  DeviceDiscoveryResponse response;
  base::Error err;
};
DiscoveryResult RunDiscovery(const base::Context& ctx, const DiscoveryRunParams& params,
                             const DeviceDiscoveryConfig& cfg, const DiscoveryOps& ops);

// The "device_discovery" collection: decodes and checks the parameters (a failure answers
// "FAILED" with code 594 and counts nothing), runs the crawl and answers "OK" with the response
// as data, also when the cap or the time budget cut it short. A cancelled run returns the
// context's error for the task layer; a task deadline that ends the crawl answers "FAILED"
// with the snmpMeta. `stats` may be null.
tasks::CollectOutcome RunDeviceDiscovery(const base::Context& ctx, const SnmpCollectParams& params,
                                         const DiscoveryOps& ops, CommandStats* stats);

// Registers "device_discovery" with the SNMP collector: clients from NewRunnerClient, reverse
// names from the platform's resolver, devices imported by the device import.
void RegisterDeviceDiscovery();

}  // namespace inventory_agent::collectors::snmp::discovery
