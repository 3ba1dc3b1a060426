// Network namespaces for tests and benchmarks that need real interfaces: each
// Namespace is a uniquely named `ip netns` namespace with its own loopback, in
// which a test adds veth pairs (also between two namespaces), addresses,
// routes, bonds, dummy interfaces (in bulk through `ip -batch`), starts
// processes (snmpd serving the namespace's own interfaces), moves UDP traffic
// and reads the kernel's interface counters.
//
//   SKIP_WITHOUT_NETNS();
//   auto a = test::netns::Namespace::Create("flow");
//   auto b = test::netns::Namespace::Create("flow");
//   ASSERT_TRUE(a->AddVethTo(*b, "va", "vb").ok());
//
// Teardown: a Namespace stops the processes it started (by pid: SIGTERM, then
// SIGKILL) and deletes itself by name when destroyed, so a failed assertion
// cleans up too. Names carry the creating process's pid; Create first removes
// namespaces left by processes that no longer run (a crashed test), killing
// whatever still runs inside them.
//
// Threads: a Namespace is used from one thread at a time. Operations that
// enter the namespace (RunIn, counters, traffic) do so on a short-lived thread
// of their own, so the caller's thread never changes namespace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace test::netns {

// Why this process cannot create network namespaces (not root, no
// CAP_NET_ADMIN, or the kernel refuses), or empty when it can.
std::string Unavailable();

// True when the kernel can create links of `kind` ("dummy", "bond", "veth").
bool SupportsLinkKind(const std::string& kind);

// The kernel's counters of one interface, as /sys/class/net/<if>/statistics
// shows them.
struct LinkCounters {
  uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDropped = 0, rxMulticast = 0;
  uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDropped = 0;
};

// Result of running a program to its end.
struct RunOutput {
  int exitCode = -1;
  std::string out;  // standard output and standard error together
};

// Runs argv (argv[0] a path or a name looked up in PATH) and waits for it.
RunOutput Run(const std::vector<std::string>& argv);

class Namespace {
 public:
  // A new namespace named "tns-<tag>-<pid>-<n>" with its loopback up.
  static base::Result<std::unique_ptr<Namespace>> Create(const std::string& tag);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }

  // `ip -n <name> <args...>`; fails with the command and its output.
  base::Error Ip(const std::vector<std::string>& args);
  // The lines, each an ip command without "ip" (e.g. "link add d1 type
  // dummy"), through one `ip -n <name> -batch` run: thousands of links in
  // seconds.
  base::Error Batch(const std::vector<std::string>& lines);

  // A veth pair: `local` here and `remote` in `peer`, both up.
  base::Error AddVethTo(Namespace& peer, const std::string& local, const std::string& remote);
  // A veth pair with both ends here, both up.
  base::Error AddVeth(const std::string& a, const std::string& b);
  base::Error AddDummy(const std::string& ifname);
  // A bond in mode `mode` (e.g. "active-backup") over existing members.
  base::Error AddBond(const std::string& ifname, const std::string& mode,
                      const std::vector<std::string>& members);
  // `count` interfaces named <prefix>0 ... of `kind` "dummy" or "veth" (veth
  // makes count/2 pairs <prefix>N and <prefix>N+1; count must be even), all up,
  // in batches of ip commands.
  base::Error AddBulk(const std::string& kind, const std::string& prefix, int count);
  base::Error AddAddress(const std::string& ifname, const std::string& cidr);
  base::Error AddRoute(const std::string& destination, const std::string& via);
  base::Error SetUp(const std::string& ifname);
  // Turns IPv6 off for existing and new interfaces, so that no router
  // solicitations or duplicate-address probes move the counters a test reads.
  base::Error DisableIpv6();

  // The interface's index inside this namespace.
  base::Result<uint32_t> IfIndex(const std::string& ifname);
  base::Result<LinkCounters> Counters(const std::string& ifname);

  // Runs `fn` on a thread that has entered this namespace; returns its result.
  // A client run there reaches servers on the namespace's own addresses
  // (127.0.0.1 included): its sockets are made inside.
  base::Error RunIn(const std::function<base::Error()>& fn);
  // A socket (AF_INET, `type`) that belongs to this namespace; the caller owns it.
  base::Result<int> Socket(int type);

  // Starts argv inside the namespace (with its own /sys, as `ip netns exec`
  // gives), standard output and error to `logPath`; the process is stopped
  // when the namespace goes, or earlier with Stop.
  base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& logPath);
  void Stop(pid_t pid);

  // Sends `count` UDP datagrams of `payloadBytes` from this namespace to
  // `dstAddr`:`port`, where a socket bound in `receiver` takes them (so no
  // ICMP errors flow back). Returns once all were sent.
  base::Error UdpBlast(Namespace& receiver, const std::string& dstAddr, uint16_t port, int count,
                       int payloadBytes);

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::vector<pid_t> pids_;
};

}  // namespace test::netns

// Skips the current test with the reason when namespaces cannot be created.
#define SKIP_WITHOUT_NETNS()                                                                  \
  do {                                                                                        \
    if (std::string why_ = ::test::netns::Unavailable(); !why_.empty()) GTEST_SKIP() << why_; \
  } while (0)
