// interface_metrics against snmpd serving a namespace's own interfaces: UDP
// traffic between two namespaces moves the kernel's counters between two
// runs, and the deltas reported are exactly what the kernel counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "tests/integration/interface_metrics/collect.h"
#include "tests/support/eventually.h"
#include "tests/support/local_peers.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/snmpd.h"

namespace interface_metrics_it {
namespace {

namespace fs = std::filesystem;
namespace snmp = inventory_agent::collectors::snmp;
using test::netns::LinkCounters;
using test::netns::Namespace;

// snmpd and the collector both run inside dev_, while peer_ is the far end of a veth pair and
// exists to exchange traffic with it.
class KernelDeltas : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    if (test::FindProgram("snmpd").empty()) GTEST_SKIP() << "snmpd is not installed";
    auto dev = Namespace::Create("ifm-dev");
    auto peer = Namespace::Create("ifm-peer");
    ASSERT_TRUE(dev.ok() && peer.ok());
    dev_ = std::move(*dev);
    peer_ = std::move(*peer);
    // With IPv6 on, the kernel sends neighbour and router discovery packets by itself, which would
    // move the counters between a reading and the run compared with it.
    ASSERT_TRUE(dev_->DisableIpv6().ok() && peer_->DisableIpv6().ok());
    ASSERT_TRUE(dev_->AddVethTo(*peer_, "eth-dev", "eth-peer").ok());
    ASSERT_TRUE(dev_->AddAddress("eth-dev", "10.91.0.1/30").ok());
    ASSERT_TRUE(peer_->AddAddress("eth-peer", "10.91.0.2/30").ok());
    dir_ = fs::temp_directory_path() / ("ifm-kernel-" + dev_->name());
    auto snmpd = test::netns::StartSnmpdIn(*dev_, dir_, "public");
    ASSERT_TRUE(snmpd.ok()) << snmpd.error().message();
    auto index = dev_->IfIndex("eth-dev");
    ASSERT_TRUE(index.ok());
    ifIndex_ = *index;
  }
  // Runs after a skipped or failed SetUp too, so the namespaces may be null and dir_ empty.
  void TearDown() override {
    dev_.reset();
    peer_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One 64-bit counter of eth-dev as snmpd reports it now.
  uint64_t snmpdCounter(const std::string& column) {
    // Stays at this value when connecting or the GET fails or the value has another type. No real
    // octet count reaches it, so the caller's comparison fails and is tried again.
    uint64_t v = UINT64_MAX;
    (void)dev_->RunIn([&]() -> base::Error {
      snmp::ClientConfig cfg;
      cfg.Target = "127.0.0.1";
      cfg.Community = "public";
      cfg.MaxOidsPerGetBatch = 1;
      cfg.MaxRepeatingOidsPerPdu = 1;
      auto c = snmp::NewClient(cfg);
      if (!c.ok() || !(*c)->Connect(base::Context::Background()).ok()) return {};
      auto got = (*c)->Get(base::Context::Background(), {column + "." + std::to_string(ifIndex_)});
      if (got.ok() && !got->empty()) {
        if (const auto* u = std::get_if<uint64_t>(&(*got)[0].Value)) v = *u;
      }
      return {};
    });
    return v;
  }

  // The kernel's counters of eth-dev once snmpd (which caches its interface
  // table for a few seconds) reports the same octets.
  LinkCounters settledCounters() {
    // k is overwritten on each attempt before the comparison, so the value returned is the very
    // reading that matched snmpd in both directions. On a timeout the expectation fails and k
    // holds the last reading.
    LinkCounters k;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          auto now = dev_->Counters("eth-dev");
          if (!now.ok()) return false;
          k = *now;
          return snmpdCounter("1.3.6.1.2.1.31.1.1.1.6") == k.rxBytes &&
                 snmpdCounter("1.3.6.1.2.1.31.1.1.1.10") == k.txBytes;
        },
        std::chrono::milliseconds(200)));
    return k;
  }

  nlohmann::json runInside(Collection& c) {
    inventory_agent::tasks::CollectOutcome out;
    EXPECT_TRUE(dev_->RunIn([&]() -> base::Error {
                      out = c.RunIndices({ifIndex_});
                      return {};
                    })
                    .ok());
    EXPECT_TRUE(out.Err.ok()) << out.Err.message();
    EXPECT_EQ(out.Response.Status, "OK") << (out.Response.Error ? out.Response.Error->Message : "");
    return out.Response.Data.empty() ? nlohmann::json() : nlohmann::json::parse(out.Response.Data);
  }

  std::unique_ptr<Namespace> dev_, peer_;
  fs::path dir_;
  uint32_t ifIndex_ = 0;
};

TEST_F(KernelDeltas, TrafficBetweenTwoRunsIsTheDelta) {
  // One datagram first, so ARP is settled before the first sample.
  ASSERT_TRUE(peer_->UdpBlast(*dev_, "10.91.0.1", 9000, 1, 10).ok());
  const LinkCounters k1 = settledCounters();
  // The queries travel over loopback, not eth-dev, so collecting does not disturb the counters
  // being measured.
  Collection c("127.0.0.1", 161, "public");
  nlohmann::json first = runInside(c);
  ASSERT_TRUE(first.is_object());
  ASSERT_EQ(first["interfaces"].size(), 1u);
  const auto& row1 = first["interfaces"][0];
  EXPECT_EQ(row1["ifIndex"], ifIndex_);
  EXPECT_EQ(row1["octets"]["inAbs"], k1.rxBytes);
  EXPECT_EQ(row1["octets"]["outAbs"], k1.txBytes);
  // Without a previous snapshot the delta keys are absent, not 0.
  EXPECT_FALSE(row1["octets"].contains("inDelta"));
  EXPECT_EQ(row1["adminStatus"], 1);
  EXPECT_EQ(row1["mtu"], 1500);
  // 1 + 33 OIDs fit one GET.
  EXPECT_EQ(first["snmpMeta"]["requestCount"], 1);

  ASSERT_TRUE(peer_->UdpBlast(*dev_, "10.91.0.1", 9000, 500, 200).ok());
  ASSERT_TRUE(dev_->UdpBlast(*peer_, "10.91.0.2", 9001, 300, 60).ok());
  const LinkCounters k2 = settledCounters();
  // 500 datagrams of 200 bytes are 100000 bytes of payload; headers come on top, hence strictly
  // greater. This proves the traffic arrived before the deltas are compared.
  ASSERT_GT(k2.rxBytes - k1.rxBytes, 500u * 200);
  nlohmann::json second = runInside(c);
  ASSERT_TRUE(second.is_object());
  const auto& row2 = second["interfaces"][0];
  EXPECT_EQ(row2["octets"]["inDelta"], k2.rxBytes - k1.rxBytes);
  EXPECT_EQ(row2["octets"]["outDelta"], k2.txBytes - k1.txBytes);
  EXPECT_EQ(row2["packets"]["inDelta"], k2.rxPackets - k1.rxPackets);
  EXPECT_EQ(row2["packets"]["outDelta"], k2.txPackets - k1.txPackets);
  EXPECT_EQ(row2["errors"]["inDelta"], k2.rxErrors - k1.rxErrors);
  EXPECT_EQ(row2["discards"]["inDelta"], k2.rxDropped - k1.rxDropped);
  // IF-MIB counts unknown protocols inbound only, so this direction has no counter and its delta
  // is 0.
  EXPECT_EQ(row2["unknownProtos"]["outDelta"], 0);
  // Uptime must not go back, or the run would count as a restart and carry no deltas. Equality is
  // allowed because the unit is a hundredth of a second.
  EXPECT_GE(second["uptimeCentis"].get<uint64_t>(), first["uptimeCentis"].get<uint64_t>());
}

}  // namespace
}  // namespace interface_metrics_it
