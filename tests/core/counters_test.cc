/*
 * Checks counter records, the databases that group them and the vectors that group databases. A
 * record points at a live variable or calls a function, so tests change the variable and read the
 * new value through the record without rebuilding it. Databases and vectors then write these
 * values as JSON or text, clear them and describe them. Misuse such as odd labels or duplicate
 * names must end the process.
 */
#include "core/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>

namespace core {
namespace {

// One live variable of every kind, each with a record referring to it.
struct Vars {
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  std::atomic<uint64_t> atomic{0};
  // Has three states that matter here: nothing stored, empty text, which counts as zero, and a
  // value.
  AtomicValue holder;
  // Reached through a callable that returns it, so a record can read it but not reset it.
  uint64_t fnResult = 0;
};

// Each row starts at zero, is set, read in its three forms, cleared, then set again and protected
// by NoClear.
TEST(CounterRec, EveryValueKind) {
  Vars v;
  struct Case {
    const char* what;
    CCounterRec rec;
    std::function<void()> set;  // makes the value non-zero
    bool numeric;
    std::string text;  // after set
    Json value;        // after set
    // Whether ClearValue brings the record back to zero. It does not for a number in a holder, for
    // a function or for a record without a counter.
    bool clears;
  } cases[] = {
      {"u64", {.Counter = &v.u64}, [&] { v.u64 = 12; }, true, "12", Json(12u), true},
      {"u32", {.Counter = &v.u32}, [&] { v.u32 = 7; }, true, "7", Json(7u), true},
      {"float", {.Counter = &v.f32}, [&] { v.f32 = 0.1f; }, true, "0.1", Json(0.1), true},
      {"double", {.Counter = &v.f64}, [&] { v.f64 = 1234567; }, true, "1.23457e+06", Json(1234567.0), true},
      {"text", {.Counter = &v.text}, [&] { v.text = "up"; }, false, "up", Json("up"), true},
      {"atomic", {.Counter = &v.atomic}, [&] { v.atomic = 5; }, true, "5", Json(5u), true},
      {"holder text",
       {.Counter = &v.holder},
       [&] { v.holder.Store("eth0"); },
       false,
       "eth0",
       Json("eth0"),
       true},
      {"holder number", {.Counter = &v.holder}, [&] { v.holder.Store(42); }, false, "42", Json(42), false},
      {"function",
       {.Counter = [&] { return v.fnResult; }},
       [&] { v.fnResult = 9; },
       true,
       "9",
       Json(9u),
       false},
      {"none", {}, [] {}, false, "N/A", Json(), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The holder is shared by two rows, and the text row leaves "eth0" behind. Empty text makes it
    // zero again; a holder never stored to would not count as zero.
    v.holder.Store("");
    // A record without a counter is not zero even before set.
    if (std::string(c.what) != "none") {
      EXPECT_TRUE(c.rec.IsZero());
    }
    EXPECT_EQ(c.rec.IsNumeric(), c.numeric);
    c.set();
    EXPECT_FALSE(c.rec.IsZero());
    EXPECT_TRUE(c.rec.IsValid());
    EXPECT_EQ(c.rec.GetValAsString(), c.text);
    // The float row wants exactly 0.1. Plain widening of 0.1f to double would give about
    // 0.1000000015 and fail.
    EXPECT_EQ(c.rec.Value(), c.value);
    EXPECT_EQ(c.rec.MarshalValue(), (Json{{"cnt", c.value}}));
    c.rec.ClearValue();
    EXPECT_EQ(c.rec.IsZero(), c.clears);
    c.set();
    // With NoClear set, the same call that cleared the value above must now leave it alone.
    c.rec.NoClear = true;
    c.rec.ClearValue();
    EXPECT_FALSE(c.rec.IsZero());
  }
}

// Nothing stored reads as null, which is not zero, unlike the empty text used in the test before.
TEST(CounterRec, HolderWithNothingIsNullAndNotZero) {
  AtomicValue h;
  CCounterRec r{.Counter = &h};
  EXPECT_FALSE(r.IsZero());
  EXPECT_EQ(r.Value(), Json());
}

// Six significant digits, as printf's %g gives: 123456 fits, 1234567 is rounded to 1.23457e+06.
// Small numbers change to an exponent below 0.0001, and trailing zeros are dropped.
TEST(CounterRec, GeneralFloatFormat) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {1.5, "1.5"},
               {123456, "123456"},
               {1234567, "1.23457e+06"},
               {0.0001, "0.0001"},
               {0.00001234, "1.234e-05"},
               {-2.5e10, "-2.5e+10"},
               {3.14159265, "3.14159"}};
  for (const auto& c : cases) {
    // The row is const, so the record points at a local copy.
    double d = c.v;
    EXPECT_EQ((CCounterRec{.Counter = &d}).GetValAsString(), c.text) << c.v;
  }
}

TEST(CounterRec, DumpLineAndMeta) {
  uint64_t n = 1234;
  CCounterRec r{.Counter = &n, .Name = "sentToMain", .Help = "items sent", .Unit = "ops", .Info = ScWarning};
  std::ostringstream os;
  r.Dump(false, os);
  // The value is right-aligned: 1234 follows seven spaces and the 0 below follows ten, so both end
  // in the same column.
  EXPECT_EQ(os.str(), "sentToMain                     :       1234 \n");
  EXPECT_EQ(
      r.MarshalMetaAndVal().dump(),
      R"({"name":"sentToMain","help":"items sent","unit":"ops","no_clear":false,"zero":false,"info":19,"skip_obs":false})");
  // The record sees the change through its pointer. A zero is printed only when the dump is
  // forced.
  n = 0;
  std::ostringstream none, forced;
  r.Dump(false, none);
  r.Dump(true, forced);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(forced.str(), "sentToMain                     :          0 \n");
}

// Labels come as a flat list of key, value, key, value. They become part of Name, while BaseName
// stays bare, and a database without labels reports an empty object, not null.
TEST(CounterNames, LabelsAreWrittenIntoTheName) {
  auto db = NewCCounterDb("db", {"a", "1", "b", "2"});
  EXPECT_EQ(db->Name(), R"(db {"a": "1", "b": "2"})");
  EXPECT_EQ(db->BaseName(), "db");
  EXPECT_EQ(db->Labels().size(), 2u);
  EXPECT_EQ(NewCCounterDb("plain")->Name(), "plain");
  EXPECT_EQ(NewCCounterDbVec("v", {"k", "x"})->Name(), R"(v {"k": "x"})");
  EXPECT_EQ(NewCCounterDb("db", {"a", "1"})->MarshalMetaJson()["Labels"], (Json{{"a", "1"}}));
  EXPECT_EQ(NewCCounterDb("db")->MarshalMetaJson()["Labels"].dump(), "{}");
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// writes to stderr, so this process lives on.
TEST(CounterDeathTest, ProgrammingErrorsEndTheProcess) {
  uint64_t a = 0;
  EXPECT_DEATH(NewCCounterDb("db", {"a"}), "counter labels must be in pairs");
  EXPECT_DEATH(NewCCounterDbVec("v", {"a", "b", "c"}), "counter labels must be in pairs");
  EXPECT_DEATH(NewCCounterDb("db", {{.Counter = &a, .Name = "x"}, {.Counter = &a, .Name = "x"}}),
               "same counter 'x' is added twice to db 'db'");
  // A duplicate is also caught when it arrives in a later Add, not just within one list.
  EXPECT_DEATH(
      {
        auto db = NewCCounterDb("db", {{.Counter = &a, .Name = "x"}});
        db->Add({{.Counter = &a, .Name = "x"}});
      },
      "same counter 'x' is added twice to db 'db'");
  // Two separate objects clash here: databases in a vector are told apart by name.
  EXPECT_DEATH(
      {
        auto v = NewCCounterDbVec("vec");
        v->Add(NewCCounterDb("db"));
        v->Add(NewCCounterDb("db"));
      },
      " same key is added twice db to vec");
}

// A small vector: "b" with a zero counter only, "a" with counters that sort
// in byte order, and one that is always shown.
class CounterVecTest : public ::testing::Test {
 protected:
  // The records point at the fixture's own fields, and gtest builds a new fixture for each test,
  // so clearing in one test does not reach another. b is added before a so that insertion order
  // and byte order differ.
  void SetUp() override {
    a = NewCCounterDb("a", {
                               {.Counter = &z, .Name = "zeta", .Help = "z"},
                               {.Counter = &big, .Name = "Big", .Help = "capital sorts first"},
                               {.Counter = &kept, .Name = "kept", .NoClear = true},
                               {.Counter = &shown, .Name = "shown", .DumpZero = true},
                           });
    b = NewCCounterDb("b", {{.Counter = &bz, .Name = "bz"}});
    vec = NewCCounterDbVec("vec");
    vec->Add(b).Add(a);
  }
  uint64_t z = 3, big = 4, kept = 5, shown = 0, bz = 0;
  std::shared_ptr<CCounterDb> a, b;
  std::shared_ptr<CCounterDbVec> vec;
};

// Capitals sort before small letters in bytes, hence "Big" first. A database with nothing to show
// is dropped whole, which is why b appears only when zeros are asked for. Unknown names in a mask
// are ignored.
TEST_F(CounterVecTest, ValuesLeaveOutZerosAndSortKeys) {
  EXPECT_EQ(vec->MarshalValues(false).dump(), R"({"a":{"Big":4,"kept":5,"shown":0,"zeta":3}})");
  EXPECT_EQ(vec->MarshalValues(true).dump(), R"({"a":{"Big":4,"kept":5,"shown":0,"zeta":3},"b":{"bz":0}})");
  EXPECT_EQ(vec->MarshalValuesMask(true, {"b"}).dump(), R"({"b":{"bz":0}})");
  EXPECT_EQ(vec->MarshalValuesMask(false, {"b", "nope"}).dump(), "{}");
  EXPECT_EQ(vec->String(), vec->MarshalValues(false).dump());
  EXPECT_EQ(b->String(), "{}");
}

TEST_F(CounterVecTest, MetaListsDatabasesInByteOrderAndRecordsInInsertionOrder) {
  Json meta = vec->MarshalMetaJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      meta["b"].dump(),
      R"({"name":"b","meta":[{"name":"bz","help":"","unit":"","no_clear":false,"zero":false,"info":0,"skip_obs":false}],"BaseName":"b","Labels":{}})");
  EXPECT_EQ(a->Names(), (std::vector<std::string>{"zeta", "Big", "kept", "shown"}));
  EXPECT_EQ(vec->MarshalMeta(), meta.dump());
}

// zeta and Big fall to zero and vanish from the output; shown stays because DumpZero keeps it
// there at 0.
TEST_F(CounterVecTest, ClearKeepsNoClearCounters) {
  vec->ClearValues();
  EXPECT_EQ(vec->MarshalValues(false).dump(), R"({"a":{"kept":5,"shown":0}})");
}

// A clone has its own list but shares the database objects, so removing from it leaves the
// original list intact, while values are common to both.
TEST_F(CounterVecTest, RemoveAndClone) {
  auto clone = vec->Clone();
  vec->Remove("never added");
  EXPECT_EQ(vec->Vec().size(), 2u);
  clone->Remove("b");
  EXPECT_EQ(clone->Vec().size(), 1u);
  EXPECT_EQ(vec->Vec().size(), 2u);  // the original keeps its list
  EXPECT_EQ(clone->Vec()[0], a);     // same database object
  // Would end the process if the clone still held a "b".
  clone->Add(NewCCounterDb("b"));    // the name is free again in the clone only
  EXPECT_EQ(clone->Name(), "vec");
  // 7 sets the bits 1, 2 and 4, the target a vector has when none was chosen.
  EXPECT_EQ(clone->GetExportTarget(), 7);

  auto c = NewCCounterDbVec("c");
  c->Add(NewCCounterDb("x")).Add(NewCCounterDb("y")).Add(NewCCounterDb("w"));
  c->Remove("y");
  ASSERT_EQ(c->Vec().size(), 2u);
  EXPECT_EQ(c->Vec()[0]->Name(), "x");
  EXPECT_EQ(c->Vec()[1]->Name(), "w");

  // AddVec keeps the source's order and shares its objects, so b stays first.
  auto all = NewCCounterDbVec("all");
  all->AddVec(*vec);
  EXPECT_EQ(all->Vec().size(), 2u);
  EXPECT_EQ(all->Vec()[0], b);
}

// Text follows insertion order and, unlike the JSON, prints the heading of b although its one
// counter is zero and gets no line.
TEST_F(CounterVecTest, DumpText) {
  std::ostringstream os;
  vec->Dump(false, os);
  EXPECT_EQ(os.str(),
            " counters vec dbvec\n"
            " counters db: b\n"
            " ===\n"
            " counters db: a\n"
            "zeta                           :          3 \n"
            "Big                            :          4 \n"
            "kept                           :          5 \n"
            "shown                          :          0 \n"
            " ===\n"
            " ===\n");
}

// Clear wins over meta, and meta over mask and zero: with meta set, the mask has no effect and all
// databases are described. A clear request gives no value back. It comes after the reading
// requests because it zeroes the counters they compare.
TEST_F(CounterVecTest, GeneralCountersPicksTheFirstMatchingRequest) {
  auto parse = [](const char* text) { return nlohmann::json::parse(text).get<ApiCntParams>(); };
  EXPECT_EQ(vec->GeneralCounters(parse("null")), vec->MarshalValues(false));
  EXPECT_EQ(vec->GeneralCounters(parse(R"({"zero":true})")), vec->MarshalValues(true));
  EXPECT_EQ(vec->GeneralCounters(parse(R"({"zero":true,"mask":["b"]})")),
            vec->MarshalValuesMask(true, {"b"}));
  EXPECT_EQ(vec->GeneralCounters(parse(R"({"meta":true,"mask":["b"]})")), vec->MarshalMetaJson());
  EXPECT_EQ(vec->GeneralCounters(parse(R"({"clear":true,"meta":true})")), std::nullopt);
  EXPECT_EQ(z, 0u);
  EXPECT_EQ(kept, 5u);
  EXPECT_THROW(parse(R"({"zero":"yes"})"), nlohmann::json::exception);
  EXPECT_THROW(parse(R"([1])"), nlohmann::json::exception);
}

TEST(CounterDb, ExportMaskAndPreUpdate) {
  struct Op : CCounterOp {
    int calls = 0;
    void PreUpdate() override { calls++; }
  } op;
  // The fresh database answers false for export; once the op and a record are in, it answers true.
  uint64_t n = 1;
  auto db = NewCCounterDb("db");
  EXPECT_FALSE(db->IsExporterEnabled(1));
  db->SetIOpt(&op).Add({{.Counter = &n, .Name = "n"}});
  EXPECT_TRUE(db->IsExporterEnabled(4));
  // The target is a bit mask: 2 does not contain bit 1.
  db->SetExportTarget(2);
  EXPECT_FALSE(db->IsExporterEnabled(1));
  (void)db->MarshalValues(false);
  db->ClearValues();
  std::ostringstream os;
  db->Dump(false, os);
  // One call each from MarshalValues, ClearValues and Dump; the hook lets a counter be brought up
  // to date before it is used.
  EXPECT_EQ(op.calls, 3);
  // Compares addresses, so the same vector must come back rather than a copy.
  EXPECT_EQ(&db->GetObsCounters(), &db->Vec());
}

}  // namespace
}  // namespace core
