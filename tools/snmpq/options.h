// Command line of snmpq: net-snmp's option letters mapped onto the query
// client's settings. Parsing is pure; secrets stay in the returned record and
// never appear in an error text.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"
#include "snmp/oid.h"

namespace snmpq {

struct Root {
  std::string oid;
  bool scalar = false;
};

struct Options {
  std::string command;  // get, walk or columns
  inventory_agent::collectors::snmp::ClientConfig client;
  std::vector<Root> roots;
  bool meta = false;   // QueryMetadata as JSON on standard error
  bool quiet = false;  // count varbinds, print none
  // The whole run ends with "context deadline exceeded" after this long; zero: no deadline.
  base::Duration deadline{0};
};

// The bounds a run has unless the command line changes them, the same as a
// collection's: an agent that keeps answering with larger names cannot keep a
// walk going forever.
inline constexpr int kDefaultMaxRequests = 1000;
inline constexpr int kDefaultMaxOidsPerWalk = 50000;
inline constexpr base::Duration kDefaultDeadline = std::chrono::minutes(5);

// Parses argv[1..]; `secretArgs` receives the argv indexes that hold pass
// phrases or communities, so the caller can blank them.
base::Result<Options> Parse(int argc, char** argv, std::vector<int>& secretArgs);

// net-snmp's and the agent's spellings of the protocols: SHA-256 or SHA256
// gives SHA256, AES or AES-128 gives AES128, and so on; empty on no match.
std::string NormaliseAuthProtocol(std::string_view s);
std::string NormalisePrivProtocol(std::string_view s);

extern const char kUsage[];

}  // namespace snmpq
