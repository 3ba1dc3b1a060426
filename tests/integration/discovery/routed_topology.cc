/*
 * Builds a routed network out of Linux network namespaces joined by veth pairs and runs snmpd or
 * dnsmasq inside chosen nodes. Build makes three passes in a fixed order: namespaces with their
 * addresses and sysctls, then links, then routes, since a veth needs both its ends and a route
 * needs its device. The link pass records in ifaces_ which interface leads to which neighbour, and
 * addRoutes searches that map as its graph. A node's index is the key to nodes_, ns_ and ifaces_
 * alike. The start methods expect the finished network and use waitUntil to poll a daemon with
 * real queries.
 */
#include "tests/integration/discovery/routed_topology.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "plugins/inventory_agent/collectors/snmp/discovery/probes.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "tests/support/local_peers.h"

namespace discovery_test {
namespace {

namespace snmp = inventory_agent::collectors::snmp;

// Waits (bounded) until `ready` succeeds; setup only, never part of what a test measures.
base::Error waitUntil(const std::function<base::Error()>& ready, const std::string& what) {
  base::Error last;
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // deadline is checked only between attempts, so one that has begun runs to its end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    last = ready();
    if (last.ok()) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Wrapf(last, "{} did not become ready: {}", what, last);
}

}  // namespace

base::Result<std::unique_ptr<RoutedTopology>> RoutedTopology::Build(std::vector<NodeDef> nodes,
                                                                    std::vector<std::pair<int, int>> links,
                                                                    std::filesystem::path workDir) {
  // make_unique cannot reach the private constructor. Until the return, `t` owns what has been
  // made so far, so an early error return also destroys the namespaces already created.
  std::unique_ptr<RoutedTopology> t(new RoutedTopology());
  t->nodes_ = std::move(nodes);
  t->links_ = std::move(links);
  t->dir_ = std::move(workDir);
  t->ifaces_.resize(t->nodes_.size());
  for (const NodeDef& n : t->nodes_) {
    auto ns = test::netns::Namespace::Create("dsc");
    if (!ns.ok()) return ns.error();
    if (base::Error err = (*ns)->DisableIpv6(); !err.ok()) return err;
    if (base::Error err = (*ns)->AddAddress("lo", n.id + "/32"); !err.ok()) return err;
    // A packet may arrive on another link than the one the route back to its sender uses, and
    // reverse path filtering would drop it. Interfaces created later inherit the `default` value,
    // so this has to run before the veth links exist.
    test::netns::RunOutput fwd =
        test::netns::Run({"ip", "netns", "exec", (*ns)->name(), "sysctl", "-qw", "net.ipv4.ip_forward=1",
                          "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"});
    if (fwd.exitCode != 0) return base::Errorf("sysctl in {}: {}", (*ns)->name(), fwd.out);
    t->ns_.push_back(std::move(*ns));
  }
  for (size_t l = 0; l < t->links_.size(); l++) {
    const auto [a, b] = t->links_[l];
    // Each end is named after the link index and the node at the other side: link 0 between r1 and
    // r2 gives l0r2 in r1 and l0r1 in r2. Linux allows 15 characters in an interface name; with
    // the index in front, cutting shortens the neighbour's name first.
    const std::string ia = fmt::format("l{}{}", l, t->nodes_[static_cast<size_t>(b)].name);
    const std::string ib = fmt::format("l{}{}", l, t->nodes_[static_cast<size_t>(a)].name);
    if (base::Error err = t->ns(a).AddVethTo(t->ns(b), ia.substr(0, 15), ib.substr(0, 15)); !err.ok())
      return err;
    // Must hold the same shortened name the veth got, as addRoutes puts it after `dev`. With two
    // links between one pair, the later one replaces the earlier here and carries the routes.
    t->ifaces_[static_cast<size_t>(a)][b] = ia.substr(0, 15);
    t->ifaces_[static_cast<size_t>(b)][a] = ib.substr(0, 15);
    for (auto [n, ifname] : {std::pair{a, ia.substr(0, 15)}, std::pair{b, ib.substr(0, 15)}}) {
      if (base::Error err = t->ns(n).AddAddress(ifname, t->nodes_[static_cast<size_t>(n)].id + "/32");
          !err.ok()) {
        return err;
      }
    }
  }
  if (base::Error err = t->addRoutes(); !err.ok()) return err;
  return t;
}

// For each node, a breadth-first search gives the first hop towards every other node.
base::Error RoutedTopology::addRoutes() {
  const int n = static_cast<int>(nodes_.size());
  for (int src = 0; src < n; src++) {
    // -1 marks a node not reached yet. On a chain 0-1-2 with src 0, node 1 starts as its own first
    // hop, and node 2, found from node 1, inherits 1.
    std::vector<int> firstHop(static_cast<size_t>(n), -1);
    std::deque<int> todo;
    for (const auto& [nb, ifname] : ifaces_[static_cast<size_t>(src)]) {
      firstHop[static_cast<size_t>(nb)] = nb;
      todo.push_back(nb);
    }
    while (!todo.empty()) {
      const int u = todo.front();
      todo.pop_front();
      for (const auto& [nb, ifname] : ifaces_[static_cast<size_t>(u)]) {
        // A node keeps the hop it was first reached by, which lies on a shortest path. Between
        // equally short paths the lower neighbour index of src wins, because the ordered map
        // queues neighbours by index.
        if (nb == src || firstHop[static_cast<size_t>(nb)] != -1) continue;
        firstHop[static_cast<size_t>(nb)] = firstHop[static_cast<size_t>(u)];
        todo.push_back(nb);
      }
    }
    std::vector<std::string> lines;
    for (int dst = 0; dst < n; dst++) {
      const int hop = firstHop[static_cast<size_t>(dst)];
      // A node that no path reaches still has -1 and gets no route.
      if (dst == src || hop < 0) continue;
      // With /32 addresses no subnet covers the gateway, so the kernel would refuse the route
      // without `onlink`. The lookup finds its entry because a first hop is a direct neighbour of
      // src.
      lines.push_back(fmt::format("route add {}/32 via {} dev {} onlink", node(dst).id, node(hop).id,
                                  ifaces_[static_cast<size_t>(src)].at(hop)));
    }
    if (base::Error err = ns(src).Batch(lines); !err.ok()) return err;
  }
  return base::Error();
}

base::Error RoutedTopology::StartSnmpd(int i, const std::string& config) {
  const std::string snmpd = test::FindProgram("snmpd");
  if (snmpd.empty()) return base::Error::New("snmpd is not installed");
  const std::filesystem::path dir = dir_ / ("snmpd-" + node(i).name);
  std::filesystem::create_directories(dir / "persist");
  {
    // The inner block closes the stream, so the file is complete before snmpd reads it. A
    // persistent directory per node keeps the daemons' saved state apart.
    std::ofstream conf(dir / "snmpd.conf");
    conf << "[snmp] persistentDir " << (dir / "persist").string() << "\n"
         << "agentaddress udp:0.0.0.0:161\n"
         << "sysName " << node(i).name << "\n"
         << config << "\n";
  }
  // -C together with -c keeps the machine's own snmpd configuration out. -f stops snmpd from
  // forking away from the pid that Spawn returns.
  auto pid = ns(i).Spawn({snmpd, "-C", "-c", (dir / "snmpd.conf").string(), "-p",
                          (dir / "snmpd.pid").string(), "-f", "-Lo", "-M", "/nonexistent"},
                         (dir / "snmpd.log").string());
  if (!pid.ok()) return pid.error();
  const std::string id = node(i).id;
  return waitUntil(
      [&] {
        return ns(i).RunIn([&] {
          snmp::SnmpParams p;
          p.TimeoutMs = 200;
          p.MaxOidsPerPdu = 10;
          p.MaxRepeatingOidsPerPdu = 10;
          auto engine = snmp::discovery::ProbeEngineId(base::Context::Background(),
                                                       snmp::DefaultClientFactory(), id, 161, p);
          return engine.ok() ? base::Error() : engine.error();
        });
      },
      "snmpd in " + node(i).name);
}

base::Error RoutedTopology::StartDnsmasq(int i, const std::map<std::string, std::string>& names) {
  const std::string dnsmasq = test::FindProgram("dnsmasq");
  if (dnsmasq.empty()) return base::Error::New("dnsmasq is not installed");
  const std::filesystem::path dir = dir_ / ("dnsmasq-" + node(i).name);
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {dnsmasq,
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--bind-interfaces",
                                   "--listen-address=" + node(i).id,
                                   "--port=53",
                                   "--user=root",
                                   "--pid-file=" + (dir / "pid").string(),
                                   "--log-facility=-"};
  for (const auto& [address, name] : names) {
    int a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(address.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) continue;
    argv.push_back(fmt::format("--ptr-record={}.{}.{}.{}.in-addr.arpa,{}", d, c, b, a, name));
  }
  auto pid = ns(i).Spawn(argv, (dir / "dnsmasq.log").string());
  if (!pid.ok()) return pid.error();
  // Without names there is no record to ask for, so the method returns without waiting for the
  // daemon.
  if (names.empty()) return base::Error();
  const std::string probeAddress = names.begin()->first;
  const std::string server = node(i).id + ":53";
  return waitUntil(
      [&] {
        return ns(i).RunIn([&] {
          return snmp::discovery::ResolveReverseDns(base::Context::Background(), probeAddress,
                                                    std::chrono::milliseconds(200), server)
                         .empty()
                     ? base::Error::New("no answer")
                     : base::Error();
        });
      },
      "dnsmasq in " + node(i).name);
}

}  // namespace discovery_test
