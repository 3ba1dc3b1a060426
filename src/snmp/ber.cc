/*
 * Encodes SNMP values and PDUs back to front and decodes them front to back. The writer's calls
 * reserve room in front of what is already written, so a caller emits the last field first and
 * wraps the finished octets with Close. PutPdu relies on this: each varbind's value goes in before
 * its name, and closePdu then adds the fields that precede the list. On the way in, a Reader cuts
 * the input into tags and content spans without copying, and the Decode functions turn contents
 * into numbers, strings and identifiers. DecodePdu joins the two with a nested Reader per
 * constructed level. Decoders stop at the first fault, by which time their outputs may be partly
 * overwritten.
 */
#include "snmp/ber.h"

#include <bit>
#include <cstring>

namespace snmp::ber {

namespace {

constexpr uint8_t kTagOpaqueFloat = 0x78;  // after the 0x9f extension octet
constexpr uint8_t kTagOpaqueDouble = 0x79;

base::Error decodeError(const char* what) { return base::Errorf("snmp: malformed packet: {}", what); }

// Guards the cast of a received tag to PduType in DecodePdu, so a PDU type has to be listed here
// before it can be decoded.
bool isPduTag(uint8_t tag) {
  switch (static_cast<PduType>(tag)) {
    case PduType::kGetRequest:
    case PduType::kGetNextRequest:
    case PduType::kResponse:
    case PduType::kGetBulkRequest:
    case PduType::kReport:
      return true;
  }
  return false;
}

}  // namespace

// ---- Writer ----

namespace {

// Octets of the definite length field for n (short form below 128, else the minimal long form).
size_t lengthSize(size_t n) {
  size_t octets = 1;
  // The loop adds one octet for each significant octet of n to the count octet already included.
  // 200 fits in one octet, so the result is 2.
  if (n >= 0x80) {
    for (size_t x = n; x != 0; x >>= 8) ++octets;
  }
  return octets;
}

// Writes the length field of n (lengthSize(n) octets) at p and returns the end of it.
uint8_t* writeLength(uint8_t* p, size_t n) {
  size_t size = lengthSize(n);
  if (size == 1) {
    *p = static_cast<uint8_t>(n);
    return p + 1;
  }
  // The count octet leaves itself out, hence size - 1. For n = 300, size is 3: p[0] becomes 0x82,
  // then shifts of 8 and 0 give 0x01 and 0x2c.
  p[0] = static_cast<uint8_t>(0x80 | (size - 1));
  for (size_t i = 1; i < size; ++i) p[i] = static_cast<uint8_t>(n >> (8 * (size - 1 - i)));
  return p + size;
}

// Octets of one sub-identifier in base 128.
size_t subIdSize(uint32_t id) {
  // Each octet carries seven bits, so 127 takes one octet and 128 takes two. Four octets hold 28
  // bits, which is why the largest 32-bit values need a fifth.
  return id < (1u << 7) ? 1 : id < (1u << 14) ? 2 : id < (1u << 21) ? 3 : id < (1u << 28) ? 4 : 5;
}

uint8_t* writeSubId(uint8_t* p, uint32_t id) {
  // Groups of seven bits go out most significant first, with the top bit set on all but the last.
  // For 311 the shift starts at 7 and gives 0x80 | 2 = 0x82, then the last octet is 0x37.
  for (size_t shift = 7 * (subIdSize(id) - 1); shift > 0; shift -= 7) {
    *p++ = static_cast<uint8_t>(0x80 | ((id >> shift) & 0x7f));
  }
  *p++ = static_cast<uint8_t>(id & 0x7f);
  return p;
}

}  // namespace

// Keeps the encoding flush with the end of the new buffer, so the free room lies in front, where
// grow takes it. Marks count from the end and stay valid; pointers from earlier grow calls do not.
void Writer::makeRoom(size_t n) {
  size_t used = size();
  // Doubling keeps repeated growth cheap, and the second term covers a request that doubling would
  // not. An empty buffer asked for 10 octets gets 0 + 10 + 256 = 266, and grow then lowers start_
  // from 266 to 256.
  size_t cap = std::max<size_t>(buf_.size() * 2, used + n + 256);
  std::vector<uint8_t> fresh(cap);
  if (used > 0) std::memcpy(fresh.data() + cap - used, buf_.data() + start_, used);
  buf_.swap(fresh);
  start_ = cap - used;
}

uint8_t* Writer::element(uint8_t tag, size_t len) {
  // Header and contents are reserved together, so the buffer cannot move between them. The caller
  // must fill all len octets before writing anything else, since a reused buffer still holds old
  // octets there.
  uint8_t* p = grow(1 + lengthSize(len) + len);
  *p = tag;
  return writeLength(p + 1, len);
}

void Writer::PutRaw(std::span<const uint8_t> bytes) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero octets.
  if (bytes.empty()) return;
  // The source must not lie in this writer's own buffer, because grow may replace that buffer
  // before the copy.
  std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

// Writes a bare length field. Its tag belongs in front, so it has to be written after this call.
void Writer::PutLength(size_t n) { writeLength(grow(lengthSize(n)), n); }

// The length is whatever was written since the mark, so nested elements must be closed innermost
// first. With mark 5 and size 305, len is 300 and four header octets go in front.
void Writer::Close(size_t mark, uint8_t tag) {
  size_t len = size() - mark;
  uint8_t* p = grow(1 + lengthSize(len));
  *p = tag;
  writeLength(p + 1, len);
}

namespace {

// Writes the low n octets of x big-endian at p.
void writeBigEndian(uint8_t* p, uint64_t x, size_t n) {
  // Fills from the last octet back as x shifts down. When PutUnsigned asks for 9 octets, x has
  // been shifted out completely by the last step, which leaves the leading zero in p[0].
  for (size_t i = n; i-- > 0; x >>= 8) p[i] = static_cast<uint8_t>(x);
}

}  // namespace

void Writer::PutInteger(int64_t v, uint8_t tag) {
  // Minimal two's complement: the magnitude's bits (of ~v when negative) plus a sign bit.
  uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // 127 has 7 bits, so n is 7 / 8 + 1 = 1, while 128 has 8 bits and takes two octets, 0x00 0x80.
  // For -128 the complement is 127, so the single octet 0x80 is enough.
  size_t n = static_cast<size_t>(std::bit_width(magnitude)) / 8 + 1;
  writeBigEndian(element(tag, n), static_cast<uint64_t>(v), n);
}

void Writer::PutUnsigned(uint64_t v, uint8_t tag) {
  // A leading zero octet whenever the top bit is set keeps the value positive (9 octets at most).
  size_t n = static_cast<size_t>(std::bit_width(v)) / 8 + 1;
  // For 255 the width is 8, so n is 2 and the contents are 0x00 0xff. Without the zero, a signed
  // reading would give -1.
  writeBigEndian(element(tag, n), v, n);
}

void Writer::PutOctets(std::span<const uint8_t> bytes, uint8_t tag) {
  uint8_t* p = element(tag, bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
}

void Writer::PutOctets(std::string_view bytes, uint8_t tag) {
  PutOctets({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, tag);
}

void Writer::PutNull(uint8_t tag) { element(tag, 0); }

void Writer::PutOid(const Oid& oid) {
  // The first two sub-ids share one: 40 * X + Y. Shorter identifiers encode as if padded with 0.
  const size_t n = oid.size();
  const uint32_t* ids = oid.data();
  // 1.3 becomes 1 * 40 + 3 = 43. The sum is unambiguous within the ranges that Oid::Encodable
  // checks: 1.40 would become 80, which decodes as 2.0.
  const uint32_t first = (n > 0 ? ids[0] : 0) * 40 + (n > 1 ? ids[1] : 0);
  // The length is summed in a first pass because element writes the header before any
  // sub-identifier is in place.
  size_t len = subIdSize(first);
  for (size_t i = 2; i < n; ++i) len += subIdSize(ids[i]);
  uint8_t* p = writeSubId(element(kTagOid, len), first);
  for (size_t i = 2; i < n; ++i) p = writeSubId(p, ids[i]);
}

void Writer::PutValue(const Value& v) {
  // The enumerators are the wire tags themselves, and DecodeValue relies on the same equality in
  // the other direction.
  uint8_t tag = static_cast<uint8_t>(v.type);
  switch (v.type) {
    case Type::kInteger:
      PutInteger(v.integer, tag);
      return;
    case Type::kOctetString:
    case Type::kIpAddress:
      PutOctets(v.bytes, tag);
      return;
    case Type::kObjectIdentifier:
      PutOid(v.oid);
      return;
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
    case Type::kCounter64:
      PutUnsigned(v.uint, tag);
      return;
    case Type::kOpaque: {
      size_t mark = Mark();
      if (v.opaque == OpaqueKind::kRaw) {
        PutRaw({reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()});
      } else {
        bool isFloat = v.opaque == OpaqueKind::kFloat;
        uint8_t tmp[8];
        size_t len = isFloat ? 4 : 8;
        uint64_t bits =
            isFloat ? std::bit_cast<uint32_t>(static_cast<float>(v.real)) : std::bit_cast<uint64_t>(v.real);
        for (size_t i = 0; i < len; ++i) tmp[len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
        PutRaw({tmp, len});
        // This prefix is written after the number because it precedes it on the wire. The float
        // 1.0 ends up as 0x9f 0x78 0x04 followed by 0x3f 0x80 0x00 0x00.
        uint8_t hdr[3] = {0x9f, isFloat ? kTagOpaqueFloat : kTagOpaqueDouble, static_cast<uint8_t>(len)};
        PutRaw(hdr);
      }
      Close(mark, tag);
      return;
    }
    case Type::kNull:
    case Type::kNoSuchObject:
    case Type::kNoSuchInstance:
    case Type::kEndOfMibView:
      PutNull(tag);
      return;
  }
  // Reached when v.type matches none of the cases above. Writing a NULL still leaves PutPdu with a
  // name and value pair to close.
  PutNull();
}

void Writer::closePdu(size_t mark, PduType type, int32_t request_id, int32_t error_status,
                      int32_t error_index) {
  Close(mark, kTagSequence);  // the varbind list
  // These three go in reverse, so that DecodePdu meets request-id, error-status and error-index in
  // that order.
  PutInteger(error_index);
  PutInteger(error_status);
  PutInteger(request_id);
  // The same mark serves twice because the list and the PDU end at the same octet. This second
  // Close also takes in the list's header and the three integers.
  Close(mark, static_cast<uint8_t>(type));
}

void Writer::PutPdu(const Pdu& pdu) {
  size_t mark = Mark();
  // Going from the last varbind to the first preserves their order on the wire. The counter stays
  // one above the index, so the unsigned value can stop at 0.
  for (size_t i = pdu.varbinds.size(); i > 0; --i) {
    const Varbind& vb = pdu.varbinds[i - 1];
    size_t vbMark = Mark();
    PutValue(vb.value);
    PutOid(vb.name);
    Close(vbMark, kTagSequence);
  }
  closePdu(mark, pdu.type, pdu.request_id, pdu.error_status, pdu.error_index);
}

// Takes bare names and pairs each with a NULL, which spares a request from building Value objects.
void Writer::PutPdu(const RequestPdu& pdu) {
  size_t mark = Mark();
  for (size_t i = pdu.names.size(); i > 0; --i) {
    size_t vbMark = Mark();
    PutNull();
    PutOid(pdu.names[i - 1]);
    Close(vbMark, kTagSequence);
  }
  closePdu(mark, pdu.type, pdu.request_id, pdu.error_status, pdu.error_index);
}

// ---- Reader ----

base::Error Reader::nextLong(uint8_t& tag, std::span<const uint8_t>& content) {
  // Headers that fail the inline test in Next land here, including short-form ones that are cut
  // off or claim too much, so the checks start again from the beginning.
  if (data_.size() < 2) return decodeError("truncated element header");
  tag = data_[0];
  if ((tag & 0x1f) == 0x1f) return decodeError("multi-octet tag");
  size_t pos = 1;
  size_t len = data_[pos++];
  if (len & 0x80) {
    // The low seven bits count the length octets that follow: 0x82 0x01 0x2c gives octets = 2 and
    // len = 300. Padded forms such as 0x81 0x05 are accepted.
    size_t octets = len & 0x7f;
    if (octets == 0) return decodeError("indefinite length");
    if (octets > 4) return decodeError("length too large");
    if (data_.size() - pos < octets) return decodeError("truncated length");
    len = 0;
    for (size_t i = 0; i < octets; ++i) len = (len << 8) | data_[pos++];
  }
  // Comparing with the remaining size avoids forming pos + len, which could wrap where size_t has
  // 32 bits. The earlier checks keep pos within the data, so the subtraction cannot underflow.
  if (len > data_.size() - pos) return decodeError("length exceeds packet");
  content = data_.subspan(pos, len);
  // The reader moves here, after the last check, so a fault leaves it at the start of the bad
  // element.
  data_ = data_.subspan(pos + len);
  return {};
}

base::Error Reader::unexpectedTag(const char* what, uint8_t tag) {
  return base::Errorf("snmp: malformed packet: {}: unexpected tag 0x{:02x}", what, tag);
}

base::Error Reader::ReadInteger(int64_t& v, const char* what) {
  std::span<const uint8_t> content;
  if (base::Error err = Expect(kTagInteger, content, what); !err.ok()) return err;
  return DecodeInteger(content, v);
}

base::Error Reader::ReadInt32(int32_t& v, const char* what) {
  int64_t wide = 0;
  if (base::Error err = ReadInteger(wide, what); !err.ok()) return err;
  // Reading through 64 bits lets 2147483648 be refused here instead of turning negative in the
  // cast. On a fault v keeps its old value.
  if (wide < INT32_MIN || wide > INT32_MAX)
    return base::Errorf("snmp: malformed packet: {} out of range", what);
  v = static_cast<int32_t>(wide);
  return {};
}

base::Error Reader::ReadOctets(std::span<const uint8_t>& v, const char* what) {
  return Expect(kTagOctetString, v, what);
}

// ---- contents ----

base::Error DecodeInteger(std::span<const uint8_t> content, int64_t& v) {
  if (content.empty()) return decodeError("empty integer");
  // Redundant leading octets count too, so a small number padded to nine octets is refused.
  if (content.size() > 8) return decodeError("integer too large");
  // Starting from all ones sign-extends short negative contents: 0xff alone gives -1, while 0x00
  // 0xff starts from zero and gives 255.
  uint64_t u = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : content) u = (u << 8) | b;
  v = static_cast<int64_t>(u);
  return {};
}

base::Error DecodeUnsigned(std::span<const uint8_t> content, unsigned bits, uint64_t& v) {
  if (content.empty()) return decodeError("empty integer");
  // One leading zero octet is how BER keeps a set high bit positive.
  if (content.size() > 1 && content[0] == 0) content = content.subspan(1);
  // With bits = 32 this allows four octets after one zero has been dropped. A second padding zero
  // counts as data, so 0x00 0x00 and four more octets are refused.
  if (content.size() > bits / 8) return decodeError("unsigned value too large");
  uint64_t u = 0;
  for (uint8_t b : content) u = (u << 8) | b;
  v = u;  // a 32-bit value sent with its high bit set but no zero octet reads as unsigned
  return {};
}

namespace {

// Sub-identifiers of `content` into `ids` (room for `room`); their count, or 0 after a fault.
size_t decodeSubIds(std::span<const uint8_t> content, uint32_t* ids, size_t room, const char*& fault) {
  size_t n = 0;
  const uint8_t* p = content.data();
  const uint8_t* end = p + content.size();
  while (p != end) {
    uint8_t b = *p++;
    uint64_t acc = b & 0x7f;
    if (b & 0x80) {
      // A leading 0x80 contributes seven zero bits, so it is mere padding. The comma expression
      // sets the fault and returns 0.
      if (b == 0x80) return fault = "non-minimal sub-identifier", 0;
      do {
        if (p == end) return fault = "truncated sub-identifier", 0;
        b = *p++;
        acc = (acc << 7) | (b & 0x7f);
        // Testing after each octet keeps acc below 2^39 at worst, well inside 64 bits, however
        // long the input runs.
        if (acc > UINT32_MAX) return fault = "sub-identifier too large", 0;
      } while (b & 0x80);
    }
    // X is at most 2, so anything from 80 up belongs to it: 43 gives 1.3 and 180 gives 2.100. Two
    // slots are filled without a room check, relying on DecodeOid to reserve them once an ending
    // octet exists.
    if (n == 0) {
      // The first sub-id holds two: 40 * X + Y.
      uint32_t x = acc < 80 ? static_cast<uint32_t>(acc) / 40 : 2;
      ids[0] = x;
      ids[1] = static_cast<uint32_t>(acc) - 40 * x;
      n = 2;
    } else {
      // Trips when DecodeOid has capped room at kMaxLength; below the cap, room matches the number
      // of sub-ids exactly.
      if (n == room) return fault = "object identifier too long", 0;
      ids[n++] = static_cast<uint32_t>(acc);
    }
  }
  return n;
}

}  // namespace

base::Error DecodeOid(std::span<const uint8_t> content, Oid& oid) {
  oid.clear();
  if (content.empty()) return decodeError("empty object identifier");
  // Straight into the OID's own storage, reserved for exactly the sub-ids that follow: each
  // octet without the continuation bit ends one (the first ends two), so an identifier that
  // fits inline never takes heap room.
  size_t ends = 0;
  // For 0x2b 0x06 0x01 this counts 3, so room is 4, as needed for 1.3.6.1.
  for (uint8_t b : content) ends += (b & 0x80) == 0;
  size_t room = std::min(ends + 1, Oid::kMaxLength);
  const char* fault = nullptr;
  size_t n = decodeSubIds(content, oid.ResizeUninitialized(room), room, fault);
  // After a fault n is 0, so this also empties the identifier and leaves no unset sub-ids behind.
  oid.ResizeUninitialized(n);
  if (n == 0) return decodeError(fault);
  return {};
}

static base::Error decodeOpaque(std::span<const uint8_t> content, Value& v) {
  v.opaque = OpaqueKind::kRaw;
  if (content.size() >= 3 && content[0] == 0x9f &&
      (content[1] == kTagOpaqueFloat || content[1] == kTagOpaqueDouble)) {
    bool isFloat = content[1] == kTagOpaqueFloat;
    size_t want = isFloat ? 4 : 8;
    // Once the prefix matches, the size is strict: 3 + 4 = 7 octets for a float, 3 + 8 = 11 for a
    // double. A mismatch is an error and does not fall back to raw bytes.
    if (content[2] != want || content.size() != 3 + want) return decodeError("bad opaque float");
    uint64_t bits = 0;
    for (size_t i = 0; i < want; ++i) bits = (bits << 8) | content[3 + i];
    v.opaque = isFloat ? OpaqueKind::kFloat : OpaqueKind::kDouble;
    v.real = isFloat ? std::bit_cast<float>(static_cast<uint32_t>(bits)) : std::bit_cast<double>(bits);
    v.bytes.clear();
    return {};
  }
  v.bytes.assign(reinterpret_cast<const char*>(content.data()), content.size());
  return {};
}

base::Error DecodeValue(uint8_t tag, std::span<const uint8_t> content, Value& v) {
  // Reset every member (keeping storage) so a reused Value carries nothing from before.
  v.type = static_cast<Type>(tag);
  v.opaque = OpaqueKind::kRaw;
  v.integer = 0;
  v.uint = 0;
  v.real = 0;
  v.bytes.clear();
  v.oid.clear();
  switch (v.type) {
    case Type::kInteger:
      return DecodeInteger(content, v.integer);
    case Type::kOctetString:
      v.bytes.assign(reinterpret_cast<const char*>(content.data()), content.size());
      return {};
    case Type::kIpAddress:
      if (content.size() != 4) return decodeError("IpAddress is not 4 octets");
      v.bytes.assign(reinterpret_cast<const char*>(content.data()), content.size());
      return {};
    case Type::kNull:
    case Type::kNoSuchObject:
    case Type::kNoSuchInstance:
    case Type::kEndOfMibView:
      if (!content.empty()) return decodeError("null value with contents");
      return {};
    case Type::kObjectIdentifier:
      return DecodeOid(content, v.oid);
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
      return DecodeUnsigned(content, 32, v.uint);
    case Type::kCounter64:
      return DecodeUnsigned(content, 64, v.uint);
    case Type::kOpaque:
      return decodeOpaque(content, v);
  }
  // Tags without a case end here, with v.type already holding the unlisted number, so v must not
  // be used after an error.
  return base::Errorf("snmp: malformed packet: unknown value type 0x{:02x}", tag);
}

base::Error DecodePdu(Reader& r, Pdu& pdu) {
  uint8_t tag = 0;
  std::span<const uint8_t> body;
  if (base::Error err = r.Next(tag, body); !err.ok()) return err;
  if (!isPduTag(tag)) return base::Errorf("snmp: malformed packet: unexpected PDU type 0x{:02x}", tag);
  pdu.type = static_cast<PduType>(tag);
  // A reader confined to the body keeps the fields from running into whatever follows the PDU.
  Reader pr(body);
  std::span<const uint8_t> list;
  base::Error err = pr.ReadInt32(pdu.request_id, "request-id");
  if (err.ok()) err = pr.ReadInt32(pdu.error_status, "error-status");
  if (err.ok()) err = pr.ReadInt32(pdu.error_index, "error-index");
  if (err.ok()) err = pr.Expect(kTagSequence, list, "varbind list");
  if (!err.ok()) return err;
  if (!pr.empty()) return decodeError("trailing bytes after varbind list");

  // Each step's error is its own (not assigned to one variable), so the compiler sees the empty
  // errors of the inline header reads and drops them.
  Reader lr(list);
  size_t n = 0;
  while (!lr.empty()) {
    std::span<const uint8_t> vbBytes, name, value;
    uint8_t valueTag = 0;
    if (base::Error e = lr.Expect(kTagSequence, vbBytes, "varbind"); !e.ok()) return e;
    Reader vr(vbBytes);
    if (base::Error e = vr.Expect(kTagOid, name, "varbind name"); !e.ok()) return e;
    if (base::Error e = vr.Next(valueTag, value); !e.ok()) return e;
    if (!vr.empty()) return decodeError("trailing bytes in varbind");
    // Old varbinds are overwritten in place, and one is added when the packet holds more than pdu
    // does. If pdu had five and two arrive, the resize after the loop drops the other three. An
    // early return skips that resize, so after an error pdu may mix new and old entries.
    if (n == pdu.varbinds.size()) pdu.varbinds.emplace_back();
    Varbind& vb = pdu.varbinds[n++];
    if (base::Error e = DecodeOid(name, vb.name); !e.ok()) return e;
    if (base::Error e = DecodeValue(valueTag, value, vb.value); !e.ok()) return e;
  }
  pdu.varbinds.resize(n);
  return {};
}

}  // namespace snmp::ber
