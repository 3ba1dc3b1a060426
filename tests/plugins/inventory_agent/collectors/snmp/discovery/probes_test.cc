// The per-target operations over the in-memory agent and over the real engine with a scripted
// SNMPv3 peer: what they ask, what they make of the answers, and the client each builds.
#include "plugins/inventory_agent/collectors/snmp/discovery/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/instant_time.h"
#include "tests/support/snmp/client_factories.h"
#include "tests/support/snmp/usm_agent.h"

namespace inventory_agent::collectors::snmp::discovery {
namespace {

using testing::AgentState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// In order: timeout in milliseconds, retries, OIDs per GET, repetitions, repeating OIDs per PDU
// and the rate limit, as the DiscoveryClientConfig test spells out.
const SnmpSettings kSettings{1000, 1, 10, 10, 5, 0};
const DiscoveryAuth kV2c{"2c", "public", std::nullopt};

// A factory over one in-memory agent that remembers the configurations it was asked for.
struct Agent {
  // Shared with the clients that the factory makes: tests put rows, errors and scripted answers
  // in, and read the request log back.
  std::shared_ptr<AgentState> state = std::make_shared<AgentState>();
  std::vector<ClientConfig> built;
  ClientFactory factory() {
    // Captures this to record each configuration, so the Agent has to stay in place for as long as
    // its factory is used.
    return [this, inner = testsupport::snmp::FakeAgentFactory(state)](const ClientConfig& cfg) {
      built.push_back(cfg);
      return inner(cfg);
    };
  }
  size_t requestsUnder(std::string_view root) const {
    size_t n = 0;
    for (const auto& r : state->log) {
      // Counts the OIDs asked for and not the messages, so one request naming two OIDs under the
      // root adds two. The leading dot is removed so that both spellings match.
      for (const auto& o : r.oids) n += StripLeadingDot(o).starts_with(root) ? 1 : 0;
    }
    return n;
  }
};

constexpr std::string_view kInetRoutes = "1.3.6.1.2.1.4.24.7";
constexpr std::string_view kOldRoutes = "1.3.6.1.2.1.4.24.4";

// inetCidrRouteIfIndex row: IPv4 (or `destType`) destination, zeroDotZero policy, IPv4 next hop.
std::string inetRoute(const std::string& dest, int len, const std::string& hop, int destType = 1) {
  // Addresses in the index begin with their length, 4 or 16. For type 2 the destination is a fixed
  // IPv6 address, 2001:db8::1, and dest is ignored.
  const std::string destPart = destType == 1 ? "4." + dest : "16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1";
  return fmt::format("1.3.6.1.2.1.4.24.7.1.7.{}.{}.{}.2.0.0.1.4.{}", destType, destPart, len, hop);
}
std::string oldRoute(const std::string& dest) {
  // In the older table the next hop is the row's value. The one in the index merely repeats dest
  // to keep each row name distinct, so a test that reads it from there would get the wrong
  // address.
  return "1.3.6.1.2.1.4.24.4.1.4." + dest + ".255.255.255.0.0." + dest;
}

// A single object with a value is enough to accept a credential. An agent that answers with
// exceptions alone has replied, but that does not prove access, so it is refused.
TEST(ValidateCredential, NeedsOneRealValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint8_t>> rows;  // what the agent holds
    base::Error connectError;
    std::string wantErr;  // empty: the credential works
  } cases[] = {
      {"all three objects",
       {{"1.3.6.1.2.1.1.1.0", 0x04}, {"1.3.6.1.2.1.1.2.0", 0x06}, {"1.3.6.1.2.1.1.3.0", 0x43}},
       {},
       ""},
      {"only sysUpTime", {{"1.3.6.1.2.1.1.3.0", 0x43}}, {}, ""},
      {"nothing but exceptions", {}, {}, "snmp: credential validation returned only exception PDUs"},
      {"connect fails",
       {{"1.3.6.1.2.1.1.1.0", 0x04}},
       base::Error::New("lookup nowhere: no such host"),
       "lookup nowhere: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    for (const auto& [name, type] : c.rows) agent.state->Add(name, int64_t{1}, type);
    agent.state->connectError = c.connectError;
    base::Error err =
        ValidateCredential(base::Context::Background(), agent.factory(), "10.0.0.1", 161, kV2c, kSettings);
    EXPECT_EQ(err.message(), c.wantErr);
    if (c.connectError.ok()) {
      // The three objects travel in one request, so checking a credential costs a single exchange;
      // a failed connect sends none and its error is passed on unchanged.
      ASSERT_EQ(agent.state->log.size(), 1u);  // one GET of the three objects
      EXPECT_THAT(agent.state->log[0].oids,
                  ElementsAre("1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"));
    }
  }
}

TEST(DiscoveryClientConfig, CarriesTheSettingsAndTheCaps) {
  ClientConfig cfg = DiscoveryClientConfig("10.0.0.1", 0, kV2c, {2500, 3, 7, 11, 4, 9000});
  // Port 0 was passed in and is replaced by 161, the standard SNMP port.
  EXPECT_EQ(cfg.Port, 161);
  EXPECT_EQ(cfg.Timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(cfg.Retries, 3);
  EXPECT_EQ(cfg.MaxOidsPerGetBatch, 7);
  EXPECT_EQ(cfg.MaxRepetitions, 11);
  EXPECT_EQ(cfg.MaxRepeatingOidsPerPdu, 4);
  EXPECT_EQ(cfg.RateLimitBps, 9000);
  // This cap and the walk limit below are not among the settings passed in; they are fixed for
  // discovery clients.
  EXPECT_EQ(cfg.MaxRequests, 1000);
  EXPECT_EQ(cfg.MaxOidsPerWalk, 50000);
  EXPECT_EQ(cfg.Community, "public");
}

TEST(CollectAllNextHops, ReadsTheNewerTableAndFallsBackToTheOlder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // name, IpAddress value
    // Zero means no cap. With 2 and three different next hops, the first two are kept and the
    // result is marked truncated.
    int cap;
    std::vector<std::string> want;
    bool truncated;
    bool readsOldTable;
  } cases[] = {
      {"duplicates and direct routes dropped",
       {{inetRoute("10.9.0.0", 16, "10.1.1.1"), ""},
        {inetRoute("10.8.0.0", 16, "10.1.1.1"), ""},
        {inetRoute("10.7.0.0", 24, "0.0.0.0"), ""}},
       0,
       {"10.1.1.1"},
       false,
       false},
      {"only directly connected rows still count",
       {{inetRoute("10.7.0.0", 24, "0.0.0.0"), ""}, {oldRoute("10.5.0.0"), "10.4.4.4"}},
       0,
       {},
       false,
       false},
      {"older table when the newer has no IPv4 rows",
       {{inetRoute("", 64, "10.3.3.3", 2), ""},
        {oldRoute("10.1.0.0"), "10.2.2.2"},
        {oldRoute("10.2.0.0"), "10.1.1.9"},
        {oldRoute("10.3.0.0"), "0.0.0.0"}},
       0,
       {"10.1.1.9", "10.2.2.2"},
       false,
       true},
      {"cap stops the walk",
       {{inetRoute("10.9.1.0", 24, "10.0.0.1"), ""},
        {inetRoute("10.9.2.0", 24, "10.0.0.2"), ""},
        {inetRoute("10.9.3.0", 24, "10.0.0.3"), ""}},
       2,
       {"10.0.0.1", "10.0.0.2"},
       true,
       false},
      {"sorted as text",
       {{inetRoute("10.9.1.0", 24, "10.0.0.9"), ""}, {inetRoute("10.9.2.0", 24, "10.0.0.10"), ""}},
       0,
       {"10.0.0.10", "10.0.0.9"},
       false,
       false},
      {"next hop components beyond a byte are skipped",
       {{"1.3.6.1.2.1.4.24.7.1.7.1.4.10.9.1.0.24.2.0.0.1.4.10.0.0.300", ""},
        {oldRoute("10.1.0.0"), "10.6.6.6"}},
       0,
       {"10.6.6.6"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    for (const auto& [name, value] : c.rows) {
      // An empty value marks a row of the newer table, where only the name matters, so any integer
      // will do as its value.
      if (value.empty()) {
        agent.state->Add(name, int64_t{2}, 0x02);
      } else {
        agent.state->Add(name, value, 0x40);
      }
    }
    base::Result<NextHops> got = CollectAllNextHops(base::Context::Background(), agent.factory(), "10.0.0.1",
                                                    161, kV2c, kSettings, c.cap);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->hops, c.want);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(agent.requestsUnder(kOldRoutes) > 0, c.readsOldTable);
  }
}

TEST(CollectAllNextHops, AWalkErrorLosesTheNextHops) {
  Agent agent;
  agent.state->Add(inetRoute("10.9.0.0", 16, "10.1.1.1"), int64_t{2});
  // The scripted error answers the first request, so the row above is never delivered.
  agent.state->script.push_back(base::Error::New("request timeout (after 1 retries)"));
  base::Result<NextHops> got =
      CollectAllNextHops(base::Context::Background(), agent.factory(), "10.0.0.1", 161, kV2c, kSettings, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "request timeout (after 1 retries)");
  // The walk is given up after that one request, and the error is returned instead of an empty
  // list, which would look like a device without routes.
  EXPECT_EQ(agent.requestsUnder(kInetRoutes), 1u);
}

::snmp::V3Params someUser() {
  ::snmp::V3Params u;
  u.user = "alice";
  u.level = ::snmp::SecurityLevel::kAuthNoPriv;
  u.auth = ::snmp::AuthProtocol::kSha256;
  u.auth_pass = "alice-auth-pass";
  return u;
}

TEST(ProbeEngineId, LearnsTheEngineIdWithoutACredential) {
  testsupport::InstantTime clock;
  testsupport::snmp::UsmAgent usm(someUser());
  // The explicit length keeps the whole id, since the literal contains a NUL byte. The probe
  // reports it as lower-case hex, two digits a byte.
  usm.setEngine(std::string("\x80\x00\x1f\x88\x04\xab", 6));
  std::vector<ClientConfig> built;
  ClientFactory factory =
      [&, inner = testsupport::snmp::ScriptedClientFactory(std::ref(usm), clock)](const ClientConfig& cfg) {
        built.push_back(cfg);
        return inner(cfg);
      };
  base::Result<std::string> id =
      ProbeEngineId(base::Context::Background(), factory, "10.0.0.1", 161, kSettings);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "80001f8804ab");
  // One client is enough: the engine id is learnt while connecting, with no user of the device
  // known. The checks below show that no community or password was put into its configuration.
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].Version, "3");
  EXPECT_EQ(built[0].Community, "");
  ASSERT_TRUE(built[0].V3);
  EXPECT_EQ(built[0].V3->SecurityLevel, "noAuthNoPriv");
  EXPECT_EQ(built[0].V3->SecurityName, "initial");
  EXPECT_EQ(built[0].V3->AuthPass, "");
}

TEST(ProbeEngineId, FailsForDevicesThatDoNotSpeakSnmpV3) {
  testsupport::InstantTime clock;
  // A v2c-only agent ignores SNMPv3 messages: the discovery exchange of Connect times out.
  ClientFactory silent = testsupport::snmp::ScriptedClientFactory(
      [](const testsupport::snmp::Bytes&) { return std::vector<testsupport::snmp::Delivery>{}; }, clock);
  base::Result<std::string> id =
      ProbeEngineId(base::Context::Background(), silent, "10.0.0.1", 161, kSettings);
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(), ::testing::HasSubstr("timeout"));

  // Connecting works here, so the failure has to come from the missing engine id and not from a
  // timeout.
  Agent noEngine;  // answers, but no engine id was learnt
  id = ProbeEngineId(base::Context::Background(), noEngine.factory(), "10.0.0.1", 161, kSettings);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "snmp: v3 engine discovery did not capture an engine ID for 10.0.0.1");

  // The context is tested before the factory is called, so a cancelled crawl opens no further
  // clients.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  id = ProbeEngineId(ended, noEngine.factory(), "10.0.0.1", 161, kSettings);
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(base::Is(id.error(), base::kCanceled));
  // The one client comes from the call before the cancellation.
  EXPECT_EQ(noEngine.built.size(), 1u);  // no client for the ended context
}

// A host name is not an address and has no reverse lookup, so the answer is empty. For the ended
// context the address is a valid one, which leaves the cancellation as the reason for the empty
// answer; neither case reports an error.
TEST(ResolveReverseDns, EmptyForNamesAndEndedContexts) {
  EXPECT_EQ(ResolveReverseDns(base::Context::Background(), "core-sw-1", std::chrono::seconds(1)), "");
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ResolveReverseDns(ended, "127.0.0.1", std::chrono::seconds(1)), "");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::discovery
