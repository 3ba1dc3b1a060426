// The device import against net-snmp's snmpd serving a network namespace the
// test builds: veth interfaces with known MAC addresses and addresses, one
// interface with two addresses, a two-path default route and a second default
// route. The address and route sections are compared byte for byte with
// documents written from that set-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
#include "tests/integration/device_import/import_client.h"
#include "tests/support/eventually.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/snmpd.h"
#include "tests/support/responders/responders.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

namespace ns = ::test::netns;

// 32-bit FNV-1a over OID components, each fed as four bytes, least significant first.
uint32_t fnv(std::initializer_list<uint32_t> parts) {
  uint32_t h = 2166136261u;
  for (uint32_t p : parts) {
    for (int i = 0; i < 4; ++i) {
      h ^= (p >> (8 * i)) & 0xff;
      h *= 16777619u;
    }
  }
  return h;
}

template <typename V>
std::string objectOf(const std::map<uint32_t, V>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", k, v);
  return out + "}";
}

class NetnsImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    auto created = ns::Namespace::Create("devimp");
    ASSERT_TRUE(created.ok()) << created.error().message();
    ns_ = std::move(*created);
    ASSERT_TRUE(ns_->AddVeth("va", "vb").ok());
    ASSERT_TRUE(ns_->Ip({"link", "set", "va", "address", "02:00:00:00:00:0a"}).ok());
    ASSERT_TRUE(ns_->Ip({"link", "set", "vb", "address", "02:00:00:00:00:0b"}).ok());
    ASSERT_TRUE(ns_->SetUp("va").ok() && ns_->SetUp("vb").ok());
    ASSERT_TRUE(ns_->AddAddress("va", "192.0.2.1/24").ok());
    ASSERT_TRUE(ns_->AddAddress("va", "192.0.2.5/24").ok());
    ASSERT_TRUE(ns_->AddAddress("vb", "198.51.100.1/24").ok());
    ASSERT_TRUE(ns_->Ip({"route", "add", "default", "nexthop", "via", "192.0.2.254", "nexthop", "via",
                         "198.51.100.254"})
                    .ok());
    ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "198.51.100.253", "metric", "200"}).ok());
    va_ = *ns_->IfIndex("va");
    vb_ = *ns_->IfIndex("vb");
    auto snmpd = ns::StartSnmpdIn(*ns_, dir_.path(), "public");
    ASSERT_TRUE(snmpd.ok()) << snmpd.error().message();
  }

  ImportOutcome import(const DeviceImportConfig& cfg, const ImportState* prev = nullptr) {
    ImportOutcome out;
    base::Error err = ns_->RunIn([&]() -> base::Error {
      const ClientConfig cc =
          device_import_it::LoopbackClientConfig(161, "public", base::Duration(std::chrono::seconds(3)), 1);
      auto client = NewClient(cc);
      if (!client.ok()) return client.error();
      if (base::Error e = (*client)->Connect(base::Context::Background()); !e.ok()) return e;
      out = collectImport(
          base::Context::Background(), **client, cfg, 0, prev, "127.0.0.1", 161,
          [](std::string_view f, const base::Error& e) { ADD_FAILURE() << f << ": " << e.message(); });
      (*client)->Close();
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }

  ::test::TempDir dir_{"device_import_netns"};
  std::unique_ptr<ns::Namespace> ns_;
  uint32_t va_ = 0, vb_ = 0;
};

TEST_F(NetnsImportTest, AddressesRoutesAndInterfacesOfTheNamespace) {
  ImportOutcome r =
      import({.DeviceQueryInterfaces = true, .DeviceQueryAddresses = true, .DeviceQueryRoutes = true});
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  const DeviceImportResponse& resp = r.Response;
  ASSERT_TRUE(resp.Addresses && resp.Routes && resp.Interfaces);

  // va holds two addresses of one mask: one of them is reported, with its mask.
  ASSERT_TRUE(resp.Addresses->IpAddress.contains(va_));
  const std::string vaAddress = resp.Addresses->IpAddress.at(va_);
  EXPECT_TRUE(vaAddress == "192.0.2.1" || vaAddress == "192.0.2.5") << vaAddress;
  const std::map<uint32_t, std::string> addresses = {
      {1, "\"127.0.0.1\""}, {va_, "\"" + vaAddress + "\""}, {vb_, "\"198.51.100.1\""}};
  const std::map<uint32_t, std::string> masks = {
      {1, "\"255.0.0.0\""}, {va_, "\"255.255.255.0\""}, {vb_, "\"255.255.255.0\""}};
  EXPECT_EQ(ToJson(*resp.Addresses).dump(),
            fmt::format(R"({{"ipAddress":{},"netmask":{}}})", objectOf(addresses), objectOf(masks)));

  // inetCidrRouteTable rows 1.4.0.0.0.0 / 0 / policy 2.0.0 / next hop 1.4.a.b.c.d. The
  // agent shows the first hop of the two-path route and the second default route.
  const uint32_t first = fnv({0, 0, 0, 0, 0, 2, 0, 0, 1, 4, 192, 0, 2, 254});
  const uint32_t second = fnv({0, 0, 0, 0, 0, 2, 0, 0, 1, 4, 198, 51, 100, 253});
  const std::map<uint32_t, std::string> dests = {{first, "\"0.0.0.0\""}, {second, "\"0.0.0.0\""}};
  const std::map<uint32_t, std::string> hops = {{first, "\"192.0.2.254\""}, {second, "\"198.51.100.253\""}};
  const std::map<uint32_t, uint32_t> ifs = {{first, va_}, {second, vb_}};
  EXPECT_EQ(ToJson(*resp.Routes).dump(), fmt::format(R"({{"dests":{},"nextHops":{},"ifIndex":{}}})",
                                                     objectOf(dests), objectOf(hops), objectOf(ifs)));

  const DeviceInterfaces& ifc = *resp.Interfaces;
  EXPECT_EQ(ifc.IfName, (IndexMap<std::string>{{1, "lo"}, {va_, "va"}, {vb_, "vb"}}));
  EXPECT_EQ(ifc.IfType, (IndexMap<int64_t>{{1, 24}, {va_, 6}, {vb_, 6}}));
  EXPECT_EQ(ifc.IfPhysAddress,
            (IndexMap<std::string>{{1, ""}, {va_, "02:00:00:00:00:0a"}, {vb_, "02:00:00:00:00:0b"}}));
  EXPECT_EQ(ifc.IfDescr, (IndexMap<std::string>{{1, "lo"}, {va_, "va"}, {vb_, "vb"}}));
}

TEST_F(NetnsImportTest, StampZeroWalksEveryRunAndSeesANewInterface) {
  ImportOutcome first = import({.DeviceQueryInterfaces = true});
  ASSERT_TRUE(first.Err.ok());
  // snmpd on Linux reports ifTableLastChange 0: nothing to compare, so no cache hit.
  EXPECT_EQ(first.Response.Interfaces->IfTableLastChange, 0);
  ASSERT_TRUE(ns_->AddVeth("vc", "vd").ok());
  const uint32_t vc = *ns_->IfIndex("vc");
  // snmpd itself caches its interface tables for a few seconds: every run walks
  // again (never a cache hit), and one of them shows the new interface.
  ImportOutcome second;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        second = import({.DeviceQueryInterfaces = true}, &first.State);
        EXPECT_TRUE(second.Err.ok());
        EXPECT_FALSE(second.Response.Interfaces->ReadFromCache);
        return !second.Err.ok() || second.Response.Interfaces->IfName.contains(vc);
      },
      std::chrono::milliseconds(250)));
  ASSERT_TRUE(second.Err.ok());
  EXPECT_EQ(second.Response.Interfaces->IfName.at(vc), "vc");
  // An entry no later run could reuse is not kept.
  EXPECT_EQ(first.State.Interfaces, nullptr);
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::device_import
