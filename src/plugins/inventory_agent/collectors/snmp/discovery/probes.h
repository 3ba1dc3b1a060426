// The per-target operations of device discovery: the SNMPv3 engine-id probe, the credential
// check, the next-hop collection from the routing table and the reverse name lookup.
//
// Each SNMP operation builds its own client through the ClientFactory it is given (the
// address, port, credential and the collection's six request settings, with the usual request
// and walk caps), connects it, uses it and closes it before returning; nothing is kept between
// calls, so any number of workers may call them at once. Every call honours its context.
//
// DiscoveryOps bundles the operations as replaceable function references: the crawl calls
// nothing else, so tests hand it substitutes and need no sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/logger.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_config.h"

namespace inventory_agent::collectors::snmp::discovery {

inline constexpr uint16_t kDiscoveryPort = 161;
inline constexpr base::Duration kReverseDnsTimeout = std::chrono::seconds(2);

// The request settings every client of a discovery run gets: the collection's SnmpParams.
using SnmpSettings = SnmpParams;
// One credential's SNMP settings.
using DiscoveryAuth = SnmpAuthConfig;

struct NextHops {
  std::vector<std::string> hops;  // IPv4 next hops, ascending as text
  bool truncated = false;         // the per-device cap stopped the walk
};

// What the import of one authenticated device gets.
struct EmbeddedImportRequest {
  std::string CollectionId;
  std::string Address;
  uint16_t Port = kDiscoveryPort;
  DiscoveryAuth Auth;
  SnmpSettings Settings;
  device_import::DeviceImportConfig ImportConfig;  // the sections to import
  int64_t CredentialId = 0;
  core::Logger* Logger = nullptr;  // the collection's
};

// The client settings of one operation (request cap 1000, walk cap 50000).
ClientConfig DiscoveryClientConfig(const std::string& address, uint16_t port, const DiscoveryAuth& auth,
                                   const SnmpSettings& settings);

// The device's SNMPv3 engine id as lowercase hex, learnt by an unauthenticated discovery
// exchange; fails when the device does not answer SNMPv3.
base::Result<std::string> ProbeEngineId(const base::Context& ctx, const ClientFactory& factory,
                                        const std::string& address, uint16_t port,
                                        const SnmpSettings& settings);

// Success when a GET of sysObjectID, sysDescr and sysUpTime with the credential returns at
// least one value that is not an exception.
base::Error ValidateCredential(const base::Context& ctx, const ClientFactory& factory,
                               const std::string& address, uint16_t port, const DiscoveryAuth& auth,
                               const SnmpSettings& settings);

// The distinct IPv4 next hops of inetCidrRouteTable, or of ipCidrRouteTable when the former
// has no IPv4 rows; at most `cap` of them when cap > 0.
base::Result<NextHops> CollectAllNextHops(const base::Context& ctx, const ClientFactory& factory,
                                          const std::string& address, uint16_t port,
                                          const DiscoveryAuth& auth, const SnmpSettings& settings, int cap);

// The first reverse name of an address through the platform's resolver (or `servers`,
// "addr:port,..."), one trailing "." removed; empty text for a non-address, an error, no
// name, a timeout (2 s when not positive) or a cancelled context.
std::string ResolveReverseDns(const base::Context& ctx, const std::string& address, base::Duration timeout,
                              const std::string& servers = "");

struct DiscoveryOps {
  std::function<base::Result<std::string>(const base::Context&, const std::string& address, uint16_t port,
                                          const SnmpSettings&)>
      probeEngineId;
  std::function<base::Error(const base::Context&, const std::string& address, uint16_t port,
                            const DiscoveryAuth&, const SnmpSettings&)>
      validateCredential;
  std::function<base::Result<NextHops>(const base::Context&, const std::string& address, uint16_t port,
                                       const DiscoveryAuth&, const SnmpSettings&, int cap)>
      collectAllNextHops;
  std::function<std::string(const base::Context&, const std::string& address, base::Duration timeout)>
      resolveReverseDns;
  std::function<base::Result<device_import::DeviceImportResponse>(const base::Context&,
                                                                  const EmbeddedImportRequest&)>
      runEmbeddedImport;
};

// The embedded device import of the request's device.
base::Result<device_import::DeviceImportResponse> ImportDevice(const base::Context& ctx,
                                                               const EmbeddedImportRequest& req);

// The SNMP operations over `factory`, reverse names from the platform's resolver (or
// `dnsServers`) and ImportDevice.
DiscoveryOps NetworkOps(const ClientFactory& factory, std::string dnsServers = "");

}  // namespace inventory_agent::collectors::snmp::discovery
