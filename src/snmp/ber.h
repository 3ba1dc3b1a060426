// BER encoding and decoding of SNMP values, varbinds and PDUs (the subset of X.690 SNMP uses).
//
// Writer builds an encoding back to front into a reusable buffer, so every length is known when
// its header is written and nothing is copied twice: write the last element first, then close
// the constructed element with Close(mark, tag). Each primitive element (tag, length and
// contents) is reserved and written in one step. Reader walks a byte span; every length is
// checked against the bytes that remain, decoded values are bounded by the input, and any fault
// yields an error text, never undefined behaviour. The decoders follow the fixed shape of SNMP
// messages and never recurse on input, so nesting depth is bounded by construction (a constructed
// element where a value belongs is refused). Neither class has shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "snmp/pdu.h"

namespace snmp::ber {

inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagSequence = 0x30;

class Writer {
 public:
  Writer() = default;

  void Reset() { start_ = buf_.size(); }
  size_t size() const { return buf_.size() - start_; }
  std::span<const uint8_t> bytes() const { return {buf_.data() + start_, size()}; }
  std::span<uint8_t> mutableBytes() { return {buf_.data() + start_, size()}; }

  // A mark for Close(): the size before the content of a constructed element is written.
  size_t Mark() const { return size(); }
  // Prefixes everything written since `mark` with `tag` and its length.
  void Close(size_t mark, uint8_t tag);

  void PutRaw(std::span<const uint8_t> bytes);
  void PutLength(size_t n);
  void PutInteger(int64_t v, uint8_t tag = kTagInteger);
  void PutUnsigned(uint64_t v, uint8_t tag);
  void PutOctets(std::span<const uint8_t> bytes, uint8_t tag = kTagOctetString);
  void PutOctets(std::string_view bytes, uint8_t tag = kTagOctetString);
  void PutNull(uint8_t tag = kTagNull);
  void PutOid(const Oid& oid);
  void PutValue(const Value& v);
  void PutPdu(const Pdu& pdu);
  void PutPdu(const RequestPdu& pdu);

 private:
  // Room for n bytes in front of the current start.
  uint8_t* grow(size_t n) {
    if (start_ < n) makeRoom(n);
    start_ -= n;
    return buf_.data() + start_;
  }
  void makeRoom(size_t n);
  // Writes the header of a primitive element with `len` octets of contents in front of the
  // current start and returns where those contents go.
  uint8_t* element(uint8_t tag, size_t len);
  // Closes a PDU whose varbind list is written since `mark`, writing the fields in front of it.
  void closePdu(size_t mark, PduType type, int32_t request_id, int32_t error_status, int32_t error_index);

  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  std::span<const uint8_t> rest() const { return data_; }

  // Reads the next element's header; `content` spans its contents and the reader moves past it.
  // Inline for the common short-form header; the rest (and every fault) takes nextLong().
  base::Error Next(uint8_t& tag, std::span<const uint8_t>& content) {
    if (data_.size() >= 2 && (data_[0] & 0x1f) != 0x1f && data_[1] < 0x80 && data_[1] <= data_.size() - 2) {
      tag = data_[0];
      content = data_.subspan(2, data_[1]);
      data_ = data_.subspan(2 + data_[1]);
      return {};
    }
    return nextLong(tag, content);
  }
  // Next() that also requires the tag to be `want`.
  base::Error Expect(uint8_t want, std::span<const uint8_t>& content, const char* what) {
    uint8_t tag = 0;
    if (base::Error err = Next(tag, content); !err.ok()) return err;
    if (tag != want) return unexpectedTag(what, tag);
    return {};
  }
  base::Error ReadInteger(int64_t& v, const char* what);
  base::Error ReadInt32(int32_t& v, const char* what);
  base::Error ReadOctets(std::span<const uint8_t>& v, const char* what);

 private:
  base::Error nextLong(uint8_t& tag, std::span<const uint8_t>& content);
  static base::Error unexpectedTag(const char* what, uint8_t tag);

  std::span<const uint8_t> data_;
};

// Contents decoders for one primitive element.
base::Error DecodeInteger(std::span<const uint8_t> content, int64_t& v);
base::Error DecodeUnsigned(std::span<const uint8_t> content, unsigned bits, uint64_t& v);
base::Error DecodeOid(std::span<const uint8_t> content, Oid& oid);
base::Error DecodeValue(uint8_t tag, std::span<const uint8_t> content, Value& v);

// A PDU element (tag and contents). `pdu.varbinds` keeps its storage: existing elements are
// overwritten so a reused Pdu decodes without reallocating.
base::Error DecodePdu(Reader& r, Pdu& pdu);

}  // namespace snmp::ber
