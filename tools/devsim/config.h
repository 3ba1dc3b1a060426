// The devsim configuration file: groups of simulated devices, each group serving one recording
// on consecutive loopback addresses, with its credentials and its fault switches.
//
//   {"port": 1161, "groups": [{"name": "edge", "recording": "edge.snmprec", "count": 1000,
//     "firstAddress": "127.1.0.1", "community": "public",
//     "v3": {"user": "u", "authProtocol": "SHA-256", "authKey": "...",
//            "privProtocol": "AES-128", "privKey": "..."},
//     "counterRate": 1000, "latencyMs": 0, "jitterMs": 0, "lossPercent": 0,
//     "silentPercent": 0, "garbagePercent": 0, "engineBoots": 1, "maxResponseBytes": 1472,
//     "seed": 1}]}
//
// Only name, recording, count and firstAddress are required, plus a community or a v3 user.
// Unknown keys, address ranges that leave 127.0.0.0/8 or overlap, and unknown protocol names
// are errors. A relative recording path is taken from the configuration file's directory.
// Plain values; ParseConfig is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "snmp/session.h"

namespace devsim {

struct GroupConfig {
  std::string name;
  std::string recording;  // absolute path once parsed
  uint32_t count = 0;
  uint32_t firstAddress = 0;  // host byte order
  std::string community;      // empty: no SNMPv2c
  std::optional<snmp::V3Params> v3;
  double counterRate = 0;  // mean counter increase per second
  uint32_t latencyMs = 0;
  uint32_t jitterMs = 0;
  double lossPercent = 0;
  double silentPercent = 0;
  double garbagePercent = 0;
  int32_t engineBoots = 1;
  uint32_t maxResponseBytes = 1472;
  uint64_t seed = 1;
};

struct Config {
  uint16_t port = 1161;
  std::vector<GroupConfig> groups;
};

// Parses the JSON text of a configuration read from `path` (used to resolve recordings).
base::Result<Config> ParseConfig(const std::string& text, const std::string& path);
base::Result<Config> LoadConfig(const std::string& path);

// Dotted quad of a host-order IPv4 address.
std::string AddressText(uint32_t address);

}  // namespace devsim
