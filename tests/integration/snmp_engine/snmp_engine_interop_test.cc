// The engine against net-snmp's snmpd on a loopback port: every SHA-2 / AES combination, the
// failure modes the callers classify, and answers compared with net-snmp's own tools.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "snmp/session.h"
#include "tests/support/local_peers.h"

namespace snmp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Cred {
  const char* user;
  AuthProtocol auth;
  const char* authName;  // as snmpd.conf and the tools spell it
  PrivProtocol priv;
  const char* privName;
};

constexpr const char* kAuthPass = "auth-pass-phrase";
constexpr const char* kPrivPass = "priv-pass-phrase";
constexpr const char* kCommunity = "interop-community";

const std::vector<Cred>& creds() {
  static const std::vector<Cred> all = {
      {"sha256", AuthProtocol::kSha256, "SHA-256", PrivProtocol::kNone, ""},
      {"sha384", AuthProtocol::kSha384, "SHA-384", PrivProtocol::kNone, ""},
      {"sha512", AuthProtocol::kSha512, "SHA-512", PrivProtocol::kNone, ""},
      {"sha256aes128", AuthProtocol::kSha256, "SHA-256", PrivProtocol::kAes128, "AES"},
      {"sha256aes192", AuthProtocol::kSha256, "SHA-256", PrivProtocol::kAes192, "AES-192"},
      {"sha256aes256", AuthProtocol::kSha256, "SHA-256", PrivProtocol::kAes256, "AES-256"},
      {"sha384aes128", AuthProtocol::kSha384, "SHA-384", PrivProtocol::kAes128, "AES"},
      {"sha384aes192", AuthProtocol::kSha384, "SHA-384", PrivProtocol::kAes192, "AES-192"},
      {"sha384aes256", AuthProtocol::kSha384, "SHA-384", PrivProtocol::kAes256, "AES-256"},
      {"sha512aes128", AuthProtocol::kSha512, "SHA-512", PrivProtocol::kAes128, "AES"},
      {"sha512aes192", AuthProtocol::kSha512, "SHA-512", PrivProtocol::kAes192, "AES-192"},
      {"sha512aes256", AuthProtocol::kSha512, "SHA-512", PrivProtocol::kAes256, "AES-256"},
  };
  return all;
}

std::string runTool(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One varbind as both sides print it: name, a type word and, where stable, the value.
struct Line {
  std::string name, type, value;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << l.name << " " << l.type << " " << l.value;
}

// Values that move between two queries (clocks, counters) are compared by type only.
bool volatileType(const std::string& t) {
  return t == "Timeticks" || t == "Counter32" || t == "Counter64" || t == "Gauge32";
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Parses the output of the net-snmp tools run with -On -Oe -Ox.
std::vector<Line> parseTool(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty()) continue;
    if (row[0] != '.') {  // continuation of a long hex string
      if (!lines.empty() && lines.back().type == "STRING") {
        for (char c : row)
          if (c != ' ') lines.back().value += c;
      }
      continue;
    }
    size_t eq = row.find(" = ");
    Line l{row.substr(0, eq), "", ""};
    std::string rest = eq == std::string::npos ? "" : row.substr(eq + 3);
    auto take = [&](const char* prefix, const char* type) {
      if (rest.rfind(prefix, 0) != 0) return false;
      l.type = type;
      l.value = rest.substr(std::strlen(prefix));
      return true;
    };
    if (rest == "\"\"") {
      l.type = "STRING";
    } else if (take("Hex-STRING: ", "STRING")) {
      std::string v;
      for (char c : l.value)
        if (c != ' ') v += c;
      l.value = v;
    } else if (take("STRING: ", "STRING")) {
      l.value = hex(l.value.size() >= 2 ? l.value.substr(1, l.value.size() - 2) : l.value);
    } else if (take("OID: ", "OID") || take("INTEGER: ", "INTEGER") || take("IpAddress: ", "IpAddress") ||
               take("Timeticks: ", "Timeticks") || take("Counter32: ", "Counter32") ||
               take("Counter64: ", "Counter64") || take("Gauge32: ", "Gauge32")) {
    } else if (rest.rfind("No Such Object", 0) == 0) {
      l.type = "NoSuchObject";
    } else if (rest.rfind("No Such Instance", 0) == 0) {
      l.type = "NoSuchInstance";
    } else if (rest.rfind("No more variables", 0) == 0) {
      l.type = "EndOfMibView";
    } else {
      l.type = "?" + rest;
    }
    if (volatileType(l.type)) l.value.clear();
    lines.push_back(l);
  }
  return lines;
}

std::vector<Line> ours(const Response& r) {
  std::vector<Line> lines;
  for (const Varbind& vb : r.varbinds) {
    Line l{vb.name.ToString(), "", ""};
    const Value& v = vb.value;
    switch (v.type) {
      case Type::kOctetString:
        l.type = "STRING";
        l.value = hex(v.bytes);
        break;
      case Type::kObjectIdentifier:
        l.type = "OID";
        l.value = v.oid.ToString();
        break;
      case Type::kInteger:
        l.type = "INTEGER";
        l.value = std::to_string(v.integer);
        break;
      case Type::kIpAddress:
        l.type = "IpAddress";
        l.value = fmt::format("{}.{}.{}.{}", uint8_t(v.bytes[0]), uint8_t(v.bytes[1]), uint8_t(v.bytes[2]),
                              uint8_t(v.bytes[3]));
        break;
      case Type::kTimeTicks:
        l.type = "Timeticks";
        break;
      case Type::kCounter32:
        l.type = "Counter32";
        break;
      case Type::kCounter64:
        l.type = "Counter64";
        break;
      case Type::kGauge32:
        l.type = "Gauge32";
        break;
      default:
        l.type = TypeName(v.type);
        break;
    }
    lines.push_back(l);
  }
  return lines;
}

std::vector<Oid> oids(std::initializer_list<const char*> texts) {
  std::vector<Oid> out;
  for (const char* t : texts) out.push_back(*Oid::Parse(t));
  return out;
}

std::string joined(const std::vector<Oid>& list) {
  std::string out;
  for (const Oid& o : list) out += " " + o.ToString(false);
  return out;
}

class SnmpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    snmpd_ = test::FindProgram("snmpd");
    tools_ = test::FindProgram("snmpget");
    if (snmpd_.empty()) return;
    char tmpl[] = "/tmp/snmp_engine_interop.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "persist");
    port_ = test::FreeUdpPort();
    std::ofstream conf(dir_ / "snmpd.conf");
    conf << "[snmp] persistentDir " << (dir_ / "persist").string() << "\n"
         << "agentaddress udp:127.0.0.1:" << port_ << ",udp6:[::1]:" << port_ << "\n"
         << "rocommunity " << kCommunity << " 127.0.0.1\n"
         << "rocommunity6 " << kCommunity << " ::1\n"
         << "engineID interop-engine\n"  // fixed, so captured packets decrypt with known keys
         << "createUser plain\n"
         << "rouser plain noauth\n";
    for (const Cred& c : creds()) {
      conf << "createUser " << c.user << " " << c.authName << " " << kAuthPass;
      if (c.priv != PrivProtocol::kNone) conf << " " << c.privName << " " << kPrivPass;
      conf << "\nrouser " << c.user << (c.priv != PrivProtocol::kNone ? " priv" : " auth") << "\n";
    }
    conf.close();
    // snmpd -C reads only the files given with -c, so the persistent file (engineBoots, users)
    // is named too; a restart then moves snmpEngineBoots on as it does on a device.
    std::ofstream(dir_ / "persist" / "snmpd.conf").close();
    startSnmpd();
  }

  // Starts snmpd on the suite's configuration and waits until it answers.
  static void startSnmpd() {
    std::string log = (dir_ / "snmpd.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("MIBS", "", 1);
      std::string confPath =
          (dir_ / "snmpd.conf").string() + "," + (dir_ / "persist" / "snmpd.conf").string();
      std::string pidPath = (dir_ / "snmpd.pid").string();
      execl(snmpd_.c_str(), "snmpd", "-C", "-c", confPath.c_str(), "-p", pidPath.c_str(), "-f", "-Lo", "-M",
            "/nonexistent", nullptr);
      _exit(127);
    }
    ready_ = false;
    for (int i = 0; i < 100 && !ready_; ++i) {
      auto s = Session::Connect(base::Context::Background(), v2c(kCommunity, 100ms, 0));
      ready_ = s.ok() && (*s)->Get(base::Context::Background(), oids({"1.3.6.1.2.1.1.1.0"})).ok();
    }
  }

  static void stopSnmpd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  static void TearDownTestSuite() {
    stopSnmpd();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (snmpd_.empty()) GTEST_SKIP() << "net-snmp snmpd is not installed; interop tests skipped";
    ASSERT_TRUE(ready_) << "snmpd did not answer on port " << port_ << "; log in " << dir_;
  }

  static SessionParams v2c(const std::string& community, base::Duration timeout = 1s, int retries = 1) {
    SessionParams p;
    p.target = "127.0.0.1";
    p.port = port_;
    p.community = community;
    p.timeout = timeout;
    p.retries = retries;
    return p;
  }

  static SessionParams v3(const Cred& c) {
    SessionParams p = v2c("");
    p.version = Version::kV3;
    p.v3.user = c.user;
    p.v3.auth = c.auth;
    p.v3.auth_pass = kAuthPass;
    p.v3.priv = c.priv;
    p.v3.priv_pass = c.priv == PrivProtocol::kNone ? "" : kPrivPass;
    p.v3.level = c.priv == PrivProtocol::kNone ? SecurityLevel::kAuthNoPriv : SecurityLevel::kAuthPriv;
    return p;
  }

  // The net-snmp tool command line for the same credentials.
  static std::string toolArgs(const SessionParams& p) {
    std::string args = " -On -Oe -Ox -m '' -M /nonexistent -r 1 -t 2";
    if (p.version == Version::kV2c) return args + " -v2c -c " + p.community;
    args += " -v3 -u " + p.v3.user;
    if (p.v3.level == SecurityLevel::kNoAuthNoPriv) return args + " -l noAuthNoPriv";
    for (const Cred& c : creds()) {
      if (c.user != p.v3.user) continue;
      args += std::string(" -a ") + c.authName + " -A " + p.v3.auth_pass;
      if (p.v3.level == SecurityLevel::kAuthPriv)
        return args + " -l authPriv -x " + c.privName + " -X " + p.v3.priv_pass;
      return args + " -l authNoPriv";
    }
    return args;
  }

  static std::string tool(const char* name, const SessionParams& p, const std::string& extra,
                          const std::vector<Oid>& list) {
    std::string path = test::FindProgram(name);
    return runTool("MIBS= " + path + toolArgs(p) + extra + " 127.0.0.1:" + std::to_string(port_) +
                   joined(list));
  }

  // Runs GET, GETNEXT and GETBULK through the engine and through the net-snmp tools and compares.
  static void compareWithTools(const SessionParams& p) {
    auto s = Session::Connect(base::Context::Background(), p);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto ctx = base::Context::Background();
    const auto get = oids({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.2.1.0",
                           "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.1.99", "1.3.6.1.2.1.4.20.1.1.127.0.0.1"});
    const auto next = oids({"1.3.6.1.2.1.1", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.10", "1.3.6.1.9.9.9"});
    const auto bulk =
        oids({"1.3.6.1.2.1.1.3", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.6", "1.3.6.1.2.1.31.1.1.1.6"});

    auto g = (*s)->Get(ctx, get);
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(ours(*g), parseTool(tool("snmpget", p, "", get)));

    auto n = (*s)->GetNext(ctx, next);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(ours(*n), parseTool(tool("snmpgetnext", p, "", next)));

    auto b = (*s)->GetBulk(ctx, 1, 8, bulk);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->error_status, 0);
    EXPECT_EQ(ours(*b), parseTool(tool("snmpbulkget", p, " -Cn1 -Cr8", bulk)));
    EXPECT_GT(b->varbinds.size(), 8u);

    const SessionStats& st = (*s)->Stats();
    EXPECT_EQ(st.retries, 0u);
    EXPECT_EQ(st.dropped(), 0u);
    EXPECT_GT(st.bytes_sent, 0u);
    EXPECT_GT(st.bytes_received, st.bytes_sent);
  }

  static base::Error getError(const SessionParams& p) {
    auto s = Session::Connect(base::Context::Background(), p);
    if (!s.ok()) return s.error();
    auto r = (*s)->Get(base::Context::Background(), oids({"1.3.6.1.2.1.1.1.0"}));
    return r.ok() ? base::Error() : r.error();
  }

  static inline std::string snmpd_, tools_;
  static inline fs::path dir_;
  static inline uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
};

TEST_F(SnmpdTest, V2cMatchesNetSnmpTools) { compareWithTools(v2c(kCommunity)); }

TEST_F(SnmpdTest, V3NoAuthNoPrivMatchesNetSnmpTools) {
  SessionParams p = v2c("");
  p.version = Version::kV3;
  p.v3.user = "plain";
  compareWithTools(p);
}

TEST_F(SnmpdTest, V3EveryAuthAndPrivCombinationMatchesNetSnmpTools) {
  for (const Cred& c : creds()) {
    SCOPED_TRACE(c.user);
    compareWithTools(v3(c));
  }
}

TEST_F(SnmpdTest, V3DiscoveryLearnsTheEngineId) {
  auto s = Session::Connect(base::Context::Background(), v3(creds()[3]));
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto r = (*s)->Get(base::Context::Background(), oids({"1.3.6.1.6.3.10.2.1.1.0"}));  // snmpEngineID.0
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->varbinds.size(), 1u);
  EXPECT_EQ((*s)->EngineID(), std::string("\x80\x00\x1f\x88\x04interop-engine", 19));
  EXPECT_EQ(r->varbinds[0].value.bytes, (*s)->EngineID());
}

TEST_F(SnmpdTest, SessionResynchronisesWhenTheAgentRestarts) {
  // A restart moves snmpEngineBoots on; the session's next authenticated request is then outside
  // the time window, and the session must follow the agent's report and resend.
  auto s = Session::Connect(base::Context::Background(), v3(creds()[5]));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE((*s)->Get(base::Context::Background(), oids({"1.3.6.1.2.1.1.1.0"})).ok());
  stopSnmpd();
  startSnmpd();
  ASSERT_TRUE(ready_);
  auto r = (*s)->Get(base::Context::Background(), oids({"1.3.6.1.2.1.1.1.0"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*s)->Stats().retries, 0u);
}

TEST_F(SnmpdTest, HostNamesAndIpv6Resolve) {
  for (const char* host : {"localhost", "::1", "[::1]"}) {
    SCOPED_TRACE(host);
    SessionParams p = v2c(kCommunity);
    p.target = host;
    EXPECT_TRUE(getError(p).ok()) << getError(p).message();
  }
}

TEST_F(SnmpdTest, FailuresCarryTheTextsCallersClassify) {
  SessionParams wrongAuth = v3(creds()[4]);
  wrongAuth.v3.auth_pass = "not-the-auth-pass";
  SessionParams unknownUser = v3(creds()[4]);
  unknownUser.v3.user = "nobody";
  SessionParams wrongCommunity = v2c("not-the-community", 200ms, 1);
  // snmpd drops what it cannot decrypt and requests for an unknown context without a word.
  SessionParams wrongPriv = v3(creds()[4]);
  wrongPriv.v3.priv_pass = "not-the-priv-pass";
  wrongPriv.timeout = 200ms;
  SessionParams wrongContext = v3(creds()[4]);
  wrongContext.v3.context_name = "nosuchcontext";
  wrongContext.timeout = 200ms;
  SessionParams noHost = v2c(kCommunity);
  noHost.target = "no-such-host.invalid";

  struct Case {
    const char* name;
    SessionParams params;
    std::string want;
  } cases[] = {
      {"wrong auth pass", wrongAuth, "snmp: authentication failure: wrong digest (usmStatsWrongDigests)"},
      {"unknown user", unknownUser,
       "snmp: authentication failure: unknown user name (usmStatsUnknownUserNames)"},
      {"wrong community", wrongCommunity, "request timeout (after 1 retries)"},
      {"wrong priv pass", wrongPriv, "request timeout (after 1 retries)"},
      {"wrong context", wrongContext, "request timeout (after 1 retries)"},
      {"unknown host", noHost,
       "error establishing connection to host: lookup no-such-host.invalid: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getError(c.params).message(), c.want);
  }
}

// Wraps the real transport and keeps every datagram received.
class RecordingTransport final : public Transport {
 public:
  RecordingTransport(std::unique_ptr<Transport> inner, std::vector<std::vector<uint8_t>>& log)
      : inner_(std::move(inner)), log_(log) {}
  base::Error Send(std::span<const uint8_t> d) override { return inner_->Send(d); }
  base::Result<std::optional<size_t>> Receive(const base::Context& ctx, base::Clock::time_point deadline,
                                              std::vector<uint8_t>& buf) override {
    auto r = inner_->Receive(ctx, deadline, buf);
    if (r.ok() && r->has_value()) log_.push_back(buf);
    return r;
  }

 private:
  std::unique_ptr<Transport> inner_;
  std::vector<std::vector<uint8_t>>& log_;
};

// Writes real answers (v2c, v3 at each security level, reports) as seeds for the decoder's
// fuzz target when IA_SNMP_CAPTURE_DIR names a directory.
TEST_F(SnmpdTest, CapturesFuzzSeeds) {
  const char* dir = std::getenv("IA_SNMP_CAPTURE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "set IA_SNMP_CAPTURE_DIR to capture fuzz seeds";
  SessionParams plain = v2c("");
  plain.version = Version::kV3;
  plain.v3.user = "plain";
  SessionParams wrongAuth = v3(creds()[3]);
  wrongAuth.v3.auth_pass = "wrong-auth-pass";
  std::vector<std::pair<std::string, SessionParams>> runs = {{"v2c", v2c(kCommunity)},
                                                             {"v3-noauth", plain},
                                                             {"v3-sha256", v3(creds()[0])},
                                                             {"v3-sha256aes128", v3(creds()[3])},
                                                             {"v3-sha512aes256", v3(creds()[11])},
                                                             {"v3-report", wrongAuth}};
  for (auto& [name, p] : runs) {
    std::vector<std::vector<uint8_t>> log;
    auto udp = DialUdp(base::Context::Background(), p.target, p.port);
    ASSERT_TRUE(udp.ok());
    auto s = Session::Connect(base::Context::Background(), p,
                              std::make_unique<RecordingTransport>(std::move(*udp), log));
    ASSERT_TRUE(s.ok()) << s.error().message();
    (void)(*s)->Get(base::Context::Background(), oids({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0"}));
    (void)(*s)->GetBulk(base::Context::Background(), 0, 5,
                        oids({"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.10"}));
    for (size_t i = 0; i < log.size(); ++i) {
      std::ofstream out(fs::path(dir) / fmt::format("{}-{}", name, i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(log[i].data()), static_cast<std::streamsize>(log[i].size()));
    }
  }
}

TEST_F(SnmpdTest, TooManyOidsFailBeforeSending) {
  auto s = Session::Connect(base::Context::Background(), v2c(kCommunity));
  ASSERT_TRUE(s.ok());
  std::vector<Oid> many(61, *Oid::Parse("1.3.6.1.2.1.1.1.0"));
  auto r = (*s)->Get(base::Context::Background(), many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "oid count (61) is greater than MaxOids (60)");
  EXPECT_EQ((*s)->Stats().requests, 0u);
  many.resize(60);
  EXPECT_TRUE((*s)->Get(base::Context::Background(), many).ok());
}

TEST_F(SnmpdTest, ManySessionsOnManyThreads) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const Cred& c = creds()[3 + t % 9];
      auto s = Session::Connect(base::Context::Background(), v3(c));
      if (!s.ok()) {
        failures[t] = s.error().message();
        return;
      }
      Response r;
      auto list = oids({"1.3.6.1.2.1.2.2.1.2"});
      for (int i = 0; i < 20; ++i) {
        if (base::Error err = (*s)->GetBulk(base::Context::Background(), 0, 10, list, r); !err.ok()) {
          failures[t] = err.message();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace snmp
