// snmpq against an agent that never lets a walk end: every GETBULK is answered with names that
// keep rising. Without a bound the walk ran forever; by default snmpq stops it at the per-walk
// varbind cap, as the collectors do, and a flag moves the cap.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "snmp/ber.h"
#include "snmp/message.h"
#include "tests/support/local_peers.h"
#include "tests/support/responders/responders.h"

namespace snmp_client_it {
using namespace ::test;
namespace {

// A v2c agent on loopback whose answer to a GETBULK from cursor C is C+1, C+2, ...: the last
// component counts up for ever. Served on its own thread until destroyed.
class EndlessAgent {
 public:
  static constexpr size_t kRootLength = 8;  // 1.3.6.1.4.1.99999.1

  EndlessAgent() {
    fd_ = test::BindLoopbackUdp(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessAgent() {
    // A zero-length datagram to itself ends the loop.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<uint8_t> buf(65536);
    snmp::ber::Writer w;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      snmp::Pdu pdu;
      std::span<const uint8_t> community;
      if (!snmp::DecodeCommunityMessage({buf.data(), static_cast<size_t>(n)}, community, pdu).ok()) continue;
      if (pdu.type != snmp::PduType::kGetBulkRequest || pdu.varbinds.empty()) continue;
      std::vector<uint32_t> ids(pdu.varbinds[0].name.begin(), pdu.varbinds[0].name.end());
      if (ids.size() <= kRootLength) ids.resize(kRootLength + 1);  // the walk's start: row 0
      const int reps = pdu.error_index;
      pdu.type = snmp::PduType::kResponse;
      pdu.error_status = pdu.error_index = 0;
      pdu.varbinds.clear();
      for (int i = 0; i < reps; ++i) {
        ++ids.back();
        pdu.varbinds.push_back({snmp::Oid(std::span<const uint32_t>(ids)), snmp::Value::Integer(1)});
      }
      snmp::EncodeCommunityMessage(w, std::string(community.begin(), community.end()), pdu);
      sendto(fd_, w.bytes().data(), w.bytes().size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string snmpqPath() {
  const char* dir = std::getenv("IA_BINARY_DIR");
  return dir ? std::string(dir) + "/tools/snmpq/snmpq" : std::string();
}

TEST(SnmpqBounds, AWalkThatNeverEndsStopsAtTheVarbindCap) {
  if (access(snmpqPath().c_str(), X_OK) != 0) GTEST_SKIP() << "snmpq is not built at " << snmpqPath();
  EndlessAgent agent;
  const std::string root = "1.3.6.1.4.1.99999.1";
  struct Case {
    std::vector<std::string> flags;
    uint64_t cap;
  } cases[] = {{{}, 50000}, {{"--max-oids", "300"}, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("cap {}", c.cap));
    std::vector<std::string> argv{snmpqPath(), "walk", "--quiet", "--meta", "-Cr50", "-c", "public"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {fmt::format("127.0.0.1:{}", agent.port()), root});
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(
        r.err.find(fmt::format("snmpq: snmp: walk exceeded MaxOidsPerWalk: oid={} cap={}", root, c.cap)),
        std::string::npos)
        << r.err;
    auto meta = nlohmann::json::parse(r.err.substr(0, r.err.find('\n')), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << r.err;
    EXPECT_EQ(meta["varbinds"], c.cap);
  }
}

}  // namespace
}  // namespace snmp_client_it
