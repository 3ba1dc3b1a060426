// The client over the real engine and a scripted transport, obtained through the factory seam the
// collectors use: contexts on every call (Connect's discovery included), error classification by
// the engine's sentinels, and discarded answers reaching the query statistics.
#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "snmp/message.h"
#include "tests/support/instant_time.h"
#include "tests/support/snmp/client_factories.h"
#include "tests/support/snmp/usm_agent.h"

namespace inventory_agent::collectors::snmp {
namespace {

using namespace std::chrono_literals;
using testsupport::snmp::Bytes;
using testsupport::snmp::Delivery;

ClientConfig v2c() {
  ClientConfig cfg;
  cfg.Target = "device.example";
  cfg.Community = "public";
  cfg.Timeout = 2s;
  cfg.Retries = 2;
  cfg.MaxOidsPerGetBatch = 40;
  cfg.MaxRepeatingOidsPerPdu = 1024;
  return cfg;
}

ClientConfig v3(const std::string& authPass) {
  ClientConfig cfg = v2c();
  cfg.Version = "3";
  cfg.V3 = SnmpV3Config{"authPriv", "alice", "", "SHA256", authPass, "AES128", "alice-priv-pass"};
  return cfg;
}

::snmp::V3Params agentUser() {
  ::snmp::V3Params u;
  u.user = "alice";
  u.level = ::snmp::SecurityLevel::kAuthPriv;
  u.auth = ::snmp::AuthProtocol::kSha256;
  u.auth_pass = "alice-auth-pass";
  u.priv = ::snmp::PrivProtocol::kAes128;
  u.priv_pass = "alice-priv-pass";
  return u;
}

class ClientEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<RunnerClient> make(const ClientConfig& cfg, testsupport::snmp::Peer peer) {
    auto c = testsupport::snmp::ScriptedClientFactory(std::move(peer), clock)(cfg);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  testsupport::InstantTime clock;
  base::Context ctx = base::Context::Background();
  const std::vector<std::string> sysName{"1.3.6.1.2.1.1.5.0"};
};

TEST_F(ClientEngineTest, AGarbageAnsweringDeviceIsNotJustATimeout) {
  // Every attempt is answered, but with bytes that do not decode or with the wrong community.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> reply;
    PacketDrops drops;  // over the three attempts
  } cases[] = {
      {"garbage",
       [](const Bytes&) {
         return Bytes{0x30, 0x82, 0xff, 0xff, 0x02};
       },
       {0, 3, 0}},
      {"wrong community",
       [](const Bytes& r) {
         return testsupport::snmp::EncodeV2c("private", testsupport::snmp::EchoAnswer(r));
       },
       {0, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make(v2c(), [&](const Bytes& r) { return std::vector<Delivery>{{0ms, c.reply(r)}}; });
    ASSERT_TRUE(client->Connect(ctx).ok());
    auto got = client->Get(ctx, sysName);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "request timeout (after 2 retries)");
    QueryMetadata m = client->Finalize(ClassifySnmpError(got.error()), got.error());
    EXPECT_EQ(m.Status, "ERROR_TIMEOUT");
    EXPECT_EQ(m.PacketsDropped, c.drops);
  }
}

TEST_F(ClientEngineTest, EngineErrorsAreClassifiedByTheirSentinels) {
  testsupport::snmp::UsmAgent agent(agentUser());
  auto wrongKey = make(v3("not-alice"), std::ref(agent));
  ASSERT_TRUE(wrongKey->Connect(ctx).ok());
  auto got = wrongKey->Get(ctx, sysName);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ClassifySnmpError(got.error()), "ERROR_CREDS") << got.error().message();

  // The answers are authentic but stamped with an earlier boot: dropped, counted, never taken.
  auto stale = make(v3("alice-auth-pass"), std::ref(agent));
  ASSERT_TRUE(stale->Connect(ctx).ok());
  agent.answerWithClock(agent.boots() - 1, agent.time());
  got = stale->Get(ctx, sysName);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ClassifySnmpError(got.error()), "ERROR_TIMEOUT") << got.error().message();
  EXPECT_EQ(stale->Finalize("ERROR_TIMEOUT", got.error()).PacketsDropped.Unauthentic, 3u);

  auto silent = make(v2c(), [](const Bytes&) { return std::vector<Delivery>{}; });
  ASSERT_TRUE(silent->Connect(ctx).ok());
  base::Error err =
      silent->BulkWalk(ctx, "1.3.6.1.2.1.2.2.1.2", [](const Varbind&) { return base::Error(); });
  EXPECT_EQ(ClassifySnmpError(base::Wrapf(err, "device_import: query: {}", err)), "ERROR_TIMEOUT");
}

TEST_F(ClientEngineTest, ConnectRunsDiscoveryUnderTheCallersContext) {
  // The device never answers discovery; the caller's context (a trigger's time limit, a
  // shutdown) ends Connect instead of the session's own retries.
  auto [cctx, cancel] = base::WithCancel(ctx);
  int sent = 0;
  ClientConfig cfg = v3("alice-auth-pass");
  cfg.Timeout = 1h;
  auto client = make(cfg, [&, cancel = cancel](const Bytes&) {
    ++sent;
    cancel();
    return std::vector<Delivery>{};
  });
  base::Error err = client->Connect(cctx);
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.message();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(client->EngineID(), "");

  // With a live context the same client settings connect, and the context of one call is not
  // kept for the next: a request under the cancelled context fails, one under a live one works.
  testsupport::snmp::UsmAgent agent(agentUser());
  auto ok = make(v3("alice-auth-pass"), std::ref(agent));
  ASSERT_TRUE(ok->Connect(ctx).ok());
  EXPECT_EQ(ok->EngineID(), "\x80\x00\x1f\x88\x04test-engine");
  EXPECT_TRUE(base::Is(ok->Get(cctx, sysName).error(), base::kCanceled));
  EXPECT_TRUE(ok->Get(ctx, sysName).ok());
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
