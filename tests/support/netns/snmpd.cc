/*
 * Writes an snmpd configuration, spawns the daemon through the given namespace and polls it over
 * SNMP from inside that namespace until it answers. A caller gets either a record holding the pid,
 * port and log path, or an error; a daemon that was spawned but stayed silent is stopped before
 * the error is returned.
 */
#include "tests/support/netns/snmpd.h"

#include <fstream>

#include "tests/support/local_peers.h"
#include "tests/support/responders/responders.h"

namespace test::netns {

base::Result<NamespaceSnmpd> StartSnmpdIn(Namespace& ns, const std::filesystem::path& workDir,
                                          const std::string& community, const std::string& extraConfig,
                                          std::chrono::seconds startTimeout,
                                          const std::vector<std::string>& extraArgs) {
  const std::string snmpd = FindProgram("snmpd");
  if (snmpd.empty()) return base::Error::New("netns: snmpd is not installed");
  std::filesystem::create_directories(workDir / "persist");
  NamespaceSnmpd r;
  {
    // The inner scope closes the stream, so the whole configuration is on disk before snmpd is
    // spawned and reads it.
    std::ofstream conf(workDir / "snmpd.conf");
    conf << "[snmp] persistentDir " << (workDir / "persist").string() << "\n"
         << "agentaddress udp:127.0.0.1:" << r.port << "\n"
         << "rocommunity " << community << " 127.0.0.1\n"
         << extraConfig << "\n";
  }
  r.log = (workDir / "snmpd.log").string();
  std::vector<std::string> argv{snmpd, "-C",
                                "-c",  (workDir / "snmpd.conf").string(),
                                "-p",  (workDir / "snmpd.pid").string(),
                                "-f",  "-Lo",
                                "-M",  "/nonexistent"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  auto pid = ns.Spawn(argv, r.log);
  if (!pid.ok()) return pid.error();
  r.pid = *pid;
  bool answered = false;
  (void)ns.RunIn([&]() -> base::Error {
    answered = WaitForAnswer(r.port, community, "1.3.6.1.2.1.1.3.0", static_cast<int>(startTimeout.count()));
    return {};
  });
  if (answered) return r;
  ns.Stop(r.pid);
  return base::Errorf("netns: snmpd in {} did not answer within {} s (log {})", ns.name(),
                      startTimeout.count(), r.log);
}

}  // namespace test::netns
