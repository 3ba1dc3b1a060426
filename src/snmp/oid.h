// Oid: an SNMP object identifier, a sequence of unsigned 32-bit sub-identifiers.
//
// Parse("1.3.6.1.2.1") / Parse(".1.3.6.1") read dotted text; ToString() writes it with one
// leading dot (the form varbind names travel in), ToString(false) without. Comparison operators
// follow OID order (lexicographic on sub-ids, a proper prefix sorts first); IsPrefixOf tests
// subtree membership. Short identifiers (up to kInline sub-ids, which covers nearly every MIB
// object) live inline without heap allocation. A value type: copy freely, no shared state.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace snmp {

class Oid {
 public:
  static constexpr size_t kInline = 16;
  // The most sub-identifiers an OID may carry (RFC 2578 section 3.5).
  static constexpr size_t kMaxLength = 128;

  Oid() = default;
  Oid(std::initializer_list<uint32_t> ids);
  explicit Oid(std::span<const uint32_t> ids);
  Oid(const Oid& o);
  Oid(Oid&& o) noexcept;
  Oid& operator=(const Oid& o);
  Oid& operator=(Oid&& o) noexcept;
  ~Oid() = default;

  // Dotted decimal text with an optional leading dot; every sub-id must fit 32 bits and the
  // identifier must have at least one and at most kMaxLength sub-ids.
  static base::Result<Oid> Parse(std::string_view text);

  std::string ToString(bool leading_dot = true) const;
  void AppendTo(std::string& out, bool leading_dot = true) const;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint32_t* data() const { return heap_ ? heap_.get() : inline_; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size_; }
  uint32_t operator[](size_t i) const { return data()[i]; }
  std::span<const uint32_t> ids() const { return {data(), size_}; }

  void push_back(uint32_t id) {
    if (size_ == capacity_) reserve(size_ + 1);
    mutableData()[size_++] = id;
  }
  void clear() { size_ = 0; }
  // Replaces the sub-ids with `ids` (keeping any heap room).
  void Assign(std::span<const uint32_t> ids);
  // Sets the size to n without initialising: the first min(size(), n) sub-ids are kept, the
  // rest are for the caller to write through the pointer returned (a decoder fills them).
  uint32_t* ResizeUninitialized(size_t n) {
    reserve(n);
    size_ = static_cast<uint32_t>(n);
    return mutableData();
  }
  // A copy with `ids` appended (an instance below a column, for example).
  Oid Append(std::span<const uint32_t> ids) const;

  // True when this OID equals `other` or is a proper prefix of it.
  bool IsPrefixOf(const Oid& other) const;
  // True when BER can carry the identifier: it has a sub-id, the first is 0, 1 or 2, and the first two
  // fit the one sub-id they share on the wire (40 * X + Y, with Y below 40 under 0 and 1). Any other
  // identifier would go out as a different one.
  bool Encodable() const;

  friend bool operator==(const Oid& a, const Oid& b);
  friend std::strong_ordering operator<=>(const Oid& a, const Oid& b);

 private:
  uint32_t* mutableData() { return heap_ ? heap_.get() : inline_; }
  // Inline so that the common case, room already there, costs no call.
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void grow(size_t n);

  uint32_t inline_[kInline];          // only the first size_ entries are ever read
  std::unique_ptr<uint32_t[]> heap_;  // set once the inline room is exceeded
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
};

}  // namespace snmp
