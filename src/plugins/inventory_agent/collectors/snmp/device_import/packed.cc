/*
 * Turns the three cached section records into compressed byte strings and back. An overload of
 * kept() lists a record's members as a tuple of references; pack() runs Writer over that tuple and
 * unpack() runs Reader over the same one. The bytes hold no names or type tags, so both directions
 * depend on the same members in the same order. Reader collects failures in one flag, which
 * unpack() checks after the last member.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/packed.h"

#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>

#include "compress/gzip.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

// A packed record is never near this; more is not one of ours.
constexpr size_t kMaxUnpacked = size_t{16} << 20;

// The members a cache entry keeps, in packing order.
template <typename S>
  requires std::is_same_v<std::remove_const_t<S>, DeviceInterfaces>
auto kept(S& v) {
  // S may be const or not, so one list serves both packing and unpacking. Adding, removing or
  // reordering members changes the format of strings already packed.
  return std::tie(v.IfPhysAddress, v.IfType, v.IfName, v.IfAlias, v.IfDescr);
}

template <typename S>
  requires std::is_same_v<std::remove_const_t<S>, DeviceLldpState>
auto kept(S& v) {
  return std::tie(v.LldpLocChassisIdSubtype, v.LldpLocChassisId, v.LldpLocSysName, v.LldpLocSysDesc,
                  v.LldpLocSysCapSupported, v.LldpLocSysCapEnabled, v.LldpXMedLocSerialNum,
                  v.LldpXMedLocMfgName, v.LldpXMedLocModelName, v.LldpXMedLocAssetId,
                  v.LldpStatsRemTablesLastChangeTime, v.LldpLocPortIdSubtype, v.LldpLocPortId,
                  v.LldpLocPortDesc, v.LldpRemChassisIdSubtype, v.LldpRemChassisId, v.LldpRemPortIdSubtype,
                  v.LldpRemPortId, v.LldpRemPortDesc, v.LldpRemSysName, v.LldpRemSysDesc,
                  v.LldpRemSysCapSupported, v.LldpRemSysCapEnabled, v.LldpXMedRemSerialNum,
                  v.LldpXMedRemMfgName, v.LldpXMedRemModelName, v.LldpXMedRemAssetId);
}

template <typename S>
  requires std::is_same_v<std::remove_const_t<S>, DeviceCdpState>
auto kept(S& v) {
  return std::tie(v.CdpGlobalRun, v.CdpGlobalDeviceId, v.CdpGlobalDeviceIdFormat, v.CdpGlobalLastChange,
                  v.CdpInterfaceEnable, v.CdpInterfaceName, v.CdpCacheAddressType, v.CdpCacheAddress,
                  v.CdpCacheVersion, v.CdpCacheDeviceId, v.CdpCacheDevicePort, v.CdpCachePlatform,
                  v.CdpCacheCapabilities, v.CdpCacheVtpMgmtDomain, v.CdpCacheNativeVlan, v.CdpCacheDuplex,
                  v.CdpCacheLastChange);
}

// Puts the sign in the lowest bit so that small negative numbers stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. Here v >> 63 is all ones for a negative number and zero otherwise.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

class Writer {
 public:
  void put(bool v) { varint(v ? 1 : 0); }
  void put(int64_t v) { varint(zigzag(v)); }
  void put(const std::string& v) {
    varint(v.size());
    out_ += v;
  }
  // Null as 0, else the count plus one and the bits.
  void put(const Capabilities& v) {
    varint(v ? v->size() + 1 : 0);
    if (!v) return;
    // The int is widened explicitly, because a plain int would be ambiguous between the bool and
    // int64_t overloads.
    for (int bit : *v) put(int64_t{bit});
  }
  template <typename V>
  void put(const IndexMap<V>& m) {
    varint(m.size());
    uint32_t last = 0;
    for (const auto& [k, v] : m) {
      // Keys 10101, 10102, 10103 are written as 10101, 1, 1, so the later ones take one byte each.
      varint(k - last);  // keys ascend
      last = k;
      put(v);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// Reads what Writer wrote; any shortfall or out-of-range value sets a flag
// that every later read keeps, so callers check ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  void get(bool& v) {
    const uint64_t x = varint();
    if (x > 1) ok_ = false;
    v = x == 1;
  }
  void get(int64_t& v) { v = unzigzag(varint()); }
  void get(int& v) {
    const int64_t x = unzigzag(varint());
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) ok_ = false;
    v = static_cast<int>(x);
  }
  void get(std::string& v) {
    const uint64_t n = bounded(varint(), 1);
    v.assign(in_.substr(pos_, n));
    pos_ += n;
  }
  void get(Capabilities& v) {
    const uint64_t n = varint();
    v.reset();
    if (n == 0) return;
    v.emplace(bounded(n - 1, 1));
    for (int& bit : *v) get(bit);
  }
  template <typename V>
  void get(IndexMap<V>& m) {
    // An entry takes at least two bytes, one for the key delta and one for the value.
    const uint64_t n = bounded(varint(), 2);
    uint64_t key = 0;
    for (uint64_t i = 0; i < n && ok_; ++i) {
      key += varint();
      // The sum is 64 bits wide so that a key above the uint32_t range shows before it is
      // narrowed. A zero delta is valid only for the first entry; later it would repeat a key.
      if (key > std::numeric_limits<uint32_t>::max() || (i > 0 && key == m.rbegin()->first)) ok_ = false;
      V v{};
      get(v);
      m.emplace_hint(m.end(), static_cast<uint32_t>(key), std::move(v));
    }
  }
  // Bytes left over count as failure too.
  bool ok() const { return ok_ && pos_ == in_.size(); }

 private:
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < in_.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) return v;
    }
    ok_ = false;
    return 0;
  }
  // `n`, or 0 (and the flag) when fewer than n * bytesEach bytes are left:
  // no count read from the input allocates more than the input could fill.
  uint64_t bounded(uint64_t n, uint64_t bytesEach) {
    // Dividing the remaining size avoids the overflow that n * bytesEach could have.
    if (!ok_ || n > (in_.size() - pos_) / bytesEach) {
      ok_ = false;
      return 0;
    }
    return n;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

template <typename T>
std::string pack(const T& v) {
  Writer w;
  std::apply([&w](const auto&... m) { (w.put(m), ...); }, kept(v));
  return compress::GzipCompress(w.take());
}

template <typename T>
bool unpack(std::string_view in, T& out) {
  base::Result<std::string> raw = compress::GzipUncompress(in, kMaxUnpacked);
  if (!raw.ok()) return false;
  Reader r(*raw);
  // Members are filled in place, so after a false result `out` may be partly written.
  std::apply([&r](auto&... m) { (r.get(m), ...); }, kept(out));
  return r.ok();
}

}  // namespace

std::string Pack(const DeviceInterfaces& v) { return pack(v); }
std::string Pack(const DeviceLldpState& v) { return pack(v); }
std::string Pack(const DeviceCdpState& v) { return pack(v); }
bool Unpack(std::string_view in, DeviceInterfaces& out) { return unpack(in, out); }
bool Unpack(std::string_view in, DeviceLldpState& out) { return unpack(in, out); }
bool Unpack(std::string_view in, DeviceCdpState& out) { return unpack(in, out); }

}  // namespace inventory_agent::collectors::snmp::device_import
