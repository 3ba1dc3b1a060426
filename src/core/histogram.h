// Int32Log2Histogram: a 64-bucket log2 histogram of signed 32-bit values that
// publishes itself as a counter database.
//
// Bucket 32 counts zeros, 33..63 positive values by bit length, 31..0 negative
// values by the bit length of their magnitude. InitMinMax or InitWhiteList
// choose the enabled boundaries; when read, the counts between boundaries are
// folded into one anchor bucket per range, and GetCountersDb names the ranges
// ("0:7", "8:15", ...; observation names "ZeroPos7", "Pos8Pos15", ...).
//
//   core::Int32Log2Histogram h;
//   h.InitWhiteList({-32, 3, 4, 5});
//   vec->Add(h.GetCountersDb("skew"));   // the database refers to h
//   h.AddVal(skewMs);
//
// Thread contract: main loop only. The histogram must outlive its database.
// Bad boundaries are programming errors and end the process.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/counters.h"

namespace core {

class Int32Log2Histogram : public CCounterOp {
 public:
  static constexpr int kBuckets = 64;

  // Enables boundaries a in [min, max] on both sides (buckets 32±a); clears counts.
  void InitMinMax(uint8_t min, uint8_t max);
  // Enables bucket b + 32 for each b in [-32, 31]; clears counts.
  void InitWhiteList(std::initializer_list<int8_t> buckets);
  void Reset();
  // Counts v and returns its bucket index.
  int AddVal(int32_t v);
  void AddVals(std::initializer_list<int32_t> vs);
  // Folds the counts of disabled buckets into their range's anchor bucket.
  void PreUpdate() override;
  // A database "name" with one record per range, referring to this histogram.
  std::shared_ptr<CCounterDb> GetCountersDb(const std::string& name);

  static int BucketOf(int32_t v);
  const std::array<uint64_t, kBuckets>& Vec() const { return vec_; }
  uint64_t Mask() const { return mask_; }

 private:
  bool enabled(int i) const { return (mask_ >> i) & 1; }
  bool anyEnabled(int from, int to) const;  // in [from, to)

  std::array<uint64_t, kBuckets> vec_{};
  uint64_t mask_ = 0;
};

}  // namespace core
