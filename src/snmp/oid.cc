#include "snmp/oid.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace snmp {

Oid::Oid(std::initializer_list<uint32_t> ids) : Oid(std::span<const uint32_t>(ids.begin(), ids.size())) {}

Oid::Oid(std::span<const uint32_t> ids) {
  reserve(ids.size());
  std::copy(ids.begin(), ids.end(), mutableData());
  size_ = static_cast<uint32_t>(ids.size());
}

Oid::Oid(const Oid& o) : Oid(o.ids()) {}

Oid::Oid(Oid&& o) noexcept
    : heap_(std::move(o.heap_)), size_(o.size_), capacity_(heap_ ? o.capacity_ : kInline) {
  if (!heap_) std::memcpy(inline_, o.inline_, size_ * sizeof(uint32_t));
  o.size_ = 0;
  o.capacity_ = kInline;
}

Oid& Oid::operator=(const Oid& o) {
  if (this == &o) return *this;
  size_ = 0;
  reserve(o.size_);
  std::copy(o.begin(), o.end(), mutableData());
  size_ = o.size_;
  return *this;
}

Oid& Oid::operator=(Oid&& o) noexcept {
  if (this == &o) return *this;
  if (o.heap_) {
    heap_ = std::move(o.heap_);
    capacity_ = o.capacity_;
  } else {
    // Keep our own heap room (if any): copying into it is cheaper than giving it up.
    std::memcpy(mutableData(), o.inline_, o.size_ * sizeof(uint32_t));
  }
  size_ = o.size_;
  o.size_ = 0;
  o.capacity_ = kInline;
  return *this;
}

void Oid::reserve(size_t n) {
  if (n <= capacity_) return;
  size_t cap = std::max<size_t>(n, capacity_ * 2);
  auto fresh = std::make_unique<uint32_t[]>(cap);
  std::copy(begin(), end(), fresh.get());
  heap_ = std::move(fresh);
  capacity_ = static_cast<uint32_t>(cap);
}

void Oid::push_back(uint32_t id) {
  reserve(size_ + 1);
  mutableData()[size_++] = id;
}

Oid Oid::Append(std::span<const uint32_t> more) const {
  Oid out;
  out.reserve(size_ + more.size());
  std::copy(begin(), end(), out.mutableData());
  std::copy(more.begin(), more.end(), out.mutableData() + size_);
  out.size_ = static_cast<uint32_t>(size_ + more.size());
  return out;
}

base::Result<Oid> Oid::Parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty()) return base::Errorf("snmp: invalid OID {:?}: empty", std::string(text));
  Oid out;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      return base::Errorf("snmp: invalid OID {:?}: bad sub-identifier {:?}", std::string(text),
                          std::string(part));
    }
    if (out.size() == kMaxLength) {
      return base::Errorf("snmp: invalid OID {:?}: more than {} sub-identifiers", std::string(text),
                          kMaxLength);
    }
    out.push_back(id);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

void Oid::AppendTo(std::string& out, bool leading_dot) const {
  char buf[16];
  for (size_t i = 0; i < size_; ++i) {
    if (i > 0 || leading_dot) out.push_back('.');
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, data()[i]);
    out.append(buf, ptr);
  }
}

std::string Oid::ToString(bool leading_dot) const {
  std::string out;
  out.reserve(size_ * 4);
  AppendTo(out, leading_dot);
  return out;
}

bool Oid::IsPrefixOf(const Oid& other) const {
  return size_ <= other.size_ && std::equal(begin(), end(), other.begin());
}

bool operator==(const Oid& a, const Oid& b) {
  return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

std::strong_ordering operator<=>(const Oid& a, const Oid& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace snmp
