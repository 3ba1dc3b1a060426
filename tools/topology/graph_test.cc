// The picture's nodes and edges from a small network: two routers that see each other over
// LLDP and route through each other, a CDP neighbour that is no imported device, one host
// without a working credential, and a third router found only in a recorded request body.
#include "graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace topology {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

json router(const std::string& target, const std::string& name, const std::string& model) {
  return {{"target", target},
          {"port", 161},
          {"deviceInfo", {{"sysName", name}, {"entPhysicalModelName", model}}}};
}

json discoveryAnswer() {
  json r1 = router("10.0.0.1", "r1", "RX-100");
  r1["lldp"] = {{"lldpLocChassisId", "aa:aa"}, {"lldpRemSysName", {{"3", "r2"}}}};
  r1["routes"] = {{"dests", {{"1", "0.0.0.0"}}}, {"nextHops", {{"1", "10.0.12.2"}}}};
  json r2 = router("10.0.0.2", "r2", "RX-200");
  r2["addresses"] = {{"ipAddress", {{"4", "10.0.12.2"}}}};
  r2["lldp"] = {{"lldpRemChassisId", {{"7", "aa:aa"}}}};  // r1, known by its chassis id
  r2["cdp"] = {{"cdpCacheDeviceId", {{"9", "sw9"}}}, {"cdpCacheAddress", {{"9", "0a:00:00:09"}}}};
  return {
      {"sampleTimestampMs", 1},
      {"devices", {r1, r2}},
      {"credentiallessDevices", {{{"address", "10.0.0.7"}, {"engineId", "8000"}, {"rdns", "printer.lan"}}}}};
}

TEST(Graph, DevicesNeighboursAndRoutes) {
  Graph g;
  g.Add(discoveryAnswer());
  // A backend-sim record: the collection's data is JSON carried as text.
  json r3 = router("10.0.0.3", "r3 \"core\"", "");
  r3["lldp"] = {{"lldpRemSysName", {{"1", "r2"}}}};
  json record = {{"seq", 1}, {"body", {{"results", {{{"data", r3.dump()}}}}}}};
  ASSERT_TRUE(g.AddText(record.dump() + "\nnot json\n"));
  g.Link();

  ASSERT_EQ(g.nodes().size(), 5u);
  EXPECT_EQ(g.nodes().at("10.0.0.7").kind, Node::Kind::kCredentialless);
  EXPECT_EQ(g.nodes().at("sw9").kind, Node::Kind::kNeighbour);
  std::set<Edge> want = {{"10.0.0.1", "10.0.0.2", "lldp"},  // seen from both ends, drawn once
                         {"10.0.0.1", "10.0.0.2", "route"},
                         {"10.0.0.2", "sw9", "cdp"},
                         {"10.0.0.2", "10.0.0.3", "lldp"}};
  EXPECT_EQ(g.edges(), want);

  const std::string dot = g.Dot();
  EXPECT_THAT(dot, HasSubstr("\"10.0.0.1\" [label=\"r1\\nRX-100\\n10.0.0.1\"]"));
  EXPECT_THAT(dot, HasSubstr("r3 \\\"core\\\""));
  EXPECT_THAT(dot, HasSubstr("printer.lan"));
  EXPECT_THAT(dot, HasSubstr("\"10.0.0.1\" -- \"10.0.0.2\" [style=dashed, dir=forward"));
}

TEST(Graph, HostileInputIsBounded) {
  // Nesting far beyond any real answer, and input that is no JSON at all.
  std::string s = router("10.0.0.1", "r1", "").dump();
  s = std::string(100, '[') + s + std::string(100, ']');
  Graph g;
  EXPECT_TRUE(g.AddText(s));
  EXPECT_FALSE(g.AddText("\x01\x02{{{"));
  EXPECT_FALSE(g.AddText(std::string(100000, '[')));
  g.Link();
  EXPECT_TRUE(g.nodes().empty());  // the device lies deeper than the walk goes
}

}  // namespace
}  // namespace topology
