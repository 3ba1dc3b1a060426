/*
 * Collects devices from JSON answers, then links them and prints the result as Graphviz text.
 * Adding walks each document and fills three maps: nodes, the raw answers by device id, and
 * aliases from names, chassis ids and addresses to device ids. Linking reads the stored answers
 * and resolves neighbours through the aliases, so it has to follow the last Add: a device not yet
 * added would become a plain neighbour node.
 */
#include "graph.h"

#include <fmt/format.h>

#include "base/json.h"

namespace topology {
namespace {

constexpr int kMaxDepth = 64;  // nesting of documents inside text inside documents

std::string text(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives a shared null instead of failing, so lookups can be chained through absent objects.
// Otherwise the reference points into `obj`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// "0a:00:00:01" (a CDP cache address) as dotted decimal; empty when it is not four bytes.
std::string hexIpv4(const std::string& hex) {
  unsigned b[4];
  char tail = 0;
  if (std::sscanf(hex.c_str(), "%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return "";
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n' || c == '\r') {
      // label() joins its lines with real newlines; they become DOT's \n escape here.
      out += "\\n";
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      out += c;
    }
  }
  return out + "\"";
}

std::string label(const Node& n) {
  std::string l = n.name.empty() ? n.id : n.name;
  if (!n.model.empty()) l += "\n" + n.model;
  if (!n.address.empty() && n.address != l) l += "\n" + n.address;
  return l;
}

}  // namespace

bool Graph::AddText(std::string_view input) {
  // The whole input is tried first, since an indented document spans lines that do not parse
  // alone. JSON lines fail that and are read one by one, with bad lines skipped.
  if (base::Result<nlohmann::json> doc = base::ParseJsonTree(input); doc.ok() && !doc->is_discarded()) {
    Add(*doc);
    return true;
  }
  bool any = false;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    base::Result<nlohmann::json> doc = base::ParseJsonTree(line);
    if (doc.ok() && !doc->is_discarded()) {
      Add(*doc);
      any = true;
    }
  }
  return any;
}

void Graph::Add(const nlohmann::json& doc) { walk(doc, 0); }

void Graph::walk(const nlohmann::json& v, int depth) {
  // Containers and documents unpacked from text count against the same limit, so a device inside
  // 100 nested arrays is not reached.
  if (depth > kMaxDepth) return;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() > 1 && (s.front() == '{' || s.front() == '[')) {
      if (base::Result<nlohmann::json> inner = base::ParseJsonTree(s); inner.ok() && !inner->is_discarded()) {
        walk(*inner, depth + 1);
      }
    }
    return;
  }
  // A device answer is taken whole; nothing inside it is searched for further devices.
  if (v.is_object() && v.contains("deviceInfo") && !text(v, "target").empty()) {
    addDevice(v);
    return;
  }
  if (v.is_object()) {
    const nlohmann::json& creds = member(v, "credentiallessDevices");
    if (creds.is_array()) {
      for (const nlohmann::json& c : creds) addCredentialless(c);
    }
  }
  if (v.is_structured()) {
    for (const nlohmann::json& child : v) walk(child, depth + 1);
  }
}

void Graph::addDevice(const nlohmann::json& d) {
  const std::string id = text(d, "target");
  const nlohmann::json& info = member(d, "deviceInfo");
  const nlohmann::json& lldp = member(d, "lldp");
  Node n{id, text(info, "sysName"), text(info, "entPhysicalModelName"), id, Node::Kind::kDevice};
  if (n.name.empty()) n.name = text(lldp, "lldpLocSysName");
  if (n.model.empty()) n.model = text(info, "lldpXMedLocModelName");
  // Plain assignment lets a later answer for the same target replace the earlier one.
  nodes_[id] = n;
  answers_[id] = d;
  // Neighbours may refer to this device by any of these. An alias two devices share ends up with
  // the one added last.
  for (const std::string& alias :
       {n.name, text(lldp, "lldpLocChassisId"), text(member(info, "lldpLocChassis"), "id"),
        text(member(info, "cdpGlobalDevice"), "id"), text(member(d, "cdp"), "cdpGlobalDeviceId")}) {
    if (!alias.empty()) aliases_[alias] = id;
  }
  const nlohmann::json& addrs = member(member(d, "addresses"), "ipAddress");
  if (addrs.is_object()) {
    for (const auto& [ifIndex, addr] : addrs.items()) {
      if (addr.is_string()) aliases_[addr.get<std::string>()] = id;
    }
  }
  aliases_[id] = id;
}

void Graph::addCredentialless(const nlohmann::json& c) {
  const std::string address = text(c, "address");
  // An imported device wins over a credentialless entry in either order: the entry is refused here
  // if the device came first, and overwritten by addDevice() otherwise.
  if (address.empty() || answers_.contains(address)) return;
  nodes_.try_emplace(address, Node{address, text(c, "rdns"), "", address, Node::Kind::kCredentialless});
}

std::string Graph::nodeFor(const std::string& key, const std::string& name) {
  if (auto it = aliases_.find(key); it != aliases_.end()) return it->second;
  if (auto it = nodes_.find(key); it != nodes_.end()) return it->first;
  nodes_[key] = Node{key, name, "", "", Node::Kind::kNeighbour};
  return key;
}

void Graph::edge(const std::string& a, const std::string& b, const std::string& kind) {
  if (a == b) return;
  // Neighbour links are seen from both ends: keep one, in a fixed order.
  if (kind != "route" && b < a) {
    edges_.insert({b, a, kind});
    return;
  }
  edges_.insert({a, b, kind});
}

void Graph::Link() {
  for (const auto& [id, d] : answers_) linkDevice(id, d);
}

void Graph::linkDevice(const std::string& id, const nlohmann::json& d) {
  const nlohmann::json& lldp = member(d, "lldp");
  const nlohmann::json& names = member(lldp, "lldpRemSysName");
  const nlohmann::json& chassis = member(lldp, "lldpRemChassisId");
  // Ports are gathered from both tables because a neighbour may appear with only a name or only a
  // chassis id.
  std::set<std::string> ports;
  for (const nlohmann::json* m : {&names, &chassis}) {
    if (m->is_object()) {
      for (const auto& [port, v] : m->items()) ports.insert(port);
    }
  }
  for (const std::string& port : ports) {
    const std::string name = text(names, port), chassisId = text(chassis, port);
    // The name is preferred, but a chassis id that is a known alias beats a name that is not. With
    // neither known, the name becomes the new node's key, or the chassis id if there is no name.
    std::string key = name;
    if (!chassisId.empty() && (key.empty() || !aliases_.contains(key)) && aliases_.contains(chassisId))
      key = chassisId;
    if (key.empty()) key = chassisId;
    if (!key.empty()) edge(id, nodeFor(key, name), "lldp");
  }
  const nlohmann::json& cdp = member(d, "cdp");
  const nlohmann::json& cdpIds = member(cdp, "cdpCacheDeviceId");
  const nlohmann::json& cdpAddrs = member(cdp, "cdpCacheAddress");
  if (cdpIds.is_object()) {
    for (const auto& [key, v] : cdpIds.items()) {
      const std::string name = v.is_string() ? v.get<std::string>() : "";
      const std::string addr = hexIpv4(text(cdpAddrs, key));
      std::string target = !addr.empty() && aliases_.contains(addr) ? addr : name;
      if (target.empty()) target = addr;
      if (!target.empty()) edge(id, nodeFor(target, name), "cdp");
    }
  }
  const nlohmann::json& hops = member(member(d, "routes"), "nextHops");
  if (hops.is_object()) {
    for (const auto& [key, hop] : hops.items()) {
      if (hop.is_string() && !hop.get<std::string>().empty() && hop != "0.0.0.0") {
        edge(id, nodeFor(hop.get<std::string>(), ""), "route");
      }
    }
  }
}

std::string Graph::Dot() const {
  std::string out = "graph network {\n  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  // Nodes and edges both sit in sorted containers, so the same graph gives the same text.
  for (const auto& [id, n] : nodes_) {
    std::string attrs = "label=" + quote(label(n));
    if (n.kind == Node::Kind::kCredentialless) attrs += ", style=\"rounded,dashed\"";
    if (n.kind == Node::Kind::kNeighbour) attrs += ", shape=ellipse, color=gray40";
    out += fmt::format("  {} [{}];\n", quote(id), attrs);
  }
  for (const Edge& e : edges_) {
    std::string attrs;
    if (e.kind == "route") {
      // The graph is undirected and its edges use --, so the arrow has to come from dir=forward.
      attrs = "style=dashed, dir=forward, color=blue, label=\"next hop\"";
    } else {
      attrs = "label=" + quote(e.kind);
    }
    out += fmt::format("  {} -- {} [{}];\n", quote(e.from), quote(e.to), attrs);
  }
  return out + "}\n";
}

}  // namespace topology
