// net-snmp's snmpd inside a test's network namespace, serving that
// namespace's own interfaces (ifTable, ifXTable) on 127.0.0.1 there. A client
// reaches it from a thread inside the namespace (Namespace::RunIn).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/netns/netns.h"

namespace test::netns {

struct NamespaceSnmpd {
  pid_t pid = -1;  // stopped with the namespace, or by ns.Stop(pid)
  uint16_t port = 161;
  std::string log;
};

// Starts snmpd in `ns` with a private configuration under `workDir`
// (read-only v2c `community`, `extraConfig` lines appended) and waits up to
// `startTimeout` until it answers a GET of sysUpTime (snmpd takes about a
// minute to load 10,000 interfaces); `extraArgs` go on snmpd's command line
// (e.g. {"-I", "-dot3StatsTable"} leaves a MIB module out).
base::Result<NamespaceSnmpd> StartSnmpdIn(Namespace& ns, const std::filesystem::path& workDir,
                                          const std::string& community, const std::string& extraConfig = "",
                                          std::chrono::seconds startTimeout = std::chrono::seconds(30),
                                          const std::vector<std::string>& extraArgs = {});

}  // namespace test::netns
