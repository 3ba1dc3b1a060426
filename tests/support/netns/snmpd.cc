#include "tests/support/netns/snmpd.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "tests/support/local_peers.h"

namespace test::netns {
namespace {

namespace snmp = inventory_agent::collectors::snmp;

// One GET of sysUpTime from inside the namespace.
base::Error probe(Namespace& ns, uint16_t port, const std::string& community) {
  return ns.RunIn([&]() -> base::Error {
    snmp::ClientConfig cfg;
    cfg.Target = "127.0.0.1";
    cfg.Port = port;
    cfg.Community = community;
    cfg.Timeout = std::chrono::milliseconds(1000);
    cfg.MaxOidsPerGetBatch = 1;
    cfg.MaxRepeatingOidsPerPdu = 1;
    auto c = snmp::NewClient(cfg);
    if (!c.ok()) return c.error();
    if (auto err = (*c)->Connect(base::Context::Background()); !err.ok()) return err;
    auto got = (*c)->Get(base::Context::Background(), {"1.3.6.1.2.1.1.3.0"});
    (*c)->Close();
    return got.ok() ? base::Error{} : got.error();
  });
}

}  // namespace

base::Result<NamespaceSnmpd> StartSnmpdIn(Namespace& ns, const std::filesystem::path& workDir,
                                          const std::string& community, const std::string& extraConfig,
                                          std::chrono::seconds startTimeout) {
  const std::string snmpd = FindProgram("snmpd");
  if (snmpd.empty()) return base::Error::New("netns: snmpd is not installed");
  std::filesystem::create_directories(workDir / "persist");
  NamespaceSnmpd r;
  {
    std::ofstream conf(workDir / "snmpd.conf");
    conf << "[snmp] persistentDir " << (workDir / "persist").string() << "\n"
         << "agentaddress udp:127.0.0.1:" << r.port << "\n"
         << "rocommunity " << community << " 127.0.0.1\n"
         << extraConfig << "\n";
  }
  r.log = (workDir / "snmpd.log").string();
  auto pid = ns.Spawn({snmpd, "-C", "-c", (workDir / "snmpd.conf").string(), "-p",
                       (workDir / "snmpd.pid").string(), "-f", "-Lo", "-M", "/nonexistent"},
                      r.log);
  if (!pid.ok()) return pid.error();
  r.pid = *pid;
  base::Error last;
  const auto until = std::chrono::steady_clock::now() + startTimeout;
  while (std::chrono::steady_clock::now() < until) {
    last = probe(ns, r.port, community);
    if (last.ok()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ns.Stop(r.pid);
  return base::Wrapf(last, "netns: snmpd in {} did not answer (log {}): {}", ns.name(), r.log, last);
}

}  // namespace test::netns
