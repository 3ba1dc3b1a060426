// BulkWalkColumns against an in-memory agent that answers GETBULK exactly as the
// protocol prescribes, and against scripted answers for misbehaving agents.
#include <gtest/gtest.h>

#include <map>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "tests/support/snmp/fake_agent.h"

namespace inventory_agent::collectors::snmp {
namespace {

using testing::AgentState;
using testing::FakeAgent;

const std::string r = "1.3.6.1.2.1.2.2.1";  // ifEntry; columns are r.N

// The fixture and the FakeAgent in each client share one AgentState. A test fills its MIB or its
// script first, runs the walk, then reads the agent's request log and the names collected in got.
class WalkColumnsTest : public ::testing::Test {
 protected:
  // perPdu sets how many table columns share a request: 1024 puts all columns of these tests in
  // one batch, 1 walks them one by one. With the default 0 for the last two arguments, the walks
  // here meet neither limit.
  std::unique_ptr<Client> makeClient(int maxReps, int perPdu, int maxOidsPerWalk = 0, int maxRequests = 0) {
    ClientConfig cfg;
    cfg.Target = "device";
    cfg.Community = "public";
    cfg.MaxOidsPerGetBatch = 40;
    cfg.MaxRepetitions = maxReps;
    cfg.MaxRepeatingOidsPerPdu = perPdu;
    cfg.MaxOidsPerWalk = maxOidsPerWalk;
    cfg.MaxRequests = maxRequests;
    auto c = NewClientWithSession(cfg, std::make_unique<FakeAgent>(agent));
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // Columns over `roots` (a root ending in ".0" is a scalar) that record what they receive.
  std::vector<Column> columns(const std::vector<std::string>& roots) {
    std::vector<Column> cols;
    for (const auto& root : roots) {
      // The handler captures root by value, because it runs during the walk, long after this loop
      // has ended. The names go into got in order of arrival, so comparing the vectors also checks
      // order and duplicates.
      cols.push_back(Column{root,
                            [this, root](const Varbind& vb) {
                              got[root].push_back(vb.Name);
                              return base::Error();
                            },
                            root.ends_with(".0")});
    }
    return cols;
  }

  // Adds to got without clearing it, so a test that walks the same roots twice must clear it in
  // between if it looks at the rows.
  base::Error run(Client& c, const std::vector<std::string>& roots) {
    return c.BulkWalkColumns(base::Context::Background(), columns(roots));
  }

  std::shared_ptr<AgentState> agent = std::make_shared<AgentState>();
  std::map<std::string, std::vector<std::string>> got;
};

// Tables of columns with different lengths, empty columns right before full
// ones, columns out of OID order and at the end of the MIB: every column must
// receive exactly its own rows, once each, in order.
TEST_F(WalkColumnsTest, EveryColumnGetsExactlyItsRows) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> table;  // column number, row count
    std::vector<int> walked;                 // column numbers in request order
    int maxReps;
    int perPdu;
  } cases[] = {
      {"empty column before a full one", {{3, 7}, {4, 5}}, {2, 3, 4}, 2, 1024},
      {"two empty columns before full ones", {{4, 9}, {5, 9}}, {2, 3, 4, 5}, 3, 1024},
      {"different lengths", {{2, 2}, {3, 10}, {4, 1}, {5, 6}}, {2, 3, 4, 5}, 3, 1024},
      {"short column in the middle", {{2, 10}, {3, 1}, {4, 10}}, {2, 3, 4}, 3, 1024},
      {"out of OID order", {{2, 4}, {3, 8}, {4, 2}}, {4, 2, 3}, 2, 1024},
      {"last column runs into the end of the MIB", {{2, 3}, {3, 30}}, {2, 3}, 4, 1024},
      {"all empty", {{9, 1}}, {2, 3}, 5, 1024},
      {"batches of two", {{2, 5}, {4, 12}, {5, 1}, {6, 7}}, {2, 3, 4, 5, 6}, 3, 2},
      {"one column at a time", {{2, 5}, {4, 12}}, {2, 3, 4}, 3, 1},
      {"max-repetitions 1", {{3, 4}, {4, 2}}, {2, 3, 4}, 1, 1024},
  };
  // In the first case column 2 is empty, so the agent answers a request for r.2 with r.3.1. That
  // name has to end column 2, and column 3 must still receive it exactly once. With batches of
  // two, columns 2 to 6 are walked as 2 and 3, then 4 and 5, then 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->mib.clear();
    got.clear();
    for (auto [col, rows] : c.table) agent->AddColumn(r + "." + std::to_string(col), rows);
    std::vector<std::string> roots;
    for (int col : c.walked) roots.push_back(r + "." + std::to_string(col));
    auto client = makeClient(c.maxReps, c.perPdu);
    base::Error err = run(*client, roots);
    ASSERT_TRUE(err.ok()) << err.message();
    // For an empty column got[root] creates an empty vector, which equals the agent's empty
    // subtree, so a stray row would show up here.
    for (const auto& root : roots) EXPECT_EQ(got[root], agent->Subtree(root)) << root;
  }
}

TEST_F(WalkColumnsTest, ManyColumnsTakeOneRequestPerPass) {
  std::vector<std::string> roots;
  for (int col = 1; col <= 20; ++col) {
    agent->AddColumn(r + "." + std::to_string(col), 100);
    roots.push_back(r + "." + std::to_string(col));
  }
  auto client = makeClient(25, 1024);
  ASSERT_TRUE(run(*client, roots).ok());
  // 100 rows at 25 per pass, plus the pass that sees every column leave its subtree.
  EXPECT_EQ(agent->log.size(), 5u);
  EXPECT_EQ(client->PdusSent(), 5u);
  auto m = client->Finalize("OK", {});
  // The metadata counts the whole BulkWalkColumns call as one request and one response, although
  // it took five PDUs. OidsReceived counts the 20 * 100 delivered rows and not the foreign names
  // of the last pass.
  EXPECT_EQ(m.RequestCount, 1u);
  EXPECT_EQ(m.ResponseCount, 1u);
  EXPECT_EQ(m.OidsReceived, 2000u);
  // BytesSent is reckoned at 40 bytes per requested OID: 20 OIDs in each of 5 PDUs make 4000.
  EXPECT_EQ(m.BytesSent, 40u * 20 * 5);
}

TEST_F(WalkColumnsTest, ScalarsRideInTheFirstGetBulk) {
  agent->Add("1.3.6.1.2.1.1.5.0", std::string("sw1"), 0x04);
  agent->Add("1.3.6.1.2.1.1.6.1");  // 1.6.0 is absent: the agent answers with another name
  agent->AddColumn(r + ".2", 3);
  agent->AddColumn(r + ".3", 3);
  agent->AddColumn(r + ".4", 3);
  // Two table columns per PDU leave r.4 for a second batch. The scalars do not use up this
  // allowance, so the first request holds four OIDs.
  auto client = makeClient(10, 2);
  std::vector<Varbind> scalarVbs;
  std::vector<Column> cols = columns({r + ".2", r + ".3", r + ".4"});
  for (const char* root : {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0"}) {
    // Each insert goes to position 1, which gives the order r.2, 1.6.0, 1.5.0, r.3, r.4. The walk
    // therefore has to pull the scalars out from between the columns, since GETBULK takes its
    // non-repeaters first.
    cols.insert(cols.begin() + 1, Column{root,
                                         [&](const Varbind& vb) {
                                           scalarVbs.push_back(vb);
                                           return base::Error();
                                         },
                                         true});
  }
  ASSERT_TRUE(client->BulkWalkColumns(base::Context::Background(), cols).ok());
  ASSERT_EQ(scalarVbs.size(), 2u);
  // The absent scalar is reported under the requested root, without a leading dot; the one the
  // agent did answer keeps the dotted name from the answer.
  EXPECT_EQ(scalarVbs[0].Name, "1.3.6.1.2.1.1.6.0");
  EXPECT_EQ(scalarVbs[0].Type, kTypeNoSuchInstance);
  EXPECT_EQ(scalarVbs[1].Name, ".1.3.6.1.2.1.1.5.0");
  const auto& first = agent->log.front();
  EXPECT_EQ(first.nonRepeaters, 2);
  // Scalars are asked for without their ".0", because GETBULK returns the next name: from 1.5 that
  // is 1.5.0, while from 1.5.0 it would already be past it.
  EXPECT_EQ(first.oids, (std::vector<std::string>{"1.3.6.1.2.1.1.6", "1.3.6.1.2.1.1.5", r + ".2", r + ".3"}));
  for (size_t i = 1; i < agent->log.size(); ++i) EXPECT_EQ(agent->log[i].nonRepeaters, 0) << i;
  EXPECT_EQ(got[r + ".4"], agent->Subtree(r + ".4"));

  // Only scalars, or one column at a time: one plain GET for all of them.
  agent->log.clear();
  scalarVbs.clear();
  auto one = makeClient(10, 1);
  // cols[1] and cols[2] are the two scalars, 1.6.0 first.
  ASSERT_TRUE(one->BulkWalkColumns(base::Context::Background(), {cols[1], cols[2]}).ok());
  ASSERT_EQ(agent->log.size(), 1u);
  EXPECT_EQ(agent->log[0].op, "GET");
  ASSERT_EQ(scalarVbs.size(), 2u);
  EXPECT_EQ(scalarVbs[0].Type, kTypeNoSuchInstance);
}

TEST_F(WalkColumnsTest, AnswerWithOnlyTheScalarsStillWalksTheColumns) {
  agent->Add("1.3.6.1.2.1.1.5.0", std::string("sw1"), 0x04);
  agent->AddColumn(r + ".2", 4);
  // The scripted packet answers the first request with just the scalar; the request after it is
  // answered from the MIB. The walk must not take the missing column part for the end of r.2.
  agent->script.push_back(SnmpPacket{0, 0, {agent->mib["1.3.6.1.2.1.1.5.0"]}});
  auto client = makeClient(10, 1024);
  ASSERT_TRUE(run(*client, {"1.3.6.1.2.1.1.5.0", r + ".2"}).ok());
  EXPECT_EQ(got["1.3.6.1.2.1.1.5.0"], (std::vector<std::string>{".1.3.6.1.2.1.1.5.0"}));
  EXPECT_EQ(got[r + ".2"], agent->Subtree(r + ".2"));
  // The second request is enough for r.2: its 4 rows fit in 10 repetitions, and the rest of that
  // answer shows that the column has ended.
  ASSERT_EQ(agent->log.size(), 2u);
  EXPECT_EQ(agent->log[1].nonRepeaters, 0);
}

TEST_F(WalkColumnsTest, TooBigHalvesMaxRepetitionsForTheRestOfTheCall) {
  for (int col = 2; col <= 4; ++col) agent->AddColumn(r + "." + std::to_string(col), 40);
  // The limit works on varbinds per answer: 25 * 2 = 50 and 12 * 2 = 24 are refused, 6 * 2 = 12
  // passes. That gives the sequence 25, 12, 6 checked below.
  agent->tooBigAbove = 20;
  auto client = makeClient(25, 2);
  ASSERT_TRUE(run(*client, {r + ".2", r + ".3", r + ".4"}).ok());
  std::vector<uint32_t> reps;
  for (const auto& req : agent->log) reps.push_back(req.maxRepetitions);
  ASSERT_GE(reps.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(reps.begin(), reps.begin() + 3), (std::vector<uint32_t>{25, 12, 6}));
  for (size_t i = 3; i < reps.size(); ++i) EXPECT_LE(reps[i], 6u);
  EXPECT_EQ(reps.back(), 6u);  // the second batch starts at the halved value
  for (int col = 2; col <= 4; ++col) EXPECT_EQ(got[r + "." + std::to_string(col)].size(), 40u);
  // Refused requests count as sent too, so the sum runs over every logged request, including the
  // two that were too big.
  EXPECT_EQ(
      client->Finalize("OK", {}).BytesSent, 40u * [&] {
        uint64_t n = 0;
        for (const auto& req : agent->log) n += req.oids.size();
        return n;
      }());

  agent->log.clear();
  // Two columns at one repetition still make 2 varbinds, above the limit of 1. Halving rounds down
  // through 25, 12, 6, 3, 1, and once 1 is refused the walk gives up with the agent's error.
  agent->tooBigAbove = 1;  // even one repetition is too big
  auto failing = makeClient(25, 1024);
  base::Error err = run(*failing, {r + ".2", r + ".3"});
  EXPECT_EQ(err.message(), "snmp: BulkWalkColumns: batch starting at " + r +
                               ".2: snmp: BulkWalkColumns error TooBig (index 0)");
  reps.clear();
  for (const auto& req : agent->log) reps.push_back(req.maxRepetitions);
  EXPECT_EQ(reps, (std::vector<uint32_t>{25, 12, 6, 3, 1}));
}

TEST_F(WalkColumnsTest, MisbehavingAnswers) {
  // Builds a name with the leading dot of an agent's answer. Type 0x02 is an INTEGER; the cases
  // also use the exception types 0x80 (noSuchObject) and 0x82 (endOfMibView).
  auto vb = [](const std::string& name, uint8_t type = 0x02) { return Varbind{{}, "." + name, type}; };
  const std::string a = r + ".2", b = r + ".3";
  struct Case {
    const char* name;
    // Each packet holds the error status, the error index and the varbinds, and answers one
    // request. With A and B both open, the varbinds alternate: positions 0, 2, 4 belong to A and
    // 1, 3, 5 to B.
    std::vector<SnmpPacket> answers;
    std::string error;
    std::vector<std::string> gotA, gotB;
  } cases[] = {
      {"interleaved rows, then a foreign name ends B",
       {{0, 0, {vb(a + ".1"), vb(b + ".1"), vb(a + ".2"), vb(b + ".2"), vb(a + ".3"), vb(r + ".4.1")}},
        {0, 0, {vb(r + ".4.1")}}},
       "",
       {"." + a + ".1", "." + a + ".2", "." + a + ".3"},
       {"." + b + ".1", "." + b + ".2"}},
      {"exceptions end their column",
       {{0, 0, {vb(a + ".1"), vb(b, 0x80), vb(a + ".2", 0x82), vb(b + ".9")}}},
       "",
       {"." + a + ".1"},
       {}},
      {"a column's chain repeating its cursor",
       {{0, 0, {vb(a + ".1"), vb(b + ".1")}}, {0, 0, {vb(a + ".1"), vb(b + ".2")}}},
       "snmp: BulkWalkColumns: batch starting at " + a + ": snmp: walk OID not increasing: ." + a + ".1",
       {"." + a + ".1"},
       {"." + b + ".1"}},
      {"a chain falling back within one answer (above the pass's cursor, below the previous name)",
       {{0, 0, {vb(a + ".5"), vb(b + ".1"), vb(a + ".4"), vb(b + ".2")}}},
       "snmp: BulkWalkColumns: batch starting at " + a + ": snmp: walk OID not increasing: ." + a + ".4",
       {"." + a + ".5"},
       {"." + b + ".1"}},
      {"a chain repeating a name within one answer",
       {{0, 0, {vb(a + ".1"), vb(b + ".1"), vb(a + ".2"), vb(b + ".1")}}},
       "snmp: BulkWalkColumns: batch starting at " + a + ": snmp: walk OID not increasing: ." + b + ".1",
       {"." + a + ".1", "." + a + ".2"},
       {"." + b + ".1"}},
      {"a chain going back behind the previous pass",
       {{0, 0, {vb(a + ".5"), vb(b + ".1")}}, {0, 0, {vb(a + ".3"), vb(b + ".3")}}},
       "snmp: BulkWalkColumns: batch starting at " + a + ": snmp: walk OID not increasing: ." + a + ".3",
       {"." + a + ".5"},
       {"." + b + ".1"}},
      {"an answer cut short keeps the unanswered column open",
       {{0, 0, {vb(a + ".1")}}, {0, 0, {vb(a + ".2"), vb(b + ".1"), vb(r + ".3.1"), vb(r + ".9")}}},
       "",
       {"." + a + ".1", "." + a + ".2"},
       {"." + b + ".1"}},
      {"an error status",
       {{5, 2, {}}},
       "snmp: BulkWalkColumns: batch starting at " + a + ": snmp: BulkWalkColumns error GenErr (index 2)",
       {},
       {}},
  };
  // In the first case r.4.1 ends B at position 5, so the second request carries A alone and its
  // single varbind belongs to A. Where a chain fails to increase, the rows before the bad name
  // have already been delivered, which is why gotA and gotB are not empty beside an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    agent->script.assign(c.answers.begin(), c.answers.end());
    auto client = makeClient(3, 1024);
    // A successful walk has an empty message, so an empty error in the table means success.
    EXPECT_EQ(run(*client, {a, b}).message(), c.error);
    EXPECT_EQ(got[a], c.gotA);
    EXPECT_EQ(got[b], c.gotB);
    agent->script.clear();
  }
}

TEST_F(WalkColumnsTest, CapsAndHandlerErrors) {
  agent->AddColumn(r + ".2", 10);
  agent->AddColumn(r + ".3", 11);
  // The cap of 10 holds for each column by itself: r.2 with 10 rows passes and r.3 fails on its
  // eleventh, although both travel in the same batch. The message gives the batch by its first
  // root and the offending column as oid.
  auto capped = makeClient(4, 1024, 10);
  base::Error err = run(*capped, {r + ".2", r + ".3"});
  EXPECT_TRUE(base::Is(err, ErrWalkLimitExceeded));
  EXPECT_EQ(err.message(), "snmp: BulkWalkColumns: batch starting at " + r +
                               ".2: snmp: walk exceeded MaxOidsPerWalk: oid=" + r + ".3 cap=10");
  EXPECT_EQ(got[r + ".2"].size(), 10u);  // exactly the cap is fine

  // At one column per batch and 4 repetitions, the 10 rows of r.2 need several PDUs, yet the limit
  // of 1 only strikes at r.3. It counts column walks, not PDUs.
  auto limited = makeClient(4, 1, 0, 1);
  err = run(*limited, {r + ".2", r + ".3"});
  EXPECT_EQ(err.message(), "snmp: BulkWalkColumns: " + r + ".3: snmp: max requests exceeded (1)");

  auto batches = makeClient(4, 1, 0, 0);
  // With one column per batch the error is prefixed with the column's root instead of "batch
  // starting at", and the handler's own text follows unchanged.
  std::vector<Column> bad{{r + ".2", [](const Varbind&) { return base::Errorf("handler says no"); }, false}};
  EXPECT_EQ(batches->BulkWalkColumns(base::Context::Background(), bad).message(),
            "snmp: BulkWalkColumns: " + r + ".2: handler says no");
  bad[0].Handle = nullptr;
  EXPECT_EQ(batches->BulkWalkColumns(base::Context::Background(), bad).message(),
            "snmp: BulkWalkColumns: column 0 (" + r + ".2): Handle is required");
  // Handle is still null here, so this also shows that Root is checked before Handle.
  bad[0].Root.clear();
  EXPECT_EQ(batches->BulkWalkColumns(base::Context::Background(), bad).message(),
            "snmp: BulkWalkColumns: column 0: Root is required");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
