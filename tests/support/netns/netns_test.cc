// The namespace fixture itself: traffic between two namespaces shows in the
// kernel's counters, bulk links appear, and teardown removes namespaces and
// the processes started in them, also those a crashed test left behind.
#include "tests/support/netns/netns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/local_peers.h"
#include "tests/support/netns/snmpd.h"

namespace test::netns {
namespace {

// `ip netns add` keeps one entry per named namespace in this directory, and `ip netns del` removes
// it.
bool namespaceExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsFixture, UdpBetweenTwoNamespacesMovesBothEndsCounters) {
  SKIP_WITHOUT_NETNS();
  auto a = Namespace::Create("fix-a");
  auto b = Namespace::Create("fix-b");
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error() : a.error()).message();
  // Done before the veth pair exists, so that va and vb take the "default" setting when created
  // and send no IPv6 traffic when they come up.
  ASSERT_TRUE((*a)->DisableIpv6().ok() && (*b)->DisableIpv6().ok());
  ASSERT_TRUE((*a)->AddVethTo(**b, "va", "vb").ok());
  ASSERT_TRUE((*a)->AddAddress("va", "10.77.0.1/30").ok());
  ASSERT_TRUE((*b)->AddAddress("vb", "10.77.0.2/30").ok());

  auto before = (*a)->Counters("va");
  auto peerBefore = (*b)->Counters("vb");
  ASSERT_TRUE(before.ok() && peerBefore.ok());
  auto err = (*a)->UdpBlast(**b, "10.77.0.2", 9999, 200, 100);
  ASSERT_TRUE(err.ok()) << err.message();
  auto after = (*a)->Counters("va");
  auto peerAfter = (*b)->Counters("vb");
  ASSERT_TRUE(after.ok() && peerAfter.ok());

  // 100 bytes of payload + 8 UDP + 20 IP + 14 Ethernet per datagram, and
  // one ARP exchange (42 bytes each way) before the first.
  EXPECT_EQ(after->txPackets - before->txPackets, 201u);
  // 200 * 142 + 42 = 28442 bytes over 201 packets, the extra one being the ARP request.
  EXPECT_EQ(after->txBytes - before->txBytes, 200u * 142 + 42);
  EXPECT_EQ(peerAfter->rxPackets - peerBefore->rxPackets, after->txPackets - before->txPackets);
  EXPECT_EQ(peerAfter->rxBytes - peerBefore->rxBytes, after->txBytes - before->txBytes);
}

TEST(NetnsFixture, BulkLinksAndBondsWhereTheKernelHasThem) {
  SKIP_WITHOUT_NETNS();
  auto ns = Namespace::Create("fix-bulk");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE((*ns)->AddBulk("veth", "e", 300).ok());
  // 300 interfaces are 150 pairs, e0-e1 to e298-e299, so e299 is the last and e300 must be
  // missing.
  for (const char* ifname : {"e0", "e1", "e299"}) EXPECT_TRUE((*ns)->IfIndex(ifname).ok()) << ifname;
  // An odd count is refused before any command runs.
  EXPECT_FALSE((*ns)->AddBulk("veth", "odd", 3).ok());
  EXPECT_FALSE((*ns)->IfIndex("e300").ok());

  if (SupportsLinkKind("dummy")) {
    ASSERT_TRUE((*ns)->AddBulk("dummy", "d", 50).ok());
    EXPECT_TRUE((*ns)->IfIndex("d49").ok());
  }
  if (SupportsLinkKind("bond")) {
    // e0 and e2 come from different pairs and are up after AddBulk; AddBond takes them down
    // itself.
    ASSERT_TRUE((*ns)->AddBond("bond0", "active-backup", {"e0", "e2"}).ok());
    EXPECT_TRUE((*ns)->IfIndex("bond0").ok());
  }
}

TEST(NetnsFixture, TeardownStopsProcessesAndRemovesTheNamespace) {
  SKIP_WITHOUT_NETNS();
  std::string name;
  pid_t pid = -1;
  {
    // The namespace lives only in this block, so the checks after it see the destructor's result.
    auto ns = Namespace::Create("fix-down");
    ASSERT_TRUE(ns.ok());
    name = (*ns)->name();
    auto spawned = (*ns)->Spawn({"sleep", "1000"}, "/dev/null");
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    pid = *spawned;
    EXPECT_TRUE(namespaceExists(name));
  }
  EXPECT_FALSE(namespaceExists(name));
  // Signal 0 still succeeds on a zombie, so this also shows that the child was reaped and not
  // merely killed.
  EXPECT_NE(kill(pid, 0), 0) << "the process started in the namespace outlived it";
}

TEST(NetnsFixture, CreateRemovesWhatACrashedTestLeftBehind) {
  SKIP_WITHOUT_NETNS();
  // A pid that no longer runs stands for the crashed test.
  pid_t gone = fork();
  // _exit leaves without running the test program's exit handlers or flushing its buffers a second
  // time.
  if (gone == 0) _exit(0);
  // Until it is reaped the child counts as existing, and reapStale would take the namespace's
  // owner for alive.
  waitpid(gone, nullptr, 0);
  const std::string stale = "tns-stale-" + std::to_string(gone) + "-0";
  ASSERT_EQ(netns::Run({"ip", "netns", "add", stale}).exitCode, 0);
  ASSERT_TRUE(namespaceExists(stale));

  // Nothing here deletes the stale namespace directly; the sweep at the start of Create does.
  auto ns = Namespace::Create("fix-reap");
  ASSERT_TRUE(ns.ok());
  EXPECT_FALSE(namespaceExists(stale));
}

TEST(NetnsFixture, SnmpdInsideServesTheNamespaceInterfaces) {
  SKIP_WITHOUT_NETNS();
  if (FindProgram("snmpd").empty()) GTEST_SKIP() << "snmpd is not installed";
  auto ns = Namespace::Create("fix-snmpd");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE((*ns)->AddVeth("p0", "p1").ok());
  char dir[] = "/tmp/tns-snmpd.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto snmpd = StartSnmpdIn(**ns, dir, "public");
  ASSERT_TRUE(snmpd.ok()) << snmpd.error().message();
  auto index = (*ns)->IfIndex("p1");
  ASSERT_TRUE(index.ok());
  RunOutput got = netns::Run({"ip", "netns", "exec", (*ns)->name(), "snmpget", "-v2c", "-cpublic", "-Ovq",
                              "127.0.0.1", "1.3.6.1.2.1.2.2.1.2." + std::to_string(*index)});
  EXPECT_NE(got.out.find("p1"), std::string::npos) << got.out;
  (*ns)->Stop(snmpd->pid);
  // Stop has waited for snmpd to end, so the directory is no longer in use by it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace test::netns
