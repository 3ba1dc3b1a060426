/*
 * Tests the SNMP client from settings checks to final statistics, without a network. Most tests
 * build a client over a FakeAgent whose AgentState the test also holds, so a test can fill the
 * objects, queue answers and read back what was asked. A queued answer in the script is used
 * before the stored objects, which is how refusals, mismatched names and failures are staged.
 * Requests then pass through the client's caps, rate limit and answer checks, and Finalize turns
 * the client's counters into the metadata that the tests compare.
 */
#include "plugins/inventory_agent/collectors/snmp/client.h"

#include <gtest/gtest.h>

#include "tests/support/instant_time.h"
#include "tests/support/snmp/client_factories.h"
#include "tests/support/snmp/fake_agent.h"

namespace inventory_agent::collectors::snmp {
namespace {

using testing::AgentState;
using testing::FakeAgent;

// Written without a leading dot, as callers pass it. Names in answers carry the dot, so expected
// names are built as "." plus this root.
constexpr const char* kIfDescr = "1.3.6.1.2.1.2.2.1.2";

// The batch and repeating limits must be set here because the client refuses 0 for them. Version
// and Port stay at their defaults, which act as SNMPv2c and port 161, so a test changes only the
// setting it is about.
ClientConfig baseConfig() {
  ClientConfig cfg;
  cfg.Target = "127.0.0.1";
  cfg.Community = "public";
  cfg.MaxOidsPerGetBatch = 40;
  cfg.MaxRepetitions = 25;
  cfg.MaxRepeatingOidsPerPdu = 1024;
  return cfg;
}

// Holds one agent state per test. Clients made in the same test share it, so objects, queued
// answers and the request log carry over from one client to the next, while caps and statistics
// start again with each client.
class ClientTest : public ::testing::Test {
 protected:
  // Wraps the shared state in a new FakeAgent on each call, so replacing a client does not reset
  // the agent.
  std::unique_ptr<Client> makeClient(const ClientConfig& cfg) {
    auto c = NewClientWithSession(cfg, std::make_unique<FakeAgent>(agent));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  }
  // Collects the names handed over before the walk ended, even when it ended in an error. Without
  // err a failed walk fails the test; with err the caller must check the error itself.
  std::vector<std::string> walk(Client& c, const std::string& root, base::Error* err = nullptr) {
    std::vector<std::string> names;
    base::Error e = c.BulkWalk(ctx, root, [&](const Varbind& vb) {
      names.push_back(vb.Name);
      return base::Error();
    });
    if (err)
      *err = e;
    else
      EXPECT_TRUE(e.ok()) << e.message();
    return names;
  }

  std::shared_ptr<AgentState> agent = std::make_shared<AgentState>();
  base::Context ctx = base::Context::Background();
};

// Two cases break two settings at once to fix the order of the checks: the target is reported
// before the batch limit, and the batch limit before the repeating limit. The version is matched
// without regard to case, so "V2C" and "V3" are accepted.
TEST(NewClientTest, ChecksSettingsInOrder) {
  struct Case {
    std::function<void(ClientConfig&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {[](ClientConfig& c) {
         c.Target.clear();
         c.MaxOidsPerGetBatch = 0;
       },
       "snmp: target is required"},
      {[](ClientConfig& c) {
         c.MaxOidsPerGetBatch = 0;
         c.MaxRepeatingOidsPerPdu = 0;
       },
       "snmp: maxOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)"},
      {[](ClientConfig& c) { c.MaxRepeatingOidsPerPdu = -1; },
       "snmp: maxRepeatingOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)"},
      {[](ClientConfig& c) { c.Community.clear(); }, "snmp: community is required for SNMPv2c"},
      {[](ClientConfig& c) { c.Version = "V2C"; }, ""},
      {[](ClientConfig& c) { c.Version = "1"; }, "snmp: unsupported version \"1\""},
      {[](ClientConfig& c) { c.Version = "v1"; }, "snmp: unsupported version \"v1\""},
      {[](ClientConfig& c) { c.Version = "3"; }, "snmp: v3 credentials are required for SNMPv3"},
      {[](ClientConfig& c) {
         c.Version = "V3";
         // An SnmpV3Config with nothing filled in is enough here: the check asks whether
         // credentials are present, not what they contain.
         c.V3 = SnmpV3Config{};
       },
       ""},
  };
  for (const auto& c : cases) {
    ClientConfig cfg = baseConfig();
    c.change(cfg);
    auto client = NewClient(cfg);
    EXPECT_EQ(client.ok() ? "" : client.error().message(), c.error);
  }
}

// Levels and protocol names are matched loosely: "AUTH_PRIV", "noAuthNoPriv" and "authnopriv" are
// all understood, as are lower-case "sha512" and "aes192".
TEST(NewClientTest, MapsSecurityAndDefaults) {
  ClientConfig cfg = baseConfig();
  cfg.Version = "v3";
  cfg.V3 = SnmpV3Config{"AUTH_PRIV", "user", "ctx", "sha512", "authpass1", "aes192", "privpass1"};
  auto p = SessionParamsFromConfig(cfg);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->port, 161);
  EXPECT_EQ(p->version, ::snmp::Version::kV3);
  EXPECT_EQ(p->v3.level, ::snmp::SecurityLevel::kAuthPriv);
  EXPECT_EQ(p->v3.auth, ::snmp::AuthProtocol::kSha512);
  EXPECT_EQ(p->v3.priv, ::snmp::PrivProtocol::kAes192);
  EXPECT_EQ(p->v3.user, "user");
  EXPECT_EQ(p->v3.context_name, "ctx");
  EXPECT_EQ(p->max_repetitions, 25u);

  // The level wins over the protocols: MD5 and DES are named, but noAuthNoPriv turns both into
  // kNone.
  cfg.V3 = SnmpV3Config{"noAuthNoPriv", "user", "", "MD5", "a", "DES", "p"};
  p = SessionParamsFromConfig(cfg);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->v3.level, ::snmp::SecurityLevel::kNoAuthNoPriv);
  EXPECT_EQ(p->v3.auth, ::snmp::AuthProtocol::kNone);
  EXPECT_EQ(p->v3.priv, ::snmp::PrivProtocol::kNone);
  cfg.V3->SecurityLevel = "authnopriv";
  EXPECT_EQ(SessionParamsFromConfig(cfg)->v3.level, ::snmp::SecurityLevel::kAuthNoPriv);
}

// An object the agent does not have is an ordinary varbind with an exception type, so the call
// succeeds. An error status in the answer fails the call with an error matching ErrAgentStatus,
// which lets callers tell a refusal from a missing answer.
TEST_F(ClientTest, GetReturnsExceptionsAsDataAndStatusAsProtocolError) {
  agent->Add("1.3.6.1.2.1.1.5.0", std::string("sw1"), 0x04);
  auto c = makeClient(baseConfig());
  auto got = c->Get(ctx, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.99.0"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].Type, kTypeNoSuchInstance);

  // A scripted packet gives error status, error index and varbinds, in that order; status 2 with
  // index 1 becomes "NoSuchName (index 1)".
  agent->script.push_back(SnmpPacket{2, 1, {Varbind{{}, ".1.3", 0x05}}});
  const base::Error refused = c->Get(ctx, {"1.3"}).error();
  EXPECT_EQ(refused.message(), "snmp: GET error NoSuchName (index 1)");
  EXPECT_TRUE(base::Is(refused, ErrAgentStatus));
  // A status without a known name is still reported, by its number.
  agent->script.push_back(SnmpPacket{42, 3, {}});
  EXPECT_EQ(c->GetNext(ctx, {"1.3"}).error().message(), "snmp: GETNEXT error SNMPError(42) (index 3)");
  // Queuing an error instead of a packet stands for a request that got no answer; the client hands
  // its text on unchanged.
  agent->script.push_back(base::Errorf("request timeout (after 2 retries)"));
  EXPECT_EQ(c->Get(ctx, {"1.3"}).error().message(), "request timeout (after 2 retries)");

  // The four requests asked for 2+1+1+1 = 5 OIDs and the three answers held 2+1+0 = 3 varbinds,
  // refused ones included. Bytes are estimates at 40 per OID: 5 x 40 = 200 sent and 3 x 40 = 120
  // received.
  auto m = c->Finalize("OK", {});
  EXPECT_EQ(m.RequestCount, 4u);
  EXPECT_EQ(m.ResponseCount, 3u);  // the timed-out request got no answer
  EXPECT_EQ(m.OidsRequested, 5u);
  EXPECT_EQ(m.OidsReceived, 3u);
  EXPECT_EQ(m.BytesSent, 200u);
  EXPECT_EQ(m.BytesReceived, 120u);
}

// GET must return the requested names, in number and position, with a leading dot ignored. GETNEXT
// can only be held to the number, since its names are meant to move on. Positions in the messages
// count from 1.
TEST_F(ClientTest, GetAnswersThatDoNotMatchTheRequestFail) {
  auto vb = [](const std::string& name) { return Varbind{int64_t(7), name, 0x02}; };
  const std::string a = "1.3.6.1.2.1.1.5.0", b = "1.3.6.1.2.1.1.6.0";
  struct Case {
    const char* name;
    bool next;
    std::vector<Varbind> answer;
    std::string error;  // empty: accepted
  } cases[] = {
      {"exact answer", false, {vb("." + a), vb("." + b)}, ""},
      {"extra varbind",
       false,
       {vb("." + a), vb("." + b), vb(".1.3.6.1.2.1.1.7.0")},
       "snmp: GET answer does not match the request: 3 varbinds for 2 OIDs"},
      {"missing varbind",
       false,
       {vb("." + a)},
       "snmp: GET answer does not match the request: 1 varbinds for 2 OIDs"},
      {"different name",
       false,
       {vb("." + a), vb(".1.3.6.1.2.1.1.4.0")},
       "snmp: GET answer does not match the request: varbind 2 is .1.3.6.1.2.1.1.4.0, asked for " + b},
      {"names swapped",
       false,
       {vb("." + b), vb("." + a)},
       "snmp: GET answer does not match the request: varbind 1 is ." + b + ", asked for " + a},
      {"GETNEXT names move on", true, {vb(".1.3.6.1.2.1.1.5.1"), vb(".1.3.6.1.2.1.1.7.0")}, ""},
      {"GETNEXT missing varbind",
       true,
       {vb(".1.3.6.1.2.1.1.5.1")},
       "snmp: GETNEXT answer does not match the request: 1 varbinds for 2 OIDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues one answer and sends one request, so nothing is left over for the next
    // case.
    agent->script.push_back(SnmpPacket{0, 0, c.answer});
    auto client = makeClient(baseConfig());
    auto got = c.next ? client->GetNext(ctx, {a, b}) : client->Get(ctx, {a, b});
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.error);
    if (got.ok()) {
      EXPECT_EQ(*got, c.answer);
    }
    // The answer was received, so the statistics count it either way.
    EXPECT_EQ(client->Finalize("OK", {}).OidsReceived, c.answer.size());
  }
  // A batched GET stops at the first mismatched batch and keeps what matched before.
  agent->Add(a);
  // Both answers name a. With one OID per batch the first matches, while the second is the reply
  // to b and fails; the position in the message is counted within the batch, hence "varbind 1".
  agent->script.push_back(SnmpPacket{0, 0, {vb("." + a)}});
  agent->script.push_back(SnmpPacket{0, 0, {vb("." + a)}});
  ClientConfig cfg = baseConfig();
  cfg.MaxOidsPerGetBatch = 1;
  auto client = makeClient(cfg);
  BatchedResult r = client->GetBatched(ctx, {a, b});
  EXPECT_EQ(r.Varbinds.size(), 1u);
  EXPECT_EQ(r.Err.message(),
            "snmp: GET answer does not match the request: varbind 1 is ." + a + ", asked for " + b);
}

// With 40 OIDs per request, 100 OIDs go out as 40, 40 and 20, and the results keep the order of
// the input across batches.
TEST_F(ClientTest, GetBatchedSplitsKeepsOrderAndCapsPerCall) {
  std::vector<std::string> oids;
  for (int i = 1; i <= 100; ++i) {
    agent->Add("1.3.6.1.4.1.9." + std::to_string(i));
    oids.push_back("1.3.6.1.4.1.9." + std::to_string(i));
  }
  ClientConfig cfg = baseConfig();
  auto c = makeClient(cfg);
  BatchedResult r = c->GetBatched(ctx, oids);
  ASSERT_TRUE(r.Err.ok());
  ASSERT_EQ(r.Varbinds.size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(r.Varbinds[i].Name, "." + oids[i]);
  ASSERT_EQ(agent->log.size(), 3u);
  EXPECT_EQ(agent->log[0].oids.size(), 40u);
  EXPECT_EQ(agent->log[2].oids.size(), 20u);

  // Two requests cover 2 x 40 = 80 OIDs. The third is refused, and the 80 varbinds already
  // received are returned along with the error.
  cfg.MaxRequests = 2;
  c = makeClient(cfg);
  r = c->GetBatched(ctx, oids);
  EXPECT_EQ(r.Err.message(), "snmp: max requests exceeded (2)");
  EXPECT_EQ(r.Varbinds.size(), 80u);
  // The cap is the client's: a second call gets nothing more.
  r = c->GetBatched(ctx, oids);
  EXPECT_EQ(r.Err.message(), "snmp: max requests exceeded (2)");
  EXPECT_TRUE(r.Varbinds.empty());
  // Single GETs count towards it too.
  c = makeClient(cfg);
  // This GET uses one of the two requests, which leaves a single batch of 40.
  ASSERT_TRUE(c->Get(ctx, {oids[0]}).ok());
  EXPECT_EQ(c->GetBatched(ctx, oids).Varbinds.size(), 40u);
  EXPECT_TRUE(c->GetBatched(ctx, {}).Varbinds.empty());
}

// GetBatchedOids is GetBatched in the engine's form: the same GETs, the same
// cap, the same statistics, the same mismatch error, and each varbind handed
// over with its position.
TEST_F(ClientTest, GetBatchedOidsSendsAndCountsAsGetBatched) {
  std::vector<std::string> texts;
  std::vector<::snmp::Oid> oids;
  for (int i = 1; i <= 100; ++i) {
    texts.push_back("1.3.6.1.4.1.9." + std::to_string(i));
    // Each object gets its own value, so comparing whole varbinds would also show values delivered
    // at the wrong position.
    agent->Add(texts.back(), uint64_t(1000 + i), 0x46);
    oids.push_back(*::snmp::Oid::Parse(texts.back()));
  }
  // With a cap of 2 both forms must stop after 80 of the 100 varbinds with the same error, so the
  // failing path is compared as well.
  for (int cap : {0, 2}) {
    SCOPED_TRACE(cap);
    ClientConfig cfg = baseConfig();
    cfg.MaxRequests = cap;
    agent->log.clear();
    auto byText = makeClient(cfg);
    BatchedResult want = byText->GetBatched(ctx, texts);
    // Copied before the log is cleared, because both clients write to the same agent's log.
    const auto textLog = agent->log;
    agent->log.clear();
    auto byOid = makeClient(cfg);
    std::vector<Varbind> got;
    base::Error err = byOid->GetBatchedOids(ctx, oids, [&](size_t pos, const ::snmp::Varbind& vb) {
      // Positions run over the whole list and do not restart with each batch: the first varbind of
      // the second batch has position 40.
      EXPECT_EQ(pos, got.size());
      got.push_back(FromEngineVarbind(vb));
    });
    EXPECT_EQ(err.message(), want.Err.message());
    EXPECT_EQ(got, want.Varbinds);
    ASSERT_EQ(agent->log.size(), textLog.size());
    for (size_t i = 0; i < textLog.size(); ++i) EXPECT_EQ(agent->log[i].oids, textLog[i].oids);
    QueryMetadata a = byText->Finalize("OK", {}), b = byOid->Finalize("OK", {});
    EXPECT_EQ(std::tie(a.RequestCount, a.ResponseCount, a.OidsRequested, a.OidsReceived, a.BytesSent),
              std::tie(b.RequestCount, b.ResponseCount, b.OidsRequested, b.OidsReceived, b.BytesSent));
  }

  // An answer binding another name fails the batch; earlier batches stay delivered.
  ClientConfig cfg = baseConfig();
  cfg.MaxOidsPerGetBatch = 1;
  auto c = makeClient(cfg);
  // Both answers bind the first OID, so the second batch, which asks for the second OID, fails
  // after one delivery.
  agent->script.push_back(SnmpPacket{0, 0, {agent->mib.at(texts[0])}});
  agent->script.push_back(SnmpPacket{0, 0, {agent->mib.at(texts[0])}});
  size_t delivered = 0;
  base::Error err =
      c->GetBatchedOids(ctx, std::span(oids).first(2), [&](size_t, const ::snmp::Varbind&) { ++delivered; });
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(err.message(), "snmp: GET answer does not match the request: varbind 1 is ." + texts[0] +
                               ", asked for " + texts[1]);
}

// Answers that arrive as text (test agents) reach GetBatchedOids' callers as
// the engine would have given them.
TEST(EngineVarbindTest, TextFormConvertsBackUnchanged) {
  // The type tag has to steer the conversion, since an OID and an address are both held as
  // strings. The other values probe the edges: a negative integer, the largest 32-bit counter, a
  // counter beyond 32 bits, bytes containing a zero, and an exception without a value.
  const Varbind cases[] = {
      {int64_t{-5}, ".1.3.6.1.2.1.2.2.1.8.1", 0x02},
      {uint64_t{4294967295}, ".1.3.6.1.2.1.2.2.1.10.1", 0x41},
      {uint64_t{1} << 40, ".1.3.6.1.2.1.31.1.1.1.6.1", 0x46},
      {uint64_t{1234}, ".1.3.6.1.2.1.1.3.0", 0x43},
      {Bytes{'e', 't', 0, 1}, ".1.3.6.1.2.1.2.2.1.2.1", 0x04},
      {std::string(".1.3.6.1.4.1.9"), ".1.3.6.1.2.1.1.2.0", 0x06},
      {std::string("10.0.0.254"), ".1.3.6.1.2.1.4.20.1.1.10.0.0.254", 0x40},
      {{}, ".1.3.6.1.2.1.2.2.1.8.9", kTypeNoSuchInstance},
  };
  for (const Varbind& vb : cases) {
    SCOPED_TRACE(vb.Name);
    EXPECT_EQ(FromEngineVarbind(ToEngineVarbind(vb)), vb);
  }
}

TEST_F(ClientTest, BulkWalkStaysInSubtree) {
  agent->AddColumn(kIfDescr, 30);
  agent->AddColumn("1.3.6.1.2.1.2.2.1.3", 3);
  ClientConfig cfg = baseConfig();
  // Seven does not divide 30, so the fifth answer holds the last two rows and then names from the
  // next column, which must not be delivered.
  cfg.MaxRepetitions = 7;
  auto c = makeClient(cfg);
  EXPECT_EQ(walk(*c, kIfDescr), agent->Subtree(kIfDescr));
  EXPECT_EQ(agent->log.size(), 5u);  // 7+7+7+7 rows, then the pass that leaves the column
  // Each further request continues from the last name received, here row 7.
  EXPECT_EQ(agent->log[1].oids[0], ".1.3.6.1.2.1.2.2.1.2.7");
  EXPECT_TRUE(walk(*c, "1.3.6.1.2.1.2.2.1.1").empty());    // .1.10 is not below .1.1
  EXPECT_TRUE(walk(*c, "1.3.6.1.2.1.2.2.1.3.3").empty());  // end of MIB view

  // A walk counts as one request, one answer and one requested OID however many exchanges it
  // takes, and only delivered rows count as received. Bytes sent do follow the exchanges: 5, 1 and
  // 1 for the three walks.
  auto m = c->Finalize("OK", {});
  EXPECT_EQ(m.RequestCount, 3u);
  EXPECT_EQ(m.ResponseCount, 3u);
  EXPECT_EQ(m.OidsRequested, 3u);
  EXPECT_EQ(m.OidsReceived, 30u);
  EXPECT_EQ(m.BytesSent, 40u * (5 + 1 + 1));
}

// A walk must see strictly rising names, both within an answer and from one answer to the next;
// otherwise an agent that repeats itself could keep it going forever. Rows delivered before the
// bad name stay delivered. An empty answer, or a varbind of type 0x80 inside the subtree, ends the
// walk without an error.
TEST_F(ClientTest, BulkWalkFailures) {
  auto vb = [](const std::string& name) { return Varbind{int64_t(1), name, 0x02}; };
  const std::string r = kIfDescr;
  struct Case {
    std::vector<SnmpPacket> answers;
    std::string error;
    size_t delivered;
  } cases[] = {
      {{SnmpPacket{0, 0, {}}}, "", 0},
      {{SnmpPacket{0, 0, {vb("." + r + ".1"), vb("." + r + ".2")}}, SnmpPacket{0, 0, {vb("." + r + ".2")}}},
       "snmp: walk OID not increasing: ." + r + ".2",
       2},
      // Above the cursor but below the name before it, within one answer: R+5, then R+3.
      {{SnmpPacket{0, 0, {vb("." + r + ".5"), vb("." + r + ".3")}}, SnmpPacket{0, 0, {vb("." + r + ".2")}}},
       "snmp: walk OID not increasing: ." + r + ".3",
       1},
      {{SnmpPacket{0, 0, {vb("." + r + ".1"), vb("." + r + ".2"), vb("." + r + ".2")}}},
       "snmp: walk OID not increasing: ." + r + ".2",
       2},
      {{SnmpPacket{0, 0, {vb("." + r + ".1"), vb("." + r + ".4")}}, SnmpPacket{0, 0, {vb("." + r + ".2")}}},
       "snmp: walk OID not increasing: ." + r + ".2",
       2},
      {{SnmpPacket{5, 1, {}}}, "snmp: BulkWalk error GenErr (index 1)", 0},
      {{SnmpPacket{0, 0, {vb("." + r + ".1"), Varbind{{}, "." + r + ".2", 0x80}}}}, "", 1},
  };
  for (const auto& c : cases) {
    // Replaces the whole script, because a case that fails on its first answer leaves the second
    // one unused and it would otherwise reach the next case.
    agent->script.assign(c.answers.begin(), c.answers.end());
    auto client = makeClient(baseConfig());
    base::Error err;
    auto names = walk(*client, r, &err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(names.size(), c.delivered) << c.error;
  }

  agent->AddColumn(r, 5);
  auto client = makeClient(baseConfig());
  // An error from the callback ends the walk and comes back as the walk's own result.
  base::Error err = client->BulkWalk(ctx, r, [](const Varbind&) { return base::Errorf("stop"); });
  EXPECT_EQ(err.message(), "stop");
}

TEST_F(ClientTest, CapsOnWalkLengthAndRequests) {
  agent->AddColumn(kIfDescr, 50);
  ClientConfig cfg = baseConfig();
  // The cap is inclusive: a column of exactly 50 rows passes, and the row added below makes it
  // fail.
  cfg.MaxOidsPerWalk = 50;
  auto c = makeClient(cfg);
  EXPECT_EQ(walk(*c, kIfDescr).size(), 50u);
  agent->Add(std::string(kIfDescr) + ".51");
  base::Error err;
  walk(*c, kIfDescr, &err);
  EXPECT_TRUE(base::Is(err, ErrWalkLimitExceeded));
  EXPECT_EQ(err.message(), "snmp: walk exceeded MaxOidsPerWalk: oid=1.3.6.1.2.1.2.2.1.2 cap=50");

  cfg = baseConfig();
  // The GET and the first walk use up both requests. That walk needs several exchanges for 51 rows
  // at 25 repetitions but counts once, so it completes and only the second walk is refused.
  cfg.MaxRequests = 2;
  c = makeClient(cfg);
  ASSERT_TRUE(c->Get(ctx, {"1.3"}).ok());
  walk(*c, kIfDescr);
  walk(*c, kIfDescr, &err);
  EXPECT_EQ(err.message(), "snmp: max requests exceeded (2)");
  EXPECT_TRUE(c->Get(ctx, {"1.3"}).ok());  // single GETs count but are not capped
}

TEST_F(ClientTest, TableWalksDeriveRowKeys) {
  agent->Add("1.3.6.1.2.1.4.20.1.2.10.0.0.1");
  agent->Add("1.3.6.1.2.1.4.20.1.2.10.0.0.7");
  auto c = makeClient(baseConfig());
  std::vector<std::string> suffixes;
  std::vector<uint32_t> keys, offsets, hashes;
  const std::string root = "1.3.6.1.2.1.4.20.1.2";
  ASSERT_TRUE(c->WalkTableSuffix(ctx, root, [&](const std::string& k, const Varbind&) {
                 suffixes.push_back(k);
               }).ok());
  ASSERT_TRUE(c->WalkTable(ctx, root, [&](uint32_t k, const Varbind&) { keys.push_back(k); }).ok());
  // A negative offset counts from the end of the name: the fourth number from the end is 10 in
  // both rows, so keys need not be unique.
  ASSERT_TRUE(
      c->WalkTableOffsetKey(ctx, root, -4, [&](uint32_t k, const Varbind&) { offsets.push_back(k); }).ok());
  // The walk reports success even though no row yields a key, so a caller sees only that its
  // callback was never run.
  ASSERT_TRUE(
      c->WalkTableHashed(ctx, root, 99, [&](uint32_t k, const Varbind&) { hashes.push_back(k); }).ok());
  EXPECT_EQ(suffixes, (std::vector<std::string>{"10.0.0.1", "10.0.0.7"}));
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(offsets, (std::vector<uint32_t>{10, 10}));
  EXPECT_TRUE(hashes.empty());  // no key: skipped silently
}

// At 40 estimated bytes per OID, 30 OIDs need 1200, more than the bucket of 1000 can ever hold.
// Waiting could not help, so the request fails at once and is neither sent nor counted.
TEST_F(ClientTest, RateLimitRefusesOversizedRequestWithoutSending) {
  ClientConfig cfg = baseConfig();
  cfg.RateLimitBps = 1000;
  auto c = makeClient(cfg);
  std::vector<std::string> oids(30, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(c->Get(ctx, oids).error().message(), "rate: Wait(n=1200) exceeds limiter's burst 1000");
  EXPECT_TRUE(agent->log.empty());
  EXPECT_EQ(c->Finalize("OK", {}).RequestCount, 0u);
  // 25 OIDs need exactly 1000 bytes, which still fits, and the refused request took nothing from
  // the bucket.
  EXPECT_TRUE(c->Get(ctx, std::vector<std::string>(25, "1.3.6.1.2.1.1.1.0")).ok());
}

TEST_F(ClientTest, RateLimitAndStatisticsRunOnTheClientsClock) {
  testsupport::InstantTime clock;
  ClientConfig cfg = baseConfig();
  cfg.RateLimitBps = 1000;
  auto c = testsupport::snmp::FakeAgentFactory(agent, clock)(cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Connect(ctx).ok());
  const std::vector<std::string> oids(25, "1.3.6.1.2.1.1.1.0");  // 1000 estimated bytes each
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*c)->Get(ctx, oids).ok());
  // The first request spends the full bucket; each later one waits a second for it to refill.
  ASSERT_EQ(clock.Waits().size(), 2u);
  for (base::Duration w : clock.Waits()) EXPECT_NEAR(std::chrono::duration<double>(w).count(), 1.0, 1e-6);
  // The time is read from the same clock as the waits, so the two one-second waits give exactly
  // 2000 ms.
  EXPECT_EQ((*c)->Finalize("OK", {}).QueryTimeMs, 2000);
}

TEST_F(ClientTest, CancelledContextStopsEveryOperation) {
  agent->AddColumn(kIfDescr, 40);
  auto c = makeClient(baseConfig());
  auto [cctx, cancel] = base::WithCancel(ctx);
  int seen = 0;
  // The context is checked between varbinds, not just between requests: one answer can hold 25
  // rows, yet nothing is delivered after the third. The init-capture of cancel is there because
  // C++17 lambdas cannot capture a structured binding directly.
  base::Error err = c->BulkWalk(cctx, kIfDescr, [&, cancel = cancel](const Varbind&) {
    if (++seen == 3) cancel();
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_EQ(seen, 3);
  // From here on the context is already cancelled, so these walks must fail from the start.
  std::vector<Column> cols{{kIfDescr, [](const Varbind&) { return base::Error(); }, false}};
  EXPECT_TRUE(base::Is(c->BulkWalkColumns(cctx, cols), base::kCanceled));
  EXPECT_TRUE(
      base::Is(c->BulkWalk(cctx, kIfDescr, [](const Varbind&) { return base::Error(); }), base::kCanceled));
}

TEST_F(ClientTest, FactoryHandsOutClientsOverTheInMemoryAgent) {
  agent->Add("1.3.6.1.2.1.1.5.0", std::string("sw1"), 0x04);
  // Three different counts, so that a mix-up between the fields would show in the statistics.
  agent->drops = PacketDrops{1, 2, 3};
  ClientFactory factory = testsupport::snmp::FakeAgentFactory(agent);
  auto c = factory(baseConfig());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->Connect(ctx).ok());
  EXPECT_EQ(agent->connects, 1);
  ASSERT_TRUE((*c)->Get(ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
  EXPECT_EQ((*c)->Finalize("OK", {}).PacketsDropped, (PacketDrops{1, 2, 3}));
  // Settings are checked as by NewClient.
  ClientConfig bad = baseConfig();
  bad.Target.clear();
  EXPECT_EQ(factory(bad).error().message(), "snmp: target is required");
  // A cancelled context stops Connect as it stops every request.
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is((*c)->Connect(cctx), base::kCanceled));
}

// Status and error text come from the arguments of each Finalize call, so the second call does not
// repeat "boom". Times are only compared loosely because this client runs on the real clock.
TEST_F(ClientTest, FinalizeReportsStatusErrorAndTimes) {
  auto c = makeClient(baseConfig());
  ASSERT_TRUE(c->Connect(ctx).ok());
  auto m = c->Finalize("ERROR_OTHER", base::Errorf("boom"));
  EXPECT_EQ(m.Status, "ERROR_OTHER");
  EXPECT_EQ(m.ErrorMessage, "boom");
  EXPECT_LE(m.StartedAt, m.CompletedAt);
  EXPECT_GE(m.QueryTimeMs, 0);
  EXPECT_EQ(c->config().Port, 161);
  EXPECT_EQ(c->Finalize("OK", {}).ErrorMessage, "");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
