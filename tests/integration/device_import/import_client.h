// What the device import's integration tests and benchmark share: the flags
// of a full import and the query client settings for a loopback v2c peer.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"

namespace device_import_it {

inline inventory_agent::collectors::snmp::device_import::DeviceImportConfig EveryFlag() {
  return {.DeviceQueryInterfaces = true,
          .DeviceQueryAddresses = true,
          .DeviceQueryRoutes = true,
          .TopoQueryLldp = true,
          .TopoQueryCdp = true,
          .DeviceQueryVlans = true,
          .DeviceQueryDuplex = true,
          .DeviceQueryLags = true,
          .DeviceQueryOidSupport = true,
          .DeviceQueryExtendedInterface = true};
}

// SNMPv2c to 127.0.0.1:`port`, GETBULK of 25, every column of a walk in one request.
inline inventory_agent::collectors::snmp::ClientConfig LoopbackClientConfig(uint16_t port,
                                                                            const std::string& community,
                                                                            base::Duration timeout,
                                                                            int retries) {
  inventory_agent::collectors::snmp::ClientConfig cc;
  cc.Target = "127.0.0.1";
  cc.Port = port;
  cc.Version = "2c";
  cc.Community = community;
  cc.Timeout = timeout;
  cc.Retries = retries;
  cc.MaxOidsPerGetBatch = 40;
  cc.MaxRepetitions = 25;
  cc.MaxRepeatingOidsPerPdu = 1024;
  return cc;
}

}  // namespace device_import_it
