// devsim as its users meet it: a separate process serving recordings on loopback addresses,
// asked by net-snmp's tools, by snmpq and by raw datagrams, compared with snmpsim on the same
// recording, reconfigured with SIGHUP and checked for its fault switches.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/file.h"
#include "snmp/message.h"
#include "tests/support/eventually.h"
#include "tests/support/responders/responders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// IA_BINARY_DIR must be set before the tests run: getenv's result goes straight into a
// std::string, which cannot be built from a null pointer.
std::string binary(const std::string& rel) { return std::string(std::getenv("IA_BINARY_DIR")) + "/" + rel; }

// Every value type a recording holds, hex strings with bytes that are not text among them.
const std::string kTypesRecording =
    "1.3.6.1.2.1.1.1.0|4x|54657374206465766963650a6c696e652074776f\n"
    "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1\n"
    "1.3.6.1.2.1.1.3.0|67|12345\n"
    "1.3.6.1.2.1.1.5.0|4|types-device\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|eth0\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|eth1\n"
    "1.3.6.1.2.1.2.2.1.6.1|4x|001b21aabbcc\n"
    "1.3.6.1.2.1.2.2.1.6.2|4x|\n"
    "1.3.6.1.2.1.2.2.1.10.1|65|4294967295\n"
    "1.3.6.1.2.1.2.2.1.10.2|65|7\n"
    "1.3.6.1.2.1.4.20.1.1.10.0.0.1|64|10.0.0.1\n"
    "1.3.6.1.2.1.4.20.1.1.10.0.0.2|64x|0a000002\n"
    "1.3.6.1.2.1.31.1.1.1.6.1|70|18446744073709551615\n"
    "1.3.6.1.2.1.31.1.1.1.6.2|70|42\n"
    "1.3.6.1.4.1.99999.1.4.0|2|-17\n"
    "1.3.6.1.4.1.99999.1.7.0|4x|48656c6c6f09576f726c640d0a\n"
    "1.3.6.1.4.1.99999.1.8.0|4x|c3a9c3a87f\n"
    "1.3.6.1.4.1.99999.1.9.0|68x|9f780442f60000\n"
    "1.3.6.1.4.1.99999.2.1.0|66|4000000000\n";

// A running devsim, stopped by its pid when the fixture ends.
struct Devsim {
  test::Process process;
  // Stays 0 when no ready file arrived in time. Tests assert on it right after Start, so a devsim
  // that failed to come up ends the test with its log.
  uint16_t port = 0;
  // The path of the output file; Log() reads its contents afresh on each call.
  std::string log;
  // Kept so that a test can rewrite the file in place before it sends SIGHUP.
  fs::path config;
  fs::path ready;

  // The ready file's line once `reloads` reloads have been applied (nullopt after 30 s).
  std::optional<json> WaitReady(int reloads) const {
    std::optional<json> got;
    // Each attempt reads and parses the file again. A missing file or one caught half written
    // counts as not ready yet, since the parse runs with exceptions off and yields a discarded
    // value.
    testsupport::Eventually([&] {
      auto text = base::ReadFile(ready.string());
      if (!text.ok()) return false;
      json j = json::parse(*text, nullptr, false);
      // The default of -1 keeps a file without the field from passing even WaitReady(0). The test
      // is "at least", so a count that has already moved past the wanted one is accepted too.
      if (j.is_discarded() || j.value("reloads", -1) < reloads) return false;
      got = j;
      return true;
    });
    return got;
  }
  // An unreadable log gives an empty string, so the result can be searched or streamed into a
  // failure message without a check.
  std::string Log() const { return base::ReadFile(log).ok() ? *base::ReadFile(log) : ""; }
};

// Every test has its own temporary directory for recordings, configuration, ready file and log,
// and its own second octet below 127 for its devices. Keep both habits when adding a test, so that
// no two of them share addresses or files.
class DevsimTest : public ::testing::Test {
 protected:
  // The stream is a temporary that ends with the statement, so the text is flushed and closed
  // before a devsim started next can read it. The files lie beside devsim.json, and the
  // configurations name them without a directory.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }

  // Starts devsim on a port the system picks with the configuration `groups`.
  Devsim Start(const std::vector<json>& groups) {
    Devsim d;
    d.config = dir_.path() / "devsim.json";
    d.ready = dir_.path() / "ready.json";
    d.log = (dir_.path() / "devsim.log").string();
    // With port 0 the number is known only to devsim, which reports it through the ready file.
    std::ofstream(d.config) << json{{"port", 0}, {"groups", json(groups)}}.dump();
    d.process = test::Spawn({binary("tools/devsim/devsim"), "--config", d.config.string(), "--threads", "2",
                             "--ready-file", d.ready.string()},
                            d.log);
    // Zero reloads means the first ready line is enough. On a timeout the port is left at 0 and
    // the Devsim is still returned, because the caller needs its log to explain the failure.
    auto ready = d.WaitReady(0);
    if (ready) d.port = (*ready)["port"].get<uint16_t>();
    return d;
  }

  static json Group(const std::string& name, const std::string& recording, const std::string& first,
                    int count = 1) {
    return {{"name", name},
            {"recording", recording},
            {"count", count},
            {"firstAddress", first},
            {"community", "public"}};
  }

  test::TempDir dir_{"devsim-test"};
};

// Sends one datagram to `address`:`port` and waits up to `waitMs` for the answer (empty: none).
std::string Ask(const std::string& address, uint16_t port, std::span<const uint8_t> request,
                int waitMs = 2000) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Whole seconds and the rest in microseconds: 300 ms becomes {0, 300000} and 2000 ms becomes {2,
  // 0}.
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  // Without the timeout recvfrom would block for good on a device that is meant to stay silent.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Larger than any UDP payload over IPv4, so an answer is never cut short here.
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  close(fd);
  // The socket is not connected, so the kernel would hand over a datagram from any source. One
  // process serves many addresses, and an answer sent from the wrong one would go unnoticed
  // without this comparison.
  if (n > 0) {
    EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr) << "the answer must come from the device's address";
  }
  return n > 0 ? std::string(buf, n) : std::string();
}

// A v2c request of `type` for `oids`.
std::vector<uint8_t> Request(snmp::PduType type, const std::vector<std::string>& oids, int32_t nonRep = 0,
                             int32_t reps = 0, const std::string& community = "public") {
  snmp::Pdu pdu;
  pdu.type = type;
  // A fixed id is enough because each request has its own socket; the lookup test checks that it
  // comes back.
  pdu.request_id = 77;
  // GETBULK carries non-repeaters and max-repetitions in the places where other PDUs hold
  // error-status and error-index. GET and GETNEXT leave both at 0.
  pdu.error_status = nonRep;
  pdu.error_index = reps;
  // The parse result is dereferenced unchecked, so callers must pass well-formed OIDs.
  for (const auto& o : oids) pdu.varbinds.push_back({*snmp::Oid::Parse(o), snmp::Value::Null()});
  snmp::ber::Writer w;
  snmp::EncodeCommunityMessage(w, community, pdu);
  // The bytes are copied out, as the writer ends with this function.
  return {w.bytes().begin(), w.bytes().end()};
}

// Gives nullopt for whatever does not decode as a community message, which lets the garbage test
// tell junk from an answer.
std::optional<snmp::Pdu> Decode(const std::string& answer) {
  snmp::Pdu pdu;
  std::span<const uint8_t> community;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  if (!snmp::DecodeCommunityMessage(bytes, community, pdu).ok()) return std::nullopt;
  return pdu;
}

// No answer, an undecodable one or a varbind count other than 1 all read as 0. Polls that wait for
// a value above an earlier one therefore just try again.
uint64_t CounterOf(const std::string& address, uint16_t port, const std::string& oid) {
  auto pdu = Decode(Ask(address, port, Request(snmp::PduType::kGetRequest, {oid})));
  return pdu && pdu->varbinds.size() == 1 ? pdu->varbinds[0].value.uint : 0;
}

std::string Target(const std::string& address, uint16_t port) { return fmt::format("{}:{}", address, port); }

// A name starting with a slash, such as snmpq's path in the build tree, is run as it stands; other
// names are looked up with FindProgram. argv must not be empty.
test::RunResult RunTool(std::vector<std::string> argv) {
  argv[0] = argv[0].starts_with("/") ? argv[0] : test::FindProgram(argv[0]);
  return test::RunProgram(argv);
}

TEST_F(DevsimTest, WalksEqualSnmpsimOnTheSameRecordingOverV2cAndV3) {
  if (test::FindProgram("snmpsimd").empty() || test::FindProgram("snmpbulkwalk").empty())
    GTEST_SKIP() << "snmpsimd and net-snmp's tools are needed";
  const std::string cisco = std::string(std::getenv("IA_SOURCE_DIR")) +
                            "/tests/integration/snmp_collectors/data/cisco_16_switch_subset.snmprec";
  const std::string ciscoText = *base::ReadFile(cisco);
  // Each recording's name doubles as the community that selects it. The devsim groups below use
  // the same communities, so one command line works against both servers and only the address
  // differs.
  test::Responder sim =
      test::StartSnmpsim(dir_.path() / "sim", {{"types", kTypesRecording}, {"cisco", ciscoText}});
  ASSERT_NE(sim.port, 0) << "snmpsimd did not come up; see " << sim.log;
  Write("types.snmprec", kTypesRecording);
  json types = Group("types", "types.snmprec", "127.2.0.1", 3);
  types["community"] = "types";
  types["v3"] = {{"user", "sha512"},
                 {"authProtocol", "SHA-512"},
                 {"authKey", "auth-secret-1"},
                 {"privProtocol", "AES-256"},
                 {"privKey", "priv-secret-1"}};
  json ciscoGroup = Group("cisco", cisco, "127.3.0.1", 2);
  ciscoGroup["community"] = "cisco";
  ciscoGroup["v3"] = {{"user", "sha384"},
                      {"authProtocol", "SHA-384"},
                      {"authKey", "auth-secret-2"},
                      {"privProtocol", "AES-192"},
                      {"privKey", "priv-secret-2"}};
  Devsim dev = Start({types, ciscoGroup});
  ASSERT_NE(dev.port, 0) << dev.Log();

  const std::string snmpq = binary("tools/snmpq/snmpq");
  for (const std::string community : {"types", "cisco"}) {
    // The last device of each group is asked, which also shows that the addresses after the first
    // are served.
    const std::string devAddr = Target(community == "types" ? "127.2.0.3" : "127.3.0.2", dev.port);
    const std::string simAddr = Target("127.0.0.1", sim.port);
    // The three walkers split the walk differently: single GETNEXT steps, bulks of 25 and bulks of
    // 7. A fault at the edge of a batch would then show in at least one of them.
    const std::vector<std::vector<std::string>> walkers = {
        {"snmpwalk", "-v2c", "-c", community, "-On"},
        {"snmpbulkwalk", "-v2c", "-c", community, "-On", "-Cr25"},
        {snmpq, "walk", "-v", "2c", "-c", community, "-Cr7"},
    };
    for (const auto& walker : walkers) {
      SCOPED_TRACE(fmt::format("{} {}", walker[0], community));
      auto args = walker;
      args.push_back(simAddr);
      args.push_back(".1.3.6");
      test::RunResult want = RunTool(args);
      // The target was pushed just before the OID, so it is second from the end. The rest of the
      // command stays identical for both servers.
      args[args.size() - 2] = devAddr;
      test::RunResult got = RunTool(args);
      // Fatal, because without a good reference walk the comparison below means nothing.
      ASSERT_EQ(want.exitCode, 0) << want.err;
      EXPECT_EQ(got.exitCode, 0) << got.err;
      // Guards against two empty outputs comparing equal. The types recording alone has 19
      // entries, so a full walk passes 15 lines.
      EXPECT_GT(std::count(want.out.begin(), want.out.end(), '\n'), 15);
      EXPECT_EQ(got.out, want.out);
    }
    // The same walk over SNMPv3 with the group's protocols gives the same output.
    const bool isTypes = community == "types";
    const std::vector<std::string> v3 = {"-v", "3",
                                         "-l", "authPriv",
                                         "-u", isTypes ? "sha512" : "sha384",
                                         "-a", isTypes ? "SHA-512" : "SHA-384",
                                         "-A", isTypes ? "auth-secret-1" : "auth-secret-2",
                                         "-x", isTypes ? "AES-256" : "AES-192",
                                         "-X", isTypes ? "priv-secret-1" : "priv-secret-2"};
    // The baseline is devsim's own v2c walk, already compared with snmpsim above. Each v3 walk is
    // set against a v2c walk by the same tool, since the two tools need not print alike.
    std::vector<std::string> v2 = {snmpq, "walk", "-v", "2c", "-c", community, devAddr, ".1.3.6"};
    std::vector<std::string> q3 = {snmpq, "walk"};
    q3.insert(q3.end(), v3.begin(), v3.end());
    q3.insert(q3.end(), {devAddr, ".1.3.6"});
    std::vector<std::string> b3 = {"snmpbulkwalk", "-On"};
    b3.insert(b3.end(), v3.begin(), v3.end());
    b3.insert(b3.end(), {devAddr, ".1.3.6"});
    test::RunResult plain = RunTool(v2);
    test::RunResult secure = RunTool(q3);
    EXPECT_EQ(secure.exitCode, 0) << secure.err;
    EXPECT_EQ(secure.out, plain.out);
    std::vector<std::string> b2 = {"snmpbulkwalk", "-On", "-v2c", "-c", community, devAddr, ".1.3.6"};
    EXPECT_EQ(RunTool(b3).out, RunTool(b2).out);
  }
  // A wrong key is refused as a real agent refuses it.
  test::RunResult wrong = RunTool({"snmpget", "-v3", "-l", "authPriv", "-u", "sha512", "-a", "SHA-512", "-A",
                                   "wrong-secret", "-x", "AES-256", "-X", "priv-secret-1", "-r", "0",
                                   Target("127.2.0.1", dev.port), "1.3.6.1.2.1.1.5.0"});
  EXPECT_NE(wrong.exitCode, 0);
  EXPECT_NE(wrong.err.find("Authentication failure"), std::string::npos) << wrong.err;
  test::RunResult user = RunTool({"snmpget", "-v3", "-l", "authPriv", "-u", "nobody", "-a", "SHA-512", "-A",
                                  "auth-secret-1", "-x", "AES-256", "-X", "priv-secret-1", "-r", "0",
                                  Target("127.2.0.1", dev.port), "1.3.6.1.2.1.1.5.0"});
  EXPECT_NE(user.err.find("Unknown user name"), std::string::npos) << user.err;

  // The log is read only after the process has stopped, so lines written on the way out are
  // covered by the checks.
  dev.process.Stop();
  const std::string log = dev.Log();
  EXPECT_NE(log.find("served"), std::string::npos) << log;
  // The communities are also the names of the groups and their recordings, so a log line naming
  // either group or its file would fail here as well.
  for (const char* secret :
       {"auth-secret-1", "priv-secret-1", "auth-secret-2", "priv-secret-2", "types", "cisco"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " printed: " << log;
}

TEST_F(DevsimTest, CountersAdvancePerDeviceWhileOtherValuesStay) {
  Write("types.snmprec", kTypesRecording);
  json g = Group("g", "types.snmprec", "127.4.0.1", 2);
  // High enough that both counters move visibly between two polls; the recorded starting points
  // are 7 and 42.
  g["counterRate"] = 100000;
  Devsim dev = Start({g});
  ASSERT_NE(dev.port, 0) << dev.Log();
  const std::string c32 = "1.3.6.1.2.1.2.2.1.10.2", c64 = "1.3.6.1.2.1.31.1.1.1.6.2";
  const uint64_t first32 = CounterOf("127.4.0.1", dev.port, c32),
                 first64 = CounterOf("127.4.0.1", dev.port, c64);
  EXPECT_GE(first32, 7u);
  EXPECT_GE(first64, 42u);
  EXPECT_TRUE(testsupport::Eventually([&] { return CounterOf("127.4.0.1", dev.port, c32) > first32; }));
  EXPECT_TRUE(testsupport::Eventually([&] { return CounterOf("127.4.0.1", dev.port, c64) > first64; }));
  // The Counter32 recorded at its maximum wraps instead of growing past 32 bits.
  EXPECT_LE(CounterOf("127.4.0.1", dev.port, "1.3.6.1.2.1.2.2.1.10.1"), 0xffffffffu);
  // Gauges and the other values are served as recorded.
  auto pdu =
      Decode(Ask("127.4.0.1", dev.port, Request(snmp::PduType::kGetRequest, {"1.3.6.1.4.1.99999.2.1.0"})));
  ASSERT_TRUE(pdu);
  // 4000000000 is above 2147483647, so a value squeezed through a signed 32-bit integer would not
  // compare equal.
  EXPECT_EQ(pdu->varbinds[0].value, snmp::Value::Gauge32(4000000000u));
}

TEST_F(DevsimTest, SwitchesSilenceLoseDelayAndGarble) {
  Write("types.snmprec", kTypesRecording);
  json silent = Group("silent", "types.snmprec", "127.5.0.1", 4);
  // At 100 percent every device of the group is affected, so it does not matter which address is
  // asked.
  silent["silentPercent"] = 100;
  json garbage = Group("garbage", "types.snmprec", "127.5.1.1", 4);
  garbage["garbagePercent"] = 100;
  json lossy = Group("lossy", "types.snmprec", "127.5.2.1");
  lossy["lossPercent"] = 50;
  json slow = Group("slow", "types.snmprec", "127.5.3.1");
  slow["latencyMs"] = 40;
  slow["jitterMs"] = 20;
  json half = Group("half", "types.snmprec", "127.5.4.1", 200);
  half["silentPercent"] = 50;
  Devsim dev = Start({silent, garbage, lossy, slow, half});
  ASSERT_NE(dev.port, 0) << dev.Log();
  const auto get = Request(snmp::PduType::kGetRequest, {"1.3.6.1.2.1.1.5.0"});

  // Silence can only be shown by waiting it out, hence a timeout shorter than the default 2 s.
  EXPECT_EQ(Ask("127.5.0.3", dev.port, get, 300), "");
  EXPECT_EQ(Ask("127.5.9.9", dev.port, get, 300), "") << "no device at this address";
  const std::string junk = Ask("127.5.1.2", dev.port, get);
  EXPECT_FALSE(junk.empty());
  EXPECT_FALSE(Decode(junk));
  // The 40 ms latency and 20 ms jitter lie far inside the default wait of 2 s.
  auto late = Decode(Ask("127.5.3.1", dev.port, get));
  ASSERT_TRUE(late) << "a delayed answer still arrives";
  EXPECT_EQ(late->varbinds[0].value, snmp::Value::OctetString("types-device"));

  int answered = 0;
  // If losses are independent at 50 percent, the chance that all 30 requests are answered or all
  // are lost is about 2 in a billion, so the two bounds below do not make the test flaky.
  for (int i = 0; i < 30; ++i) answered += Ask("127.5.2.1", dev.port, get, 150).empty() ? 0 : 1;
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 30);

  // Half the devices of a group are picked to stay silent, the same ones on every run.
  int silentDevices = 0;
  for (int i = 1; i <= 200; i += 10)
    silentDevices += Ask(fmt::format("127.5.4.{}", i), dev.port, get, 150).empty() ? 1 : 0;
  EXPECT_GT(silentDevices, 2);
  EXPECT_LT(silentDevices, 18);
}

TEST_F(DevsimTest, SighupSwapsDataAndKeepsUnchangedDevices) {
  Write("a.snmprec", "1.3.6.1.2.1.1.5.0|4|alpha\n1.3.6.1.2.1.2.2.1.10.1|65|0\n");
  Write("b.snmprec", "1.3.6.1.2.1.1.5.0|4|beta\n1.3.6.1.2.1.2.2.1.10.1|65|0\n");
  json swapped = Group("swapped", "a.snmprec", "127.6.0.1");
  json kept = Group("kept", "a.snmprec", "127.6.1.1");
  // The counter is recorded as 0, so any value above 0 proves it has advanced, and a device
  // rebuilt by the reload would start over.
  kept["counterRate"] = 1000;
  Devsim dev = Start({swapped, kept});
  ASSERT_NE(dev.port, 0) << dev.Log();
  const auto sysName = Request(snmp::PduType::kGetRequest, {"1.3.6.1.2.1.1.5.0"});
  const std::string counter = "1.3.6.1.2.1.2.2.1.10.1";
  auto before = Decode(Ask("127.6.0.1", dev.port, sysName));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->varbinds[0].value, snmp::Value::OctetString("alpha"));
  ASSERT_TRUE(testsupport::Eventually([&] { return CounterOf("127.6.1.1", dev.port, counter) > 0; }));
  const uint64_t counted = CounterOf("127.6.1.1", dev.port, counter);

  // A broken file is refused and the running devices go on.
  std::ofstream(dev.config) << "{\"port\": 0, \"groups\": [";
  kill(dev.process.pid(), SIGHUP);
  // The refusal must be in the log before the file is rewritten. Otherwise devsim might read the
  // good file on the first signal, or the two pending SIGHUPs could merge into one.
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.Log().find("reload failed") != std::string::npos; }));
  // Only this group changes; `kept` is written back exactly as before, which is what lets its
  // device carry on.
  swapped["recording"] = "b.snmprec";
  std::ofstream(dev.config) << json{{"port", 0}, {"groups", json::array({swapped, kept})}}.dump();
  kill(dev.process.pid(), SIGHUP);
  // Waits for the first reload to be applied, so that the next query does not meet the old
  // recording.
  auto ready = dev.WaitReady(1);
  ASSERT_TRUE(ready) << dev.Log();
  EXPECT_EQ((*ready)["devices"], 2);
  auto after = Decode(Ask("127.6.0.1", dev.port, sysName));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->varbinds[0].value, snmp::Value::OctetString("beta"));
  EXPECT_GE(CounterOf("127.6.1.1", dev.port, counter), counted) << "the unchanged device keeps its counters";
}

TEST_F(DevsimTest, LookupOrderExceptionsAndTooBig) {
  Write("types.snmprec", kTypesRecording);
  json g = Group("g", "types.snmprec", "127.7.0.1");
  g["maxResponseBytes"] = 484;
  Devsim dev = Start({g});
  ASSERT_NE(dev.port, 0) << dev.Log();
  using snmp::PduType;
  using snmp::Type;
  // On a missing answer the failure is recorded and an empty Pdu returned, so the size assertions
  // that follow fail cleanly instead of reading an empty optional.
  auto ask = [&](const std::vector<uint8_t>& req) {
    auto pdu = Decode(Ask("127.7.0.1", dev.port, req));
    EXPECT_TRUE(pdu);
    return pdu.value_or(snmp::Pdu{});
  };
  snmp::Pdu got =
      ask(Request(PduType::kGetRequest, {"1.3.6.1.2.1.1.5.1", "1.3.6.1.2.1.1.9.0", "1.3.6.1.2.1.99.1.0"}));
  ASSERT_EQ(got.varbinds.size(), 3u);
  EXPECT_EQ(got.request_id, 77);
  // Column 1.3.6.1.2.1.1.5 is recorded with instance 0 only, so instance 1 is missing from a known
  // object. The other two OIDs have no recorded object at all.
  EXPECT_EQ(got.varbinds[0].value.type, Type::kNoSuchInstance);
  EXPECT_EQ(got.varbinds[1].value.type, Type::kNoSuchObject);
  EXPECT_EQ(got.varbinds[2].value.type, Type::kNoSuchObject);

  got = ask(Request(PduType::kGetNextRequest, {"1.3.6.1.2.1.2.2.1.6", "1.3.6.1.4.1.99999.2.1.0"}));
  ASSERT_EQ(got.varbinds.size(), 2u);
  // Asking with a bare column OID leads to its first row, while the OID after the last entry of
  // the recording does not exist.
  EXPECT_EQ(got.varbinds[0].name.ToString(), ".1.3.6.1.2.1.2.2.1.6.1");
  EXPECT_EQ(got.varbinds[1].value.type, Type::kEndOfMibView);

  // One non-repeater, then two columns side by side until the table ends.
  got = ask(Request(PduType::kGetBulkRequest,
                    {"1.3.6.1.2.1.1.4", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.10"}, 1, 2));
  std::vector<std::string> names;
  for (const auto& vb : got.varbinds) names.push_back(vb.name.ToString());
  // The non-repeater 1.1.4 moves on to 1.1.5.0. Two repetitions of two columns then add 2 x 2
  // varbinds, row by row: 2.1 and 10.1, then 2.2 and 10.2, five names in all.
  EXPECT_EQ(names, (std::vector<std::string>{".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.2.2.1.2.1",
                                             ".1.3.6.1.2.1.2.2.1.10.1", ".1.3.6.1.2.1.2.2.1.2.2",
                                             ".1.3.6.1.2.1.2.2.1.10.2"}));
  got = ask(Request(PduType::kGetBulkRequest, {"1.3.6.1.4.1.99999.1.9.0"}, 0, 5));
  ASSERT_EQ(got.varbinds.size(), 5u) << "past the end every repetition is endOfMibView";
  EXPECT_EQ(got.varbinds[4].value.type, Type::kEndOfMibView);
  // The first repetition reaches the last entry, 99999.2.1.0, and the other four run past the end,
  // each keeping that OID as its name.
  EXPECT_EQ(got.varbinds[4].name.ToString(), ".1.3.6.1.4.1.99999.2.1.0");

  // A GETBULK answer is cut to the response size; a GET that cannot fit is tooBig.
  const std::string answer = Ask("127.7.0.1", dev.port, Request(PduType::kGetBulkRequest, {"1.3.6"}, 0, 200));
  EXPECT_LE(answer.size(), 484u);
  got = Decode(answer).value_or(snmp::Pdu{});
  EXPECT_GT(answer.size(), 400u) << "cut where the next varbind would not fit";
  // Repetitions past the end are filled with endOfMibView, so an uncut answer would hold all 200
  // varbinds although the recording has only 19 entries.
  EXPECT_LT(got.varbinds.size(), 200u);
  EXPECT_EQ(got.error_status, 0);
  got = ask(Request(PduType::kGetRequest, std::vector<std::string>(30, "1.3.6.1.4.1.99999.1.7.0")));
  // Each varbind takes 30 bytes: 13 for the OID, 15 for the 13-byte string with its header, and 2
  // for the sequence. Thirty of them make 900 bytes, well over 484.
  EXPECT_EQ(got.error_status, 1);
  EXPECT_TRUE(got.varbinds.empty());

  // A wrong community gets no answer at all.
  EXPECT_EQ(
      Ask("127.7.0.1", dev.port, Request(PduType::kGetRequest, {"1.3.6.1.2.1.1.5.0"}, 0, 0, "private"), 300),
      "");
}

TEST_F(DevsimTest, BadConfigurationsAreRefusedWithTheirReason) {
  Write("good.snmprec", "1.3.6.1.2.1.1.5.0|4|x\n");
  Write("bad.snmprec", "1.3.6.1.2.1.1.5.0|4|x\n# comment\n1.3.6.1.2.x.1|2|5\n");
  // `want` is a piece of the expected error text, searched for anywhere in stderr.
  struct Case {
    json group;
    std::string want;
  };
  json overflow = Group("big", "good.snmprec", "127.255.255.200", 100);
  json badOid = Group("bad", "bad.snmprec", "127.8.0.1");
  json proto = Group("proto", "good.snmprec", "127.8.0.1");
  // The key is there so that the loop can check that an error about the v3 section does not print
  // it.
  proto["v3"] = {{"user", "u"}, {"authProtocol", "MD5"}, {"authKey", "auth-secret-3"}};
  json unknown = Group("unknown", "good.snmprec", "127.8.0.1");
  // Misspelt on purpose: an ignored key would leave a fault switch off without anyone noticing.
  unknown["lossPercnt"] = 5;
  json outside = Group("outside", "good.snmprec", "10.0.0.1");
  const std::vector<Case> cases = {
      {overflow, "run past 127.255.255.255"},  {badOid, "bad.snmprec:3: bad OID"},
      {proto, "unknown authProtocol \"MD5\""}, {unknown, "unknown key \"lossPercnt\""},
      {outside, "is not in 127.0.0.0/8"},
  };
  for (const Case& c : cases) {
    const fs::path cfg = dir_.path() / "bad.json";
    // One bad group per file, so the reason printed can only come from that case.
    std::ofstream(cfg) << json{{"port", 0}, {"groups", json::array({c.group})}}.dump();
    // Run to its end rather than spawned: a refused configuration must make devsim exit by itself
    // with code 1.
    test::RunResult r = test::RunProgram({binary("tools/devsim/devsim"), "--config", cfg.string()});
    EXPECT_EQ(r.exitCode, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("auth-secret-3"), std::string::npos) << r.err;
  }
}

}  // namespace
