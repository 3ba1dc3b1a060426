// snmpq against real responders, compared with net-snmp's snmpbulkwalk: for
// every data set and root, what `snmpq walk` and `snmpq columns` deliver must
// equal what snmpbulkwalk -On -Cr25 shows (up to its first exception or
// non-increasing name, where both walks stop).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/responders/responders.h"
#include "walk_output.h"

namespace snmp_client_it {
using namespace ::test;
namespace {

namespace fs = std::filesystem;

// Both prefixes are namespace-scope strings that kSnmpdWalkRoots is later built from. Within one
// source file such objects are initialised in the order they are defined, so these have to stay
// above it.
const std::string kIf = "1.3.6.1.2.1.2.2.1";      // ifEntry
const std::string kIfX = "1.3.6.1.2.1.31.1.1.1";  // ifXEntry

// One simulated agent, selected by its community, and the checks to run on it. compareWalks loops
// over walkRoots alone, so a failing root has to be listed there as well for its walk to be run.
// failingRoots also applies to a column group that consists of just that root.
struct DataSet {
  std::string community;
  std::string records;
  std::vector<std::string> walkRoots;                  // compared with `snmpq walk`
  std::vector<std::vector<std::string>> columnGroups;  // one `snmpq columns` each; s: marks scalars
  std::vector<std::string> failingRoots;               // walks that must end with an error
  int referenceReps = 25;                              // snmpbulkwalk -Cr for the columns reference
};

// Both bounds are included, and `value` has to return the type and the value joined by a bar,
// because only the name and the first bar are added here. For example, rows("1.3", 1, 2, f) with f
// returning "2|6" gives "1.3.1|2|6" and "1.3.2|2|6", each ending in a newline. A `from` above `to`
// gives an empty string.
std::string rows(const std::string& column, int from, int to, const std::function<std::string(int)>& value) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}.{}|{}\n", column, i, value(i));
  return out;
}

// Communities must be unique across the sets, since the test uses them as map keys and a second
// set of the same name would replace the records of the first.
std::vector<DataSet> dataSets() {
  std::vector<DataSet> sets;
  {
    // The long case: with 25 repetitions a reference walk of one 10000-row column takes about 400
    // answers, so an error in carrying the cursor from one answer to the next shows up as missing
    // or repeated rows.
    DataSet d{"bigtable", "", {}, {}, {}};
    d.records += rows(kIf + ".1", 1, 10000, [](int i) { return fmt::format("2|{}", i); });
    d.records += rows(kIf + ".2", 1, 10000, [](int i) { return fmt::format("4|port {}", i); });
    d.records += rows(kIf + ".3", 1, 10000, [](int) { return std::string("2|6"); });
    d.records += rows(kIf + ".10", 1, 10000, [](int i) { return fmt::format("65|{}", i * 1000); });
    // The shift puts even row 1 at 8589934592, beyond 32 bits, so a value cut to 32 bits would
    // come out as 0 and fail the comparison. The cast has to come before the shift, because an int
    // cannot be shifted by 33.
    d.records += rows(kIfX + ".6", 1, 10000, [](int i) { return fmt::format("70|{}", uint64_t(i) << 33); });
    d.walkRoots = {kIf + ".1", kIf + ".2", kIf + ".10", kIfX + ".6"};
    d.columnGroups = {{kIf + ".1", kIf + ".2", kIf + ".3", kIf + ".10", kIfX + ".6"}};
    sets.push_back(d);
  }
  {
    DataSet d{"toobig", "", {}, {}, {}};
    d.records += rows(kIf + ".2", 1, 30, [](int i) { return fmt::format("4:testvar|eth{}", i); });
    d.records += rows(kIf + ".3", 1, 30, [](int) { return std::string("2:testvar|6"); });
    d.walkRoots = {kIf + ".2"};  // 25 repetitions are too big: both walkers fail
    d.failingRoots = {kIf + ".2"};
    d.columnGroups = {{kIf + ".2", kIf + ".3"}};  // halves max-repetitions until the answers fit
    // A reference walk asks for one column, so 10 repetitions give 10 varbinds and stay within the
    // limit of 20. With the default 25 the reference would end in an error and come back empty,
    // while snmpq delivers all 30 rows.
    d.referenceReps = 10;
    sets.push_back(d);
  }
  {
    DataSet d{"noincrease", "", {}, {}, {}};
    // The file's order is the agent's successor order: after row 25 it goes back to 20.5.
    d.records += rows(kIf + ".2", 1, 25, [](int i) { return fmt::format("4|eth{}", i); });
    // After 2.25 the agent offers 2.20.5, which is smaller because 20 is below 25. A walk
    // therefore delivers rows 1 to 25 and stops, and rows 26 to 30 below are never part of the
    // expected result.
    d.records += kIf + ".2.20.5|4|back\n";
    d.records += rows(kIf + ".2", 26, 30, [](int i) { return fmt::format("4|eth{}", i); });
    d.records += rows(kIf + ".3", 1, 3, [](int) { return std::string("2|6"); });
    d.walkRoots = {kIf + ".2", kIf + ".3"};
    d.failingRoots = {kIf + ".2"};
    // The columns stay in separate groups because the test expects a failure only from a group
    // with a single root. Joined together, the group would be expected to exit with 0.
    d.columnGroups = {{kIf + ".2"}, {kIf + ".3"}};
    sets.push_back(d);
  }
  {
    DataSet d{"exceptions", "", {}, {}, {}};
    d.records += rows(kIf + ".2", 1, 4, [](int i) { return fmt::format("4|eth{}", i); });
    // The exception sits in the middle of the column, so rows 6 to 10 exist but must not be
    // delivered: the expected result for this column is rows 1 to 4. An exception is a normal end
    // here, which is why this set has no failing roots and exit code 0 is expected.
    d.records += kIf + ".2.5|128|\n";
    d.records += rows(kIf + ".2", 6, 10, [](int i) { return fmt::format("4|eth{}", i); });
    d.records += rows(kIf + ".3", 1, 10, [](int) { return std::string("2|6"); });
    d.records += rows(kIf + ".4", 1, 2, [](int) { return std::string("2|1500"); });
    d.records += kIf + ".4.3|129|\n";
    d.records += rows(kIf + ".4", 4, 6, [](int) { return std::string("2|1500"); });
    d.walkRoots = {kIf + ".2", kIf + ".3", kIf + ".4"};
    d.columnGroups = {{kIf + ".2", kIf + ".3", kIf + ".4"}};
    sets.push_back(d);
  }
  {
    // The columns end at different rows (30, 25, 1 and 5), and three of the requested ones have no
    // rows at all. This checks that a column which ends early neither stops the others nor lets
    // rows of the next column in under its name.
    DataSet d{"emptycol", "1.3.6.1.2.1.1.5.0|4|sw-empty\n", {}, {}, {}};
    d.records += rows(kIf + ".3", 1, 30, [](int) { return std::string("2|6"); });
    d.records += rows(kIf + ".4", 1, 25, [](int) { return std::string("2|1500"); });
    d.records += rows(kIf + ".5", 1, 1, [](int) { return std::string("66|1000000000"); });
    d.records += rows(kIf + ".8", 1, 5, [](int) { return std::string("2|1"); });
    d.walkRoots = {kIf + ".2", kIf + ".3", kIf + ".4", kIf + ".5", kIf + ".6", kIf + ".8", kIf + ".9"};
    d.columnGroups = {{"s:1.3.6.1.2.1.1.5.0", kIf + ".2", kIf + ".3", kIf + ".4", kIf + ".5", kIf + ".6",
                       kIf + ".8", kIf + ".9"}};
    sets.push_back(d);
  }
  return sets;
}

// The result is empty when IA_BINARY_DIR is not set. The access check in SetUp then fails on the
// empty path, and the tests are skipped instead of failing.
std::string snmpqPath() {
  const char* dir = std::getenv("IA_BINARY_DIR");
  return dir ? std::string(dir) + "/tools/snmpq/snmpq" : std::string();
}

// The options that select one responder and its security, for both tools.
struct Target {
  uint16_t port = 0;
  std::vector<std::string> snmpqAuth;
  std::vector<std::string> bulkwalkAuth;
};

// Runs both tools against the same responder with matching credentials and compares their parsed
// output. Expected values come from snmpbulkwalk and not from the data set, so the same helpers
// work for snmpd, whose contents depend on the host.
class SnmpqVsBulkwalk : public ::testing::Test {
 protected:
  void SetUp() override {
    bulkwalk_ = FindProgram("snmpbulkwalk");
    if (bulkwalk_.empty()) GTEST_SKIP() << "net-snmp's snmpbulkwalk is not installed";
    if (access(snmpqPath().c_str(), X_OK) != 0) GTEST_SKIP() << "snmpq is not built at " << snmpqPath();
  }

  std::vector<Entry> bulkwalk(const Target& t, const std::string& root, int reps = 25) {
    RunResult r = bulkwalkRun(t, root, reps);
    // After an error with nothing printed, snmpbulkwalk GETs the root and prints that
    // answer; it is not walk data (snmpsim even answers it with the next row).
    if (r.err.find("Error in packet") != std::string::npos) return {};
    return ParseBulkwalk(r.out);
  }

  RunResult bulkwalkRun(const Target& t, const std::string& root, int reps) {
    // -On prints names as numbers and -Oe prints enumerated integers as numbers, which is the form
    // ParseBulkwalk reads. The MIB directory that does not exist keeps locally installed MIBs from
    // changing how values are shown.
    std::vector<std::string> argv{bulkwalk_, "-On", "-Oe", "-M", "/nonexistent", fmt::format("-Cr{}", reps)};
    argv.insert(argv.end(), t.bulkwalkAuth.begin(), t.bulkwalkAuth.end());
    argv.push_back(fmt::format("127.0.0.1:{}", t.port));
    argv.push_back(root);
    return RunProgram(argv);
  }

  // The roots are passed on unchanged, including an "s:" mark, which is snmpq's own notation. The
  // repetition count equals the default of bulkwalk(), so both tools page through a table in the
  // same steps.
  RunResult snmpq(const Target& t, const std::string& command, const std::vector<std::string>& roots) {
    std::vector<std::string> argv{snmpqPath(), command, "-Cr25", "-t", "2", "-r", "3"};
    argv.insert(argv.end(), t.snmpqAuth.begin(), t.snmpqAuth.end());
    argv.push_back(fmt::format("127.0.0.1:{}", t.port));
    argv.insert(argv.end(), roots.begin(), roots.end());
    return RunProgram(argv);
  }

  // A root in `failing` changes only the expected exit code. Rows delivered before the error are
  // still compared: in the noincrease set, column 2 must give 25 rows and exit code 1.
  void compareWalks(const Target& t, const std::vector<std::string>& roots,
                    const std::vector<std::string>& failing = {}) {
    for (const std::string& root : roots) {
      SCOPED_TRACE("walk " + root);
      RunResult got = snmpq(t, "walk", {root});
      const bool fails = std::find(failing.begin(), failing.end(), root) != failing.end();
      EXPECT_EQ(got.exitCode, fails ? 1 : 0) << got.err;
      std::vector<Entry> want = WalkPrefix(bulkwalk(t, root), root);
      std::vector<Entry> have = ParseSnmpq(got.out);
      EXPECT_EQ(have, want) << "snmpq: " << Describe(have) << "\nsnmpbulkwalk: " << Describe(want);
    }
  }

  // One snmpq run fetches all roots together, while the reference is walked root by root. The
  // combined output is split with Under, so the order in which snmpq interleaves columns does not
  // matter, but the order within each column does.
  void compareColumns(const Target& t, const std::vector<std::string>& roots, int referenceReps,
                      bool expectFailure = false) {
    SCOPED_TRACE("columns " + fmt::format("{}", fmt::join(roots, " ")));
    RunResult got = snmpq(t, "columns", roots);
    EXPECT_EQ(got.exitCode, expectFailure ? 1 : 0) << got.err;
    std::vector<Entry> all = ParseSnmpq(got.out);
    size_t matched = 0;
    // Taken by copy because the "s:" mark is cut off below; snmpbulkwalk and the OID helpers need
    // the bare name.
    for (std::string root : roots) {
      const bool scalar = root.starts_with("s:");
      if (scalar) root = root.substr(2);
      std::vector<Entry> reference = bulkwalk(t, root, referenceReps);
      // A scalar is named by its full instance and has nothing below it, so WalkPrefix would drop
      // the answer. The reference is used whole instead.
      std::vector<Entry> want = scalar ? reference : WalkPrefix(reference, root);
      std::vector<Entry> have = Under(all, root);
      matched += have.size();
      EXPECT_EQ(have, want) << root << "\nsnmpq: " << Describe(have) << "\nsnmpbulkwalk: " << Describe(want);
    }
    // Each delivered varbind must belong to exactly one root. The roots therefore must not overlap
    // or repeat, as a varbind under two of them would be counted twice and the totals would
    // differ.
    EXPECT_EQ(matched, all.size()) << "snmpq delivered varbinds outside the requested columns";
  }

  std::string bulkwalk_;
};

TEST_F(SnmpqVsBulkwalk, SnmpsimDataSets) {
  TempDir dir("snmp_client_sim");
  std::map<std::string, std::string> files;
  auto sets = dataSets();
  for (const auto& d : sets) files[d.community] = d.records;
  // Answers tooBig to more than 20 repeated varbinds, as a device with a small message size does.
  Responder sim = StartSnmpsim(dir.path(), files, TooBigVariationModule(20));
  // Tested before the port, so that a machine without the program skips the test and only a
  // program that is present but fails to start is reported as a failure.
  if (FindProgram("snmpsimd").empty()) GTEST_SKIP() << "snmpsimd is not installed";
  ASSERT_NE(sim.port, 0) << "snmpsimd did not come up; see " << sim.log;
  for (const auto& d : sets) {
    SCOPED_TRACE("data set " + d.community);
    Target t{sim.port, {"-c", d.community}, {"-v2c", "-c", d.community}};
    compareWalks(t, d.walkRoots, d.failingRoots);
    for (const auto& group : d.columnGroups) {
      // The toobig set shows why the group size matters: its column 2 fails as a walk at 25
      // repetitions, yet the group of columns 2 and 3 must succeed, since two columns fit the
      // limit of 20 varbinds once the repetitions drop to 10 or fewer.
      const bool fails = group.size() == 1 && std::find(d.failingRoots.begin(), d.failingRoots.end(),
                                                        group[0]) != d.failingRoots.end();
      compareColumns(t, group, d.referenceReps, fails);
    }
  }
}

const std::vector<std::string> kSnmpdWalkRoots = {
    kIf + ".1",
    kIf + ".2",
    kIf + ".3",
    kIf + ".4",
    kIf + ".6",
    "1.3.6.1.2.1.1.9.1.2",
    "1.3.6.1.2.1.1.9.1.3",
    "1.3.6.1.2.1.4.20.1.1",
    "1.3.6.1.2.1.4.20.1.2",
};

TEST_F(SnmpqVsBulkwalk, SnmpdV2cAndV3) {
  TempDir dir("snmp_client_snmpd");
  const std::string auth = "walk-auth-secret-1", priv = "walk-priv-secret-2";
  Responder snmpd = StartSnmpd(dir.path(), "walkers",
                               {{"w256", fmt::format("w256 SHA-256 {} AES {}", auth, priv)},
                                {"w512", fmt::format("w512 SHA-512 {} AES-256 {}", auth, priv)}});
  if (FindProgram("snmpd").empty()) GTEST_SKIP() << "snmpd is not installed";
  ASSERT_NE(snmpd.port, 0) << "snmpd did not come up; see " << snmpd.log;
  std::vector<std::string> columns = kSnmpdWalkRoots;
  // Puts the scalar fourth, between two table columns, so it is tested in the middle of a request.
  // It goes into a copy, because compareWalks does not understand the "s:" mark.
  columns.insert(columns.begin() + 3, "s:1.3.6.1.2.1.1.5.0");

  // The two SNMPv3 users also cover both spellings that snmpq takes, SHA256 and AES128 as well as
  // SHA-512 and AES-256. Keep the w256 entry second, since the code after the loop picks it by
  // index.
  const std::vector<Target> targets = {
      {snmpd.port, {"-c", "walkers"}, {"-v2c", "-c", "walkers"}},
      {snmpd.port,
       {"-v", "3", "-l", "authPriv", "-u", "w256", "-a", "SHA256", "-A", auth, "-x", "AES128", "-X", priv},
       {"-v3", "-l", "authPriv", "-u", "w256", "-a", "SHA-256", "-A", auth, "-x", "AES", "-X", priv}},
      {snmpd.port,
       {"-v", "3", "-l", "authPriv", "-u", "w512", "-a", "SHA-512", "-A", auth, "-x", "AES-256", "-X", priv},
       {"-v3", "-l", "authPriv", "-u", "w512", "-a", "SHA-512", "-A", auth, "-x", "AES-256", "-X", priv}},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(t.bulkwalkAuth, " ")));
    compareWalks(t, kSnmpdWalkRoots);
    compareColumns(t, columns, 25);
  }

  // A wrong pass phrase is a credentials failure, and no pass phrase is ever printed.
  Target wrong = targets[1];
  // Counting from zero, index 9 is the value after -A: -v, 3, -l, authPriv, -u, w256, -a, SHA256,
  // -A, then the pass phrase. Adding an option earlier in that list shifts it.
  wrong.snmpqAuth[9] = "not-the-auth-phrase";
  std::vector<std::string> argv{snmpqPath(), "get", "--meta", "-t", "0.5", "-r", "0"};
  argv.insert(argv.end(), wrong.snmpqAuth.begin(), wrong.snmpqAuth.end());
  argv.insert(argv.end(), {fmt::format("127.0.0.1:{}", snmpd.port), "1.3.6.1.2.1.1.5.0"});
  RunResult bad = RunProgram(argv);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("\"status\":\"ERROR_"), std::string::npos) << bad.err;
  // The community and the SNMPv3 options are given together here, and the run still has to
  // succeed.
  argv = {snmpqPath(), "columns", "--meta", "-c", "walkers"};
  argv.insert(argv.end(), targets[1].snmpqAuth.begin(), targets[1].snmpqAuth.end());
  argv.insert(argv.end(), {fmt::format("127.0.0.1:{}", snmpd.port), "s:1.3.6.1.2.1.1.5.0"});
  RunResult good = RunProgram(argv);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  // Both the failed and the successful run are searched, on both output streams. --meta is on in
  // each, so the statistics are covered too.
  for (const RunResult* r : {&bad, &good}) {
    for (const std::string& secret : {auth, priv, std::string("not-the-auth-phrase")}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos);
      EXPECT_EQ(r->err.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace snmp_client_it
