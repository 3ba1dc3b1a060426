// A routed network of namespaces for discovery tests and benchmarks.
//
// Every node is a namespace with one IPv4 address (its router id, a /32 on the loopback and on
// each link) and veth links to its neighbours. Links carry no subnet of their own: each node
// gets a host route to every other node through the first hop of a shortest path
// ("via <neighbour id> onlink", also for the neighbour itself), so the routing table of a
// router lists its neighbours' ids as next hops, whichever path leads there. Forwarding is on
// everywhere. Nodes may run snmpd (on all their addresses, with the credential lines given)
// or dnsmasq (reverse names).
//
// Teardown: the namespaces stop their processes and remove themselves when destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "tests/support/netns/netns.h"

namespace discovery_test {

struct NodeDef {
  std::string name;  // short, used in interface names
  std::string id;    // its IPv4 address
};

class RoutedTopology {
 public:
  // Nodes and links (pairs of indexes into `nodes`); files of the processes go to `workDir`.
  static base::Result<std::unique_ptr<RoutedTopology>> Build(std::vector<NodeDef> nodes,
                                                             std::vector<std::pair<int, int>> links,
                                                             std::filesystem::path workDir);

  test::netns::Namespace& ns(int node) { return *ns_[static_cast<size_t>(node)]; }
  const NodeDef& node(int i) const { return nodes_[static_cast<size_t>(i)]; }
  size_t size() const { return nodes_.size(); }

  // snmpd on every address of the node, sysName = the node's name; `config` holds the
  // credential lines (rocommunity, createUser/rouser). Returns once it answers an SNMPv3
  // engine discovery.
  base::Error StartSnmpd(int node, const std::string& config);
  // dnsmasq on the node's address answering reverse lookups with `names` (address -> name).
  base::Error StartDnsmasq(int node, const std::map<std::string, std::string>& names);

 private:
  RoutedTopology() = default;
  base::Error addRoutes();

  std::vector<NodeDef> nodes_;
  std::vector<std::pair<int, int>> links_;
  std::vector<std::unique_ptr<test::netns::Namespace>> ns_;
  std::vector<std::map<int, std::string>> ifaces_;  // node -> neighbour -> interface name
  std::filesystem::path dir_;
};

}  // namespace discovery_test
