#include "snmp/oid.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace snmp {

Oid::Oid(std::initializer_list<uint32_t> ids) : Oid(std::span<const uint32_t>(ids.begin(), ids.size())) {}

Oid::Oid(std::span<const uint32_t> ids) { Assign(ids); }

Oid::Oid(const Oid& o) : Oid(o.ids()) {}

void Oid::Assign(std::span<const uint32_t> ids) {
  size_ = 0;
  reserve(ids.size());
  if (!ids.empty())
    std::memmove(mutableData(), ids.data(), ids.size() * sizeof(uint32_t));  // ids may be ours
  size_ = static_cast<uint32_t>(ids.size());
}

Oid::Oid(Oid&& o) noexcept
    : heap_(std::move(o.heap_)), size_(o.size_), capacity_(heap_ ? o.capacity_ : kInline) {
  if (!heap_) std::memcpy(inline_, o.inline_, size_ * sizeof(uint32_t));
  o.size_ = 0;
  o.capacity_ = kInline;
}

Oid& Oid::operator=(const Oid& o) {
  if (this != &o) Assign(o.ids());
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

void Oid::grow(size_t n) {
  size_t cap = std::max<size_t>(n, capacity_ * 2);
  auto fresh = std::make_unique<uint32_t[]>(cap);
  std::copy(begin(), end(), fresh.get());
  heap_ = std::move(fresh);
  capacity_ = static_cast<uint32_t>(cap);
}

Oid Oid::Append(std::span<const uint32_t> more) const {
  Oid out;
  out.reserve(size_ + more.size());
  std::copy(begin(), end(), out.mutableData());
  std::copy(more.begin(), more.end(), out.mutableData() + size_);
  out.size_ = static_cast<uint32_t>(size_ + more.size());
  return out;
}

namespace {

// The sub-identifier text at `at` (up to the next dot) of `rest`, for error messages.
std::string partAt(std::string_view rest, size_t at) {
  std::string_view part = rest.substr(at);
  return std::string(part.substr(0, part.find('.')));
}

}  // namespace

// One pass over the text: digits accumulate into the current sub-id, a dot ends it. The sub-ids
// gather on the stack and are stored once.
base::Result<Oid> Oid::Parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty()) return base::Errorf("snmp: invalid OID {:?}: empty", std::string(text));
  uint32_t ids[kMaxLength];
  size_t n = 0;
  size_t partStart = 0;
  uint64_t acc = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != '.') {
      unsigned digit = static_cast<unsigned char>(rest[i]) - unsigned{'0'};
      acc = acc * 10 + digit;
      if (digit <= 9 && acc <= UINT32_MAX) continue;
    } else if (i > partStart) {
      if (n == kMaxLength) {
        return base::Errorf("snmp: invalid OID {:?}: more than {} sub-identifiers", std::string(text),
                            kMaxLength);
      }
      ids[n++] = static_cast<uint32_t>(acc);
      acc = 0;
      partStart = i + 1;
      continue;
    }
    return base::Errorf("snmp: invalid OID {:?}: bad sub-identifier {:?}", std::string(text),
                        partAt(rest, partStart));
  }
  Oid out;
  out.Assign({ids, n});
  return out;
}

bool Oid::Encodable() const {
  if (size_ == 0) return false;
  const uint32_t* ids = data();
  if (ids[0] > 2) return false;
  if (size_ == 1) return true;
  return ids[0] < 2 ? ids[1] < 40 : ids[1] <= UINT32_MAX - 80;
}

void Oid::AppendTo(std::string& out, bool leading_dot) const {
  // Up to 10 digits and a dot per sub-id, written in chunks of kInline sub-ids.
  char buf[kInline * 11];
  const uint32_t* ids = data();
  for (size_t i = 0; i < size_;) {
    char* p = buf;
    for (size_t end = std::min<size_t>(size_, i + kInline); i < end; ++i) {
      if (i > 0 || leading_dot) *p++ = '.';
      p = std::to_chars(p, buf + sizeof buf, ids[i]).ptr;
    }
    out.append(buf, p);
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
  // Walks compare every name with the last one, which share all but the last few sub-ids.
  const size_t n = std::min(a.size_, b.size_);
  auto [pa, pb] = std::mismatch(a.begin(), a.begin() + n, b.begin());
  if (pa != a.begin() + n) return *pa <=> *pb;
  return a.size_ <=> b.size_;
}

}  // namespace snmp
