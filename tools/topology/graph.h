// The network picture behind `topology`: devices found in discovery answers or in the import
// answers the backend recorded, and the links between them, written as a Graphviz graph.
//
// Devices are the import answers (an object with "deviceInfo" and "target") found anywhere in
// the input, also inside JSON carried as text (a collection's "data", a recorded request
// body); the hosts a discovery reached without a working credential come from its
// "credentiallessDevices". Edges are LLDP neighbours (by remote system name or chassis id),
// CDP neighbours (by device id or cache address) and next-hop routes (by address); a neighbour
// or next hop that is no imported device becomes a plain node of its own. A device seen in
// several answers is drawn once, from its newest answer.
//
// Single-threaded values; parsing is bounded (depth and size of nested text).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace topology {

struct Node {
  std::string id;     // the device's target address, or the neighbour's name or address
  std::string name;   // sysName or the neighbour's name
  std::string model;  // chassis model name
  std::string address;
  enum class Kind { kDevice, kCredentialless, kNeighbour } kind = Kind::kDevice;
};

struct Edge {
  std::string from, to;
  std::string kind;  // "lldp", "cdp" or "route"
  auto operator<=>(const Edge&) const = default;
};

class Graph {
 public:
  // Takes every answer found in `doc`.
  void Add(const nlohmann::json& doc);
  // Parses `text` (one JSON document, or JSON lines) and adds what it finds; false when no
  // line parsed.
  bool AddText(std::string_view text);
  // Resolves the neighbours and routes of the devices into edges (after every Add).
  void Link();
  std::string Dot() const;

  const std::map<std::string, Node>& nodes() const { return nodes_; }
  const std::set<Edge>& edges() const { return edges_; }

 private:
  void walk(const nlohmann::json& v, int depth);
  void addDevice(const nlohmann::json& d);
  void addCredentialless(const nlohmann::json& c);
  void linkDevice(const std::string& id, const nlohmann::json& d);
  std::string nodeFor(const std::string& nameOrAddress, const std::string& label);
  void edge(const std::string& a, const std::string& b, const std::string& kind);

  std::map<std::string, Node> nodes_;
  std::map<std::string, nlohmann::json> answers_;  // device id -> its newest import answer
  std::map<std::string, std::string> aliases_;     // name, chassis id or address -> device id
  std::set<Edge> edges_;
};

}  // namespace topology
