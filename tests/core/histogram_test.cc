/*
 * Checks how a base-2 logarithmic histogram of int32 values picks a bucket, how buckets are
 * grouped into named ranges, and what those ranges report. A value goes through BucketOf into one
 * of the slots that Vec() shows; InitMinMax or InitWhiteList decides where the ranges end, and the
 * object from GetCountersDb adds the slots up when it is read. The tests therefore choose the
 * ranges first, add values next and read the counters last.
 */
#include "core/histogram.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace core {
namespace {

std::vector<std::string> names(const std::vector<CCounterRec>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Name);
  return out;
}

// Slot 32 holds 0. A positive value lands at 32 plus its bit length, a negative one at 32 minus
// the bit length of its magnitude: 7 has three bits, so 35, and -4 has three, so 29. The minimum
// needs 32 bits and reaches slot 0.
TEST(Histogram, BucketOfValue) {
  struct Case {
    int32_t v;
    int bucket;
  } cases[] = {{0, 32},
               {1, 33},
               {2, 34},
               {3, 34},
               {4, 35},
               {7, 35},
               {8, 36},
               {std::numeric_limits<int32_t>::max(), 63},
               {-1, 31},
               {-2, 30},
               {-3, 30},
               {-4, 29},
               {std::numeric_limits<int32_t>::min(), 0}};
  Int32Log2Histogram h;
  for (const auto& c : cases) {
    EXPECT_EQ(Int32Log2Histogram::BucketOf(c.v), c.bucket) << c.v;
    EXPECT_EQ(h.AddVal(c.v), c.bucket) << c.v;
  }
  EXPECT_EQ(h.Vec()[34], 2u);
}

TEST(Histogram, RangeNames) {
  struct Case {
    const char* what;
    std::function<void(Int32Log2Histogram&)> init;
    std::vector<std::string> ranges, obs;
  } cases[] = {
      {"min max 0..2",
       [](auto& h) { h.InitMinMax(0, 2); },
       {"0", "1", "2:3", "4:2147483647", "-1", "-3:-2", "-2147483648:-4"},
       {"Zero", "Pos1", "Pos2Pos3", "Pos4Pos2147483647", "Neg1", "Neg3Neg2", "Neg2147483648Neg4"}},
      {"white list 0",
       [](auto& h) { h.InitWhiteList({0}); },
       {"0", "1:2147483647"},
       {"Zero", "Pos1Pos2147483647"}},
      {"time skew",
       [](auto& h) {
         // A non-negative entry n closes a range at the last value of slot 32 + n: 3 gives slot
         // 35, which ends at 7, hence 0:7. Values past the last entry share one open range, and
         // -32 gathers the negative ones.
         h.InitWhiteList({-32, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
       },
       {"0:7", "8:15", "16:31", "32:63", "64:127", "128:255", "256:511", "512:1023", "1024:2047", "2048:4095",
        "4096:8191", "8192:2147483647", "-2147483648:-1"},
       {"ZeroPos7", "Pos8Pos15", "Pos16Pos31", "Pos32Pos63", "Pos64Pos127", "Pos128Pos255", "Pos256Pos511",
        "Pos512Pos1023", "Pos1024Pos2047", "Pos2048Pos4095", "Pos4096Pos8191", "Pos8192Pos2147483647",
        "Neg2147483648Neg1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Int32Log2Histogram h;
    c.init(h);
    auto db = h.GetCountersDb("h");
    EXPECT_EQ(db->Name(), "h");
    EXPECT_EQ(names(db->Vec()), c.ranges);
    EXPECT_EQ(names(db->VecObs()), c.obs);
    EXPECT_EQ(names(db->GetObsCounters()), c.obs);
    for (const auto& r : db->Vec()) {
      EXPECT_TRUE(r.DumpZero);
      EXPECT_EQ(r.Info, ScInfo);
    }
  }
}

// Each value is counted in the range that contains it once the histogram is read.
TEST(Histogram, FoldsCountsIntoTheirRange) {
  Int32Log2Histogram h;
  h.InitMinMax(0, 2);
  h.AddVals({0, 1, 2, 3, 4, 1000, std::numeric_limits<int32_t>::max(), -1, -2, -3, -4, -100});
  auto db = h.GetCountersDb("h");
  EXPECT_EQ(db->MarshalValues(false).dump(),
            R"({"-1":1,"-2147483648:-4":2,"-3:-2":2,"0":1,"1":1,"2:3":2,"4:2147483647":3})");
  EXPECT_EQ(db->MarshalValuesObs(false)["Pos4Pos2147483647"], 3);
  // The counters object was made before this reset and must still show the new zero, so it reads
  // the histogram and not an earlier copy.
  h.Reset();
  EXPECT_EQ(db->MarshalValues(false)["2:3"], 0);  // always shown

  Int32Log2Histogram w;
  w.InitWhiteList({0});
  w.AddVals({0, 5, -5});
  auto wdb = w.GetCountersDb("w");
  EXPECT_EQ(wdb->MarshalValues(false).dump(), R"({"0":1,"1:2147483647":1})");  // -5 counted, not reported
  EXPECT_EQ(w.Vec()[29], 1u);

  Int32Log2Histogram s;
  s.InitWhiteList({-32, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  s.AddVals({0, 7, 8, 15, 16, 9000, -1, -70000});
  auto sdb = s.GetCountersDb("s");
  Json v = sdb->MarshalValues(false);
  EXPECT_EQ(v["0:7"], 2);
  EXPECT_EQ(v["8:15"], 2);
  EXPECT_EQ(v["16:31"], 1);
  EXPECT_EQ(v["8192:2147483647"], 1);
  EXPECT_EQ(v["-2147483648:-1"], 2);
}

// EXPECT_DEATH runs its statement in a child process, so h stays unchanged here and one object
// serves for the five calls.
TEST(HistogramDeathTest, BadBoundariesEndTheProcess) {
  Int32Log2Histogram h;
  EXPECT_DEATH(h.InitMinMax(3, 2), "min is greater than max");
  EXPECT_DEATH(h.InitMinMax(0, 31), "max is greater than 30");
  EXPECT_DEATH(h.InitWhiteList({}), "no buckets");
  EXPECT_DEATH(h.InitWhiteList({-33}), "bucket is smaller than -32");
  EXPECT_DEATH(h.InitWhiteList({32}), "bucket is greater than 31");
}

}  // namespace
}  // namespace core
