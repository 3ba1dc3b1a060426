// 256 client threads walking tables at once against snmpsim and snmpd (v2c and
// v3): every walk must finish without error and deliver what a lone walk does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "tests/support/responders/responders.h"

namespace snmp_client_it {
using namespace ::test;
namespace {

namespace snmp = inventory_agent::collectors::snmp;
using Names = std::vector<std::string>;

const std::string kIf = "1.3.6.1.2.1.2.2.1";

// Column 4 is missing and column 5 has 7 rows instead of 60, so the columns walked side by side
// end at different points. Loops run upwards in column and row, which gives the OID order snmpsim
// needs.
std::string tableRecords() {
  std::string out = "1.3.6.1.2.1.1.5.0|4|sim\n";
  for (int col : {1, 2, 3, 5, 8}) {
    for (int i = 1; i <= (col == 5 ? 7 : 60); ++i) out += fmt::format("{}.{}.{}|2|{}\n", kIf, col, i, i);
  }
  return out;
}

// What one client sees: the multi-column walk's names, then one bulk walk's.
base::Result<Names> walkOnce(const snmp::ClientConfig& cfg, const Names& roots) {
  // Each call has a client of its own, so concurrent callers share nothing but the configuration
  // they read. Names are appended as the callbacks deliver them, so comparing two results checks
  // order as well as content.
  auto client = snmp::NewClient(cfg);
  if (!client.ok()) return client.error();
  const base::Context ctx = base::Context::Background();
  if (base::Error err = (*client)->Connect(ctx); !err.ok()) return err;
  Names names;
  std::vector<snmp::Column> cols;
  for (const auto& root : roots) {
    cols.push_back({root,
                    [&](const snmp::Varbind& vb) {
                      names.push_back(vb.Name);
                      return base::Error();
                    },
                    root.ends_with(".0")});
  }
  if (base::Error err = (*client)->BulkWalkColumns(ctx, cols); !err.ok()) return err;
  // The last root is walked a second time by the single-column method, so its names appear twice
  // in the result when both walks work.
  base::Error err = (*client)->BulkWalk(ctx, roots.back(), [&](const snmp::Varbind& vb) {
    names.push_back(vb.Name);
    return base::Error();
  });
  (*client)->Close();
  if (!err.ok()) return err;
  return names;
}

snmp::ClientConfig config(uint16_t port) {
  snmp::ClientConfig cfg;
  cfg.Target = "127.0.0.1";
  cfg.Port = port;
  cfg.Community = "table";
  // A request may wait behind those of many other clients at the same responder, so slow answers
  // must not count as lost.
  cfg.Timeout = std::chrono::seconds(5);
  cfg.Retries = 3;
  cfg.MaxOidsPerGetBatch = 40;
  cfg.MaxRepetitions = 25;
  cfg.MaxRepeatingOidsPerPdu = 3;  // several batches per walk
  cfg.MaxRequests = 1000;
  cfg.MaxOidsPerWalk = 50000;
  return cfg;
}

TEST(ConcurrentWalks, TwoHundredFiftySixClientsFinishWithoutError) {
  if (FindProgram("snmpsimd").empty() || FindProgram("snmpd").empty()) {
    GTEST_SKIP() << "snmpsimd and snmpd are both needed";
  }
  TempDir simDir("snmp_client_conc_sim"), snmpdDir("snmp_client_conc_snmpd");
  Responder sim = StartSnmpsim(simDir.path(), {{"table", tableRecords()}});
  ASSERT_NE(sim.port, 0) << "snmpsimd did not come up; see " << sim.log;
  Responder snmpd =
      StartSnmpd(snmpdDir.path(), "table", {{"conc", "conc SHA-256 conc-auth-pass AES conc-priv-pass"}});
  ASSERT_NE(snmpd.port, 0) << "snmpd did not come up; see " << snmpd.log;

  const Names simRoots = {"1.3.6.1.2.1.1.5.0", kIf + ".1", kIf + ".2", kIf + ".4", kIf + ".5", kIf + ".8"};
  const Names snmpdRoots = {"1.3.6.1.2.1.1.5.0",   kIf + ".1",           kIf + ".2", kIf + ".3",
                            "1.3.6.1.2.1.1.9.1.2", "1.3.6.1.2.1.1.9.1.3"};
  snmp::ClientConfig v3 = config(snmpd.port);
  v3.Version = "3";
  // User, protocols and passphrases must agree with the createUser entry given to StartSnmpd
  // above.
  v3.V3 = snmp::SnmpV3Config{"authPriv", "conc", "", "SHA256", "conc-auth-pass", "AES128", "conc-priv-pass"};
  struct Kind {
    snmp::ClientConfig cfg;
    Names roots;
    Names expected;
  } kinds[] = {{config(sim.port), simRoots, {}}, {config(snmpd.port), snmpdRoots, {}}, {v3, snmpdRoots, {}}};
  for (Kind& k : kinds) {
    auto alone = walkOnce(k.cfg, k.roots);
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    // Without this, a walk that delivers nothing would become the expected result and every empty
    // walk would pass.
    ASSERT_GT(alone->size(), 10u);
    k.expected = *alone;
  }

  constexpr int kThreads = 256;
  // Sized before the threads start and written by each at its own index only, so no lock is needed
  // as long as nothing resizes it.
  std::vector<std::string> failures(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half against snmpsim, the rest split between snmpd v2c and v3.
      const Kind& k = kinds[i % 2 == 0 ? 0 : (i % 4 == 1 ? 1 : 2)];
      auto got = walkOnce(k.cfg, k.roots);
      if (!got.ok()) {
        failures[i] = got.error().message();
      } else if (*got != k.expected) {
        // Equal figures in this message mean that the names or their order differ, not their
        // number.
        failures[i] = fmt::format("{} names instead of {}", got->size(), k.expected.size());
      }
      ++done;
    });
  }
  // Joining comes before the checks, because the threads write failures and refer to kinds, both
  // locals of this test.
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

}  // namespace
}  // namespace snmp_client_it
