/*
 * Counts signed integers by bit length and merges the buckets into ranges only on demand. AddVal
 * increments one raw bucket; PreUpdate later moves counts to the anchor bucket of their range, and
 * GetCountersDb publishes records that point straight at those anchors. Both derive the ranges
 * from the same mask, so choose the boundaries before calling GetCountersDb and leave them alone
 * afterwards.
 */
#include "core/histogram.h"

#include <bit>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/die.h"

namespace core {

namespace {

std::string part(int64_t v) {
  if (v < 0) return "Neg" + std::to_string(-v);
  if (v == 0) return "Zero";
  return "Pos" + std::to_string(v);
}

}  // namespace

// 5 has bit length 3 and lands in 35, -5 in 29; the int32_t extremes reach 63 and 0, so the index
// always fits vec_.
int Int32Log2Histogram::BucketOf(int32_t v) {
  if (v == 0) return 32;
  if (v > 0) return 32 + static_cast<int>(std::bit_width(static_cast<uint32_t>(v)));
  // The magnitude as unsigned 32 bits: -2147483648 has bit length 32.
  uint32_t mag = 0u - static_cast<uint32_t>(v);
  return 32 - static_cast<int>(std::bit_width(mag));
}

void Int32Log2Histogram::InitMinMax(uint8_t min, uint8_t max) {
  if (min > max) detail::Die("min is greater than max");
  if (max > 30) detail::Die("max is greater than 30");
  mask_ = 0;
  for (int a = min; a <= max; a++) {
    mask_ |= uint64_t{1} << (32 + a);
    mask_ |= uint64_t{1} << (32 - a);
  }
  // Folded counts cannot be split again, so old ones mean nothing under new boundaries.
  Reset();
}

void Int32Log2Histogram::InitWhiteList(std::initializer_list<int8_t> buckets) {
  if (buckets.size() == 0) detail::Die("no buckets");
  mask_ = 0;
  for (int8_t b : buckets) {
    if (b < -32) detail::Die("bucket is smaller than -32");
    if (b >= 32) detail::Die("bucket is greater than 31");
    mask_ |= uint64_t{1} << (b + 32);
  }
  Reset();
}

void Int32Log2Histogram::Reset() { vec_.fill(0); }

int Int32Log2Histogram::AddVal(int32_t v) {
  int b = BucketOf(v);
  vec_[b]++;
  return b;
}

void Int32Log2Histogram::AddVals(std::initializer_list<int32_t> vs) {
  for (int32_t v : vs) AddVal(v);
}

bool Int32Log2Histogram::anyEnabled(int from, int to) const {
  for (int i = from; i < to; i++) {
    if (enabled(i)) return true;
  }
  return false;
}

// Walking toward zero carries counts along in one pass until an enabled bucket stops them. With
// 35, 36 and 37 enabled, 63 to 39 collapse into 38 and 35 to 33 into 32, while 36 and 37 keep
// their own. Repeating the pass moves nothing further.
void Int32Log2Histogram::PreUpdate() {
  if (anyEnabled(32, kBuckets)) {
    for (int i = 62; i >= 32; i--) {
      if (enabled(i)) continue;
      vec_[i] += vec_[i + 1];
      vec_[i + 1] = 0;
    }
  }
  if (anyEnabled(0, 32)) {
    for (int i = 1; i <= 31; i++) {
      if (enabled(i)) continue;
      vec_[i] += vec_[i - 1];
      vec_[i - 1] = 0;
    }
  }
}

std::shared_ptr<CCounterDb> Int32Log2Histogram::GetCountersDb(const std::string& name) {
  auto db = NewCCounterDb(name);
  db->SetIOpt(this);
  std::vector<CCounterRec> recs, obs;
  auto addRange = [&](int64_t lo, int64_t hi, int anchor) {
    std::string n = lo == hi ? std::to_string(lo) : std::to_string(lo) + ":" + std::to_string(hi);
    std::string o = lo == hi ? part(lo) : part(lo) + part(hi);
    recs.push_back({.Counter = &vec_[anchor], .Name = n, .DumpZero = true, .Info = ScInfo});
    obs.push_back({.Counter = &vec_[anchor], .Name = o, .DumpZero = true, .Info = ScInfo});
  };
  if (anyEnabled(32, kBuckets)) {
    int anchor = 32;
    int64_t low = 0;
    for (int i = 32; i <= 62; i++) {
      if (!enabled(i)) continue;
      // Boundary 35 closes 0:7, as bucket 35 holds 4 to 7; the next range starts at 8 with anchor
      // 36.
      addRange(low, (int64_t{1} << (i - 32)) - 1, anchor);
      anchor = i + 1;
      low = int64_t{1} << (i - 32);
    }
    addRange(low, std::numeric_limits<int32_t>::max(), anchor);
  }
  // With only bucket 0 enabled the loop meets no boundary, so one range anchored at 31 covers all
  // negatives.
  if (anyEnabled(0, 32)) {
    int anchor = 31;
    int64_t high = -1;
    for (int d = 31; d >= 1; d--) {
      if (!enabled(d)) continue;
      int64_t e = -(int64_t{1} << (32 - d));
      addRange(e + 1, high, anchor);
      anchor = d - 1;
      high = e;
    }
    addRange(std::numeric_limits<int32_t>::min(), high, anchor);
  }
  db->Add(std::move(recs));
  db->AddObs(std::move(obs));
  return db;
}

}  // namespace core
