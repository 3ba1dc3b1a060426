// BER codec: hand-built byte vectors, round trips, and a table of malformed packets.
#include "snmp/ber.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "snmp/message.h"

namespace snmp {
namespace {

// Reads two hex digits per octet, so spaces may stand between pairs but not inside one. "04 81"
// gives {0x04, 0x81}. A pair that does not start with a hex digit makes std::stoi throw, which
// fails the test using it.
std::vector<uint8_t> bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The octets are copied out because the writer that holds them is local and ends with this call.
std::vector<uint8_t> encodeValue(const Value& v) {
  ber::Writer w;
  w.PutValue(v);
  return {w.bytes().begin(), w.bytes().end()};
}

TEST(OidTest, ParsePrintCompare) {
  auto o = Oid::Parse(".1.3.6.1.2.1.1.1.0");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->ToString(), ".1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(o->ToString(false), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(*Oid::Parse("1.3.6.1.2.1.1.1.0"), *o);

  // These cover an empty text, empty components at either end or in the middle, a letter, a sign,
  // and 4294967296, which is 2^32 and so one more than a 32-bit component holds.
  for (const char* bad : {"", ".", "1..3", "1.3.", "1.x", "1.4294967296", "-1.3"}) {
    EXPECT_FALSE(Oid::Parse(bad).ok()) << bad;
  }
  EXPECT_TRUE(Oid::Parse("1.4294967295").ok());

  // OID order: numeric per component, a proper prefix first.
  EXPECT_LT(*Oid::Parse("1.3.6.1.2.1.2.2.1.2.9"), *Oid::Parse("1.3.6.1.2.1.2.2.1.2.10"));
  EXPECT_LT(*Oid::Parse("1.3.6.1"), *Oid::Parse("1.3.6.1.0"));
  EXPECT_TRUE(Oid::Parse("1.3.6.1.2.1.2.2.1.1")->IsPrefixOf(*Oid::Parse("1.3.6.1.2.1.2.2.1.1.5")));
  // As text the first identifier is a prefix of the second, since "1" starts "10". The comparison
  // has to go component by component, where 1 and 10 differ.
  EXPECT_FALSE(Oid::Parse("1.3.6.1.2.1.2.2.1.1")->IsPrefixOf(*Oid::Parse("1.3.6.1.2.1.2.2.1.10.5")));
}

// Goes through copy, move, and assignment of a short value over a long one. Each step compares
// against an identifier that was not touched by it, so storage shared by mistake would show up.
TEST(OidTest, LongIdentifiersMoveToTheHeapAndCopy) {
  Oid o;
  for (uint32_t i = 0; i < 40; ++i) o.push_back(i);
  Oid copy = o;
  Oid moved = std::move(copy);
  EXPECT_EQ(moved, o);
  Oid shortOne{1, 3};
  moved = shortOne;  // back to a short value while holding heap room
  EXPECT_EQ(moved, shortOne);
  EXPECT_EQ(o.Append(std::vector<uint32_t>{7, 8}).size(), 42u);
}

TEST(OidTest, TextEdgeCasesParseAndPrintBack) {
  // Builds a text of n components, the first being 1 and the rest id, so arcs(3, 7) is "1.7.7".
  // The first stays 1 even when id is 4294967295.
  auto arcs = [](size_t n, uint32_t id) {
    std::string text = "1";
    for (size_t i = 1; i < n; ++i) text += fmt::format(".{}", id);
    return text;
  };
  struct Case {
    std::string text;
    bool ok;
    std::string printed;  // empty: the text itself
  } cases[] = {
      {"0.0", true, ""},
      {".1.3.6.1.2.1.2.2.1.10.4294967295", true, "1.3.6.1.2.1.2.2.1.10.4294967295"},
      {"1.03.6", true, "1.3.6"},  // leading zeros read as the number
      {"4294967295", true, ""},
      {"1.4294967296", false, ""},
      {"1.99999999999999999999", false, ""},
      {"1.3.+6", false, ""},
      {" 1.3", false, ""},
      {"1.3 ", false, ""},
      {"1./3", false, ""},
      {"1.3:6", false, ""},
      {arcs(16, 4294967295), true, ""},  // every chunk of the printer at its widest
      {arcs(17, 4294967295), true, ""},
      {arcs(33, 4294967295), true, ""},
      {arcs(Oid::kMaxLength, 7), true, ""},
      {arcs(Oid::kMaxLength + 1, 7), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto oid = Oid::Parse(c.text);
    ASSERT_EQ(oid.ok(), c.ok);
    // A refused text has no identifier to print, so the checks below apply to accepted ones only.
    if (!c.ok) continue;
    EXPECT_EQ(oid->ToString(false), c.printed.empty() ? c.text : c.printed);
    // The "x" shows that AppendTo adds to what the string already holds, and the expected text
    // shows that it writes the leading dot.
    std::string appended = "x";
    oid->AppendTo(appended);
    EXPECT_EQ(appended, "x." + oid->ToString(false));
  }
  // The error names the sub-identifier at fault.
  auto bad = Oid::Parse("1.3.6.x1.2");
  ASSERT_FALSE(bad.ok());
  // The quotes are part of the search, so the message must name exactly the component x1 and not
  // merely contain those letters somewhere.
  EXPECT_NE(bad.error().message().find("\"x1\""), std::string::npos) << bad.error().message();
}

// The plain base-128 encoding of an OID's contents, to check the writer and reader against.
std::vector<uint8_t> referenceOidContents(const std::vector<uint32_t>& ids) {
  // BER folds the first two components into one sub-identifier: 1.3 becomes 1 * 40 + 3 = 43, or
  // 0x2b. This reads ids[0] and ids[1] unchecked, so callers must pass at least two components.
  std::vector<uint32_t> subIds = {ids[0] * 40 + ids[1]};
  subIds.insert(subIds.end(), ids.begin() + 2, ids.end());
  std::vector<uint8_t> out;
  for (uint32_t id : subIds) {
    // Septets are collected lowest first and reversed afterwards. The lowest has its top bit
    // clear, which marks the end of the sub-identifier, and the others have it set. For 1079 (from
    // 2.999) that is 0x37, then 0x88, written out as 88 37.
    std::vector<uint8_t> rev = {static_cast<uint8_t>(id & 0x7f)};
    for (id >>= 7; id != 0; id >>= 7) rev.push_back(static_cast<uint8_t>(0x80 | (id & 0x7f)));
    out.insert(out.end(), rev.rbegin(), rev.rend());
  }
  return out;
}

TEST(BerTest, OidSubIdentifierEdgesRoundTripAndEveryTruncationFails) {
  std::vector<uint32_t> widest(Oid::kMaxLength, UINT32_MAX);
  // The first two components are brought back to 1 and 3 because they share one sub-identifier:
  // left at UINT32_MAX, 40 times the first plus the second would not fit in 32 bits.
  widest[0] = 1;
  widest[1] = 3;
  const std::vector<std::vector<uint32_t>> cases = {
      {0, 0},
      {0, 39},
      {1, 39, 0},
      {2, 47},  // first sub-id 127: one octet
      {2, 48},  // 128: two
      {2, 999, 3},
      {1, 3, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, UINT32_MAX},
      {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1, 2, 3, 4, 5, 6, 7, 8},  // past the inline room
      widest,
  };
  for (const auto& ids : cases) {
    SCOPED_TRACE(Oid(ids).ToString());
    std::vector<uint8_t> contents = referenceOidContents(ids);
    ber::Writer w;
    w.PutOid(Oid(ids));
    ber::Reader r(w.bytes());
    uint8_t tag = 0;
    std::span<const uint8_t> got;
    ASSERT_TRUE(r.Next(tag, got).ok());
    EXPECT_EQ(tag, ber::kTagOid);
    // The writer is held to the reference octets before the reader is tried, and the reader below
    // gets the reference octets, not the writer's. A mistake made alike in both could not cancel
    // itself out.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), contents);
    Oid back{9, 9, 9};  // a reused OID keeps nothing of before
    ASSERT_TRUE(ber::DecodeOid(contents, back).ok());
    EXPECT_EQ(back, Oid(ids));
    // A prefix ending inside a sub-identifier is refused; one ending on a boundary is the shorter OID.
    for (size_t n = 0; n < contents.size(); ++n) {
      base::Error err = ber::DecodeOid(std::span(contents).first(n), back);
      // A set top bit in the last octet kept means that more of the sub-identifier was to follow.
      // With contents 2b 81 00, a cut after one octet is the valid 1.3 and a cut after two is
      // refused. No octets at all is refused too.
      EXPECT_EQ(err.ok(), n > 0 && (contents[n - 1] & 0x80) == 0) << n;
    }
  }
  // One arc more than the longest identifier, and a sub-identifier one past 32 bits.
  std::vector<uint8_t> tooLong = referenceOidContents(widest);
  // One more octet with its top bit clear is one more complete sub-identifier, so only the count
  // is wrong here, not the encoding.
  tooLong.push_back(0x01);
  Oid back;
  EXPECT_FALSE(ber::DecodeOid(tooLong, back).ok());
  EXPECT_FALSE(ber::DecodeOid(bytes("2b 90 80 80 80 00"), back).ok());
  EXPECT_TRUE(ber::DecodeOid(bytes("2b 8f ff ff ff 7f"), back).ok());
}

TEST(BerTest, HeaderFormsAndLengthsAtTheirBoundaries) {
  // Every length at the edges of the short and long forms, written minimally and read back.
  for (size_t len : {0, 1, 127, 128, 255, 256, 65535, 65536}) {
    SCOPED_TRACE(len);
    ber::Writer w;
    w.PutOctets(std::string(len, 'x'));
    // The header is the tag, the first length octet and, from 128 on, the octets of the length
    // itself. A length of 256 needs two of those (04 82 01 00), so the header takes four.
    size_t header = len < 128 ? 2 : len < 256 ? 3 : len < 65536 ? 4 : 5;
    ASSERT_EQ(w.size(), header + len);
    if (len >= 128) {
      // In the long form the first length octet is 0x80 plus the number of length octets after it,
      // which is the header less the tag and this octet.
      EXPECT_EQ(w.bytes()[1], 0x80 | (header - 2));
    }
    ber::Reader r(w.bytes());
    uint8_t tag = 0;
    std::span<const uint8_t> content;
    ASSERT_TRUE(r.Next(tag, content).ok());
    EXPECT_EQ(content.size(), len);
    EXPECT_TRUE(r.empty());
  }
  // The reader must take longer length forms than the writer produces, but refuse input that ends
  // early. The len field counts only where ok is true.
  struct Case {
    const char* hex;
    bool ok;
    size_t len;
  } cases[] = {
      {"04 00", true, 0},
      {"04 81 03 61 62 63", true, 3},     // long form where the short one would do
      {"04 82 00 03 61 62 63", true, 3},  // with a leading zero octet
      {"04 84 00 00 00 01 61", true, 1},
      {"04 03 61 62", false, 0},  // contents cut short
      {"04 82 00", false, 0},     // length octets cut short
      {"04", false, 0},
      {"1f 05 01 00", false, 0},  // long-form tag, universal
      {"9f 78 01 00", false, 0},  // long-form tag, context class
      {"bf 81 00 00", false, 0},  // constructed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The octets need a named variable: the reader and the content span look into them, and a
    // temporary would be gone by the time they are read.
    std::vector<uint8_t> in = bytes(c.hex);
    ber::Reader r(in);
    uint8_t tag = 0;
    std::span<const uint8_t> content;
    base::Error err = r.Next(tag, content);
    ASSERT_EQ(err.ok(), c.ok) << err.message();
    if (c.ok) {
      EXPECT_EQ(content.size(), c.len);
    }
  }
}

TEST(BerTest, ValueEncodingsMatchHandBuiltBytes) {
  // Each row is checked in both directions. Integers are two's complement, so a leading zero octet
  // appears where the top bit would otherwise read as a sign: 128 is 00 80, and the largest
  // Counter32 takes five octets. A float is wrapped twice, its own 9f 78 04 header sitting inside
  // an Opaque.
  struct Case {
    Value value;
    const char* hex;
  } cases[] = {
      {Value::Integer(0), "02 01 00"},
      {Value::Integer(-1), "02 01 ff"},
      {Value::Integer(127), "02 01 7f"},
      {Value::Integer(128), "02 02 00 80"},
      {Value::Integer(-129), "02 02 ff 7f"},
      {Value::Integer(INT32_MIN), "02 04 80 00 00 00"},
      {Value::OctetString("ab"), "04 02 61 62"},
      {Value::OctetString(""), "04 00"},
      {Value::Null(), "05 00"},
      {Value::ObjectIdentifier(*Oid::Parse("1.3.6.1.4.1.2021")), "06 07 2b 06 01 04 01 8f 65"},
      {Value::ObjectIdentifier(*Oid::Parse("2.999.3")), "06 03 88 37 03"},
      {Value::IpAddress(10, 0, 0, 1), "40 04 0a 00 00 01"},
      {Value::Counter32(0), "41 01 00"},
      {Value::Counter32(UINT32_MAX), "41 05 00 ff ff ff ff"},
      {Value::Gauge32(128), "42 02 00 80"},
      {Value::TimeTicks(4711), "43 02 12 67"},
      {Value::Counter64(UINT64_MAX), "46 09 00 ff ff ff ff ff ff ff ff"},
      {Value::Opaque("\x01\x02"), "44 02 01 02"},
      {Value::OpaqueFloat(1.5f), "44 07 9f 78 04 3f c0 00 00"},
      {Value::OpaqueDouble(1.5), "44 0b 9f 79 08 3f f8 00 00 00 00 00 00"},
      {Value::Exception(Type::kNoSuchObject), "80 00"},
      {Value::Exception(Type::kNoSuchInstance), "81 00"},
      {Value::Exception(Type::kEndOfMibView), "82 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.ToString());
    std::vector<uint8_t> want = bytes(c.hex);
    EXPECT_EQ(encodeValue(c.value), want);
    // Decoding starts from the hand-built octets, so it is tested even on a row where the encoder
    // got them wrong.
    ber::Reader r(want);
    uint8_t tag = 0;
    std::span<const uint8_t> content;
    ASSERT_TRUE(r.Next(tag, content).ok());
    Value back;
    ASSERT_TRUE(ber::DecodeValue(tag, content, back).ok());
    EXPECT_EQ(back, c.value);
  }
}

TEST(BerTest, IntegersTakeTheFewestOctetsAtEverySignBoundary) {
  // The contents octets the plain way: all eight, less the leading ones that only repeat the sign
  // (for unsigned values, nine with a zero in front, less the zeros a clear top bit allows).
  auto signedOctets = [](int64_t v) {
    std::vector<uint8_t> b;
    // The cast to unsigned makes the shift bring in zeros, and the narrowing cast keeps the low
    // octet, so b ends up holding the eight octets of the two's complement form, highest first.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    // A leading octet may go only while the next one still shows the same sign. 128 stops at 00
    // 80, since 80 alone would read as -128, and -129 stops at ff 7f. The size check leaves zero
    // its single octet.
    while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == 0xff && (b[1] & 0x80))))
      b.erase(b.begin());
    return b;
  };
  auto unsignedOctets = [](uint64_t v) {
    // The extra zero in front is what remains when the top bit of the value is set: 255 keeps it
    // and becomes 00 ff, while 127 loses it and becomes 7f.
    std::vector<uint8_t> b = {0};
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    while (b.size() > 1 && b[0] == 0 && !(b[1] & 0x80)) b.erase(b.begin());
    return b;
  };
  auto contents = [](const ber::Writer& w) {
    // Skipping two octets is enough because the contents are at most nine long here, so the length
    // always takes the short form of one octet.
    return std::vector<uint8_t>(w.bytes().begin() + 2, w.bytes().end());
  };
  // Around 2^(8k-1) for every octet count k (INT64_MIN and INT64_MAX stand for k = 8).
  std::vector<int64_t> signedCases = {0, INT64_MIN, INT64_MAX};
  std::vector<uint64_t> unsignedCases = {0};
  for (int bits = 7; bits < 64; bits += 8) {
    uint64_t edge = uint64_t{1} << bits;
    // For the last edge, 2^63, a signed 64-bit number has no positive counterpart, so the signed
    // cases stop before it and rely on the two limits listed above.
    if (bits < 63) {
      auto e = static_cast<int64_t>(edge);
      // For bits = 7 these are 127, 128, -128 and -129: the last value that fits in one octet and
      // the first that needs two, on each side of zero.
      signedCases.insert(signedCases.end(), {e - 1, e, -e, -e - 1});
    }
    // For the last edge, edge * 2 wraps to 0 and taking 1 away gives UINT64_MAX. That is well
    // defined because the type is unsigned.
    unsignedCases.insert(unsignedCases.end(), {edge - 1, edge, edge * 2 - 1});
  }
  for (int64_t v : signedCases) {
    SCOPED_TRACE(v);
    ber::Writer w;
    w.PutInteger(v);
    EXPECT_EQ(contents(w), signedOctets(v));
    int64_t back = 0;
    ASSERT_TRUE(ber::DecodeInteger(contents(w), back).ok());
    EXPECT_EQ(back, v);
  }
  for (uint64_t v : unsignedCases) {
    SCOPED_TRACE(v);
    ber::Writer w;
    // The tag 0x46 is the one Counter64 has in the table of values above. DecodeUnsigned is handed
    // the contents alone, so the tag plays no part in the comparison.
    w.PutUnsigned(v, 0x46);
    EXPECT_EQ(contents(w), unsignedOctets(v));
    uint64_t back = 0;
    ASSERT_TRUE(ber::DecodeUnsigned(contents(w), 64, back).ok());
    EXPECT_EQ(back, v);
  }
}

TEST(BerTest, LongLengthsUseTheMinimalLongForm) {
  std::string big(200, 'x');
  auto enc = encodeValue(Value::OctetString(big));
  // Only the header is compared: 200 is 0xc8 and takes one length octet after 81, and 300 is
  // 0x012c and takes two after 82.
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + 3), bytes("04 81 c8"));
  std::string bigger(300, 'x');
  enc = encodeValue(Value::OctetString(bigger));
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + 4), bytes("04 82 01 2c"));
}

TEST(BerTest, LenientUnsignedDecoding) {
  // Some agents send a Counter32 with its high bit set and no leading zero octet.
  Value v;
  ASSERT_TRUE(ber::DecodeValue(0x41, bytes("ff ff ff fe"), v).ok());
  // Read as a signed number, these four octets would be -2. The value must come out as the large
  // counter the sender meant.
  EXPECT_EQ(v.uint, 0xfffffffeu);
}

TEST(BerTest, CommunityMessageMatchesHandBuiltBytesAndRoundTrips) {
  Pdu pdu;
  pdu.type = PduType::kGetRequest;
  pdu.request_id = 1;
  pdu.varbinds.push_back({*Oid::Parse("1.3.6.1.2.1.1.1.0"), Value::Null()});
  ber::Writer w;
  EncodeCommunityMessage(w, "public", pdu);
  // The lengths add up from the inside: the varbind holds 10 + 2 = 12 octets (0c), its list 14
  // (0e), the PDU three integers of 3 plus 16, so 25 (19), and the message 3 + 8 + 27 = 38 (26).
  auto want = bytes(
      "30 26 02 01 01 04 06 70 75 62 6c 69 63 a0 19 02 01 01 02 01 00 02 01 00"
      " 30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00");
  EXPECT_EQ(std::vector<uint8_t>(w.bytes().begin(), w.bytes().end()), want);

  // A response with every value type survives the trip, into a reused Pdu.
  Pdu resp;
  resp.type = PduType::kResponse;
  resp.request_id = -5;
  resp.error_status = 2;
  resp.error_index = 1;
  for (const Value& v :
       {Value::Integer(-7), Value::OctetString(std::string(300, 'z')),
        Value::ObjectIdentifier(*Oid::Parse("1.3.6.1.4.1.9.1.1")), Value::IpAddress(1, 2, 3, 4),
        Value::Counter32(5), Value::Gauge32(6), Value::TimeTicks(7), Value::Counter64(1ull << 40),
        Value::OpaqueDouble(-2.25), Value::OctetString(""), Value::Opaque(""), Value::Counter64(0),
        Value::Counter32(UINT32_MAX), Value::ObjectIdentifier(Oid{0, 0}),
        Value::Exception(Type::kEndOfMibView)}) {
    resp.varbinds.push_back({*Oid::Parse("1.3.6.1.2.1.2.2.1.2.1"), v});
  }
  EncodeCommunityMessage(w, "c", resp);
  Pdu back;
  back.varbinds.resize(20);  // storage from an earlier, larger answer
  std::span<const uint8_t> community;
  // The decoder must cut the 20 stale varbinds down to the 15 of this response and overwrite what
  // is left in them, or the comparison below fails.
  ASSERT_TRUE(DecodeCommunityMessage(w.bytes(), community, back).ok());
  EXPECT_EQ(back, resp);
  // The writer reused for a smaller message gives the same bytes as at first.
  EncodeCommunityMessage(w, "public", pdu);
  EXPECT_EQ(std::vector<uint8_t>(w.bytes().begin(), w.bytes().end()), want);

  // Every cut of the response (zero-length values, long-form lengths and all) is refused.
  EncodeCommunityMessage(w, "c", resp);
  // The cuts are taken from a copy of the message. Each one leaves the outer length promising more
  // octets than are there, so none can pass for a shorter message.
  std::vector<uint8_t> full(w.bytes().begin(), w.bytes().end());
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(DecodeCommunityMessage(std::span(full).first(n), community, back).ok()) << n;
  }
}

// A RequestPdu carries names only, a Pdu whole varbinds. Both encoders must give the same octets
// when the Pdu binds each name to Null, in the community form and in the scoped form.
TEST(BerTest, RequestsEncodeAsThePduOfTheirNamesBoundToNull) {
  std::vector<Oid> names;
  for (uint32_t i = 0; i < 60; ++i)
    names.push_back(*Oid::Parse(fmt::format("1.3.6.1.2.1.31.1.1.1.6.{}", i * 999)));
  std::vector<uint32_t> widest(Oid::kMaxLength, UINT32_MAX);  // past the inline room
  widest[0] = 1;
  widest[1] = 3;
  names.push_back(Oid(widest));
  struct Case {
    // The fields id, a and b go in the same order into both structures, and count says how many of
    // the names to send. The three rows cover one name, none, and the whole list.
    PduType type;
    int32_t id, a, b;
    size_t count;
  } cases[] = {
      {PduType::kGetRequest, 1, 0, 0, 1},
      {PduType::kGetNextRequest, INT32_MAX, 0, 0, 0},
      {PduType::kGetBulkRequest, -3, 2, 25, names.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // The request only views the names, so the vector must outlive it and must not grow while it
    // is in use.
    RequestPdu req{c.type, c.id, c.a, c.b, std::span(names).first(c.count)};
    Pdu pdu{c.type, c.id, c.a, c.b, {}};
    for (const Oid& name : req.names) pdu.varbinds.push_back({name, Value::Null()});
    ber::Writer fromRequest, fromPdu;
    EncodeCommunityMessage(fromRequest, "public", req);
    EncodeCommunityMessage(fromPdu, "public", pdu);
    EXPECT_TRUE(std::ranges::equal(fromRequest.bytes(), fromPdu.bytes()));
    EncodeScopedPdu(fromRequest, "engine", "ctx", req);
    EncodeScopedPdu(fromPdu, "engine", "ctx", pdu);
    EXPECT_TRUE(std::ranges::equal(fromRequest.bytes(), fromPdu.bytes()));
  }
}

// Starts from a Null and wraps it in one more SEQUENCE per level: nested(1) is 30 02 05 00.
// Closing at 0 puts the header around everything the fresh writer holds.
std::vector<uint8_t> nested(size_t depth) {
  std::vector<uint8_t> out = {0x05, 0x00};
  for (size_t i = 0; i < depth; ++i) {
    ber::Writer w;
    w.PutRaw(out);
    w.Close(0, 0x30);
    out.assign(w.bytes().begin(), w.bytes().end());
  }
  return out;
}

TEST(BerTest, MalformedMessagesAreRejected) {
  // The same message as in the community test above, but with the PDU tag a2 of a response in
  // place of a0. The truncated and trailing-byte rows are made from it.
  auto good = bytes(
      "30 26 02 01 01 04 06 70 75 62 6c 69 63 a2 19 02 01 01 02 01 00 02 01 00"
      " 30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00");
  auto vb = [](const char* value) {  // a response whose single varbind has this value
    // The writer fills from the back, so the parts go in last first: value before name, request-id
    // after the two error fields, and the version after the community.
    ber::Writer inner;
    inner.PutRaw(bytes(value));
    inner.PutOid(*Oid::Parse("1.3.6.1.2.1.1.1.0"));
    // The first Close makes the varbind and the second the list around it. Both can use 0 as their
    // start because nothing else has been written yet.
    inner.Close(0, 0x30);
    inner.Close(0, 0x30);
    inner.PutInteger(0);
    inner.PutInteger(0);
    inner.PutInteger(1);
    inner.Close(0, 0xa2);
    inner.PutOctets(std::string_view("public"));
    inner.PutInteger(1);
    inner.Close(0, 0x30);
    return std::vector<uint8_t>(inner.bytes().begin(), inner.bytes().end());
  };
  // The length 81 81 announces 129 octets: the 2b here and the 128 added by the loop. Since 2b
  // stands for two components, the identifier has 130.
  std::vector<uint8_t> tooLongOid = bytes("06 81 81 2b");
  for (int i = 0; i < 128; ++i) tooLongOid.push_back(0x01);
  std::string tooLongHex;
  // The octets are turned back into hex text because vb takes its value in that form. The space
  // after the last pair does no harm, as bytes skips it.
  for (uint8_t b : tooLongOid) tooLongHex += fmt::format("{:02x} ", b);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"empty", {}},
      {"one byte", bytes("30")},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"length beyond packet", bytes("30 7f 02 01 01")},
      {"huge length", bytes("30 84 ff ff ff ff 02 01 01")},
      {"five length octets", bytes("30 85 00 00 00 00 05 02 01 01")},
      {"indefinite length", bytes("30 80 02 01 01 00 00")},
      {"multi-octet tag", bytes("3f 81 00")},
      {"wrong outer tag", bytes("31 03 02 01 01")},
      {"version 1 is not v2c", bytes("30 05 02 01 00 04 00")},
      {"trailing bytes",
       [&] {
         // Works on a copy because other rows need the message intact. The outer length still says
         // 38, so the added octet lies behind the end of the message.
         auto p = good;
         p.push_back(0);
         return p;
       }()},
      {"deep nesting", nested(5000)},
      {"unknown PDU type", vb("05 00") /* patched below */},
      {"sub-id overflow", vb("06 06 2b 90 80 80 80 00")},
      {"non-minimal sub-id", vb("06 03 2b 80 01")},
      {"truncated sub-id", vb("06 02 2b 81")},
      {"empty OID", vb("06 00")},
      {"OID too long", vb(tooLongHex.c_str())},
      {"integer of nine octets", vb("02 09 01 02 03 04 05 06 07 08 09")},
      {"empty integer", vb("02 00")},
      {"Counter32 of six octets", vb("41 06 01 02 03 04 05 06")},
      {"Counter64 of ten octets", vb("46 0a 01 02 03 04 05 06 07 08 09 0a")},
      {"IpAddress of three octets", vb("40 03 0a 00 01")},
      {"Null with contents", vb("05 01 00")},
      {"constructed value", vb("30 02 05 00")},
      {"unknown value tag", vb("47 01 00")},
      {"bad opaque float", vb("44 06 9f 78 04 3f c0 00")},
  };
  // Index 12 is the "unknown PDU type" row, so a row added above it shifts the number. Octet 13 is
  // the PDU tag, after 2 octets of outer header, 3 of version and 8 of community. The row's Null
  // value is well formed, so this tag alone makes the packet bad.
  cases[12].packet[13] = 0xa4;  // an SNMPv1 trap
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pdu pdu;
    std::span<const uint8_t> community;
    base::Error err = DecodeCommunityMessage(c.packet, community, pdu);
    ASSERT_FALSE(err.ok());
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(err.message().rfind("snmp: malformed packet: ", 0), 0u) << err.message();
  }
}

TEST(BerTest, V3MessageRoundTripsAndLocatesTheDigest) {
  Pdu pdu;
  pdu.type = PduType::kGetNextRequest;
  pdu.request_id = 77;
  pdu.varbinds.push_back({*Oid::Parse("1.3.6.1.2.1.1"), Value::Null()});
  ber::Writer scoped, w;
  EncodeScopedPdu(scoped, "engine", "ctx", pdu);
  // The digest's place is held by 24 zero octets, and their number sets how much room the message
  // leaves for it.
  uint8_t zeros[24] = {};
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  V3Header h;
  h.msg_id = 9;
  h.max_size = 65507;
  h.flags = kFlagAuth | kFlagReportable;
  std::string engine = "engine", user = "user";
  // The header only points at the engine and user names, so both strings must live until the
  // message has been encoded.
  h.engine_id = {reinterpret_cast<const uint8_t*>(engine.data()), engine.size()};
  h.boots = 3;
  h.time = 1234;
  h.user = {reinterpret_cast<const uint8_t*>(user.data()), user.size()};
  h.auth_params = zeros;
  h.priv_params = salt;
  EncodeV3Message(w, h, scoped.bytes());
  // The offset is filled in by EncodeV3Message, so it can be read only after that call. It counts
  // from the start of the finished message.
  size_t offset = h.auth_offset;
  std::vector<uint8_t> msg(w.bytes().begin(), w.bytes().end());
  // Overwrites the digest's place as a signer would. Were the offset wrong, the marks would land
  // on neighbouring fields, and the checks on the decoded header below would notice.
  std::fill(msg.begin() + offset, msg.begin() + offset + 24, 0xee);

  V3Header back;
  ASSERT_TRUE(DecodeV3Message(msg, back).ok());
  EXPECT_EQ(back.msg_id, 9);
  EXPECT_EQ(back.flags, kFlagAuth | kFlagReportable);
  EXPECT_EQ(back.boots, 3);
  EXPECT_EQ(back.time, 1234);
  EXPECT_EQ(back.auth_offset, offset);
  EXPECT_EQ(back.auth_params.size(), 24u);
  EXPECT_EQ(back.auth_params[0], 0xee);
  std::span<const uint8_t> ce, cn;
  Pdu got;
  // Without the privacy flag the scoped PDU travels as plain text, so the data of the decoded
  // message can go straight to the decoder.
  ASSERT_TRUE(DecodeScopedPdu(back.data, ce, cn, got).ok());
  EXPECT_EQ(got, pdu);
  EXPECT_EQ(std::string(ce.begin(), ce.end()), "engine");
  EXPECT_EQ(std::string(cn.begin(), cn.end()), "ctx");
}

}  // namespace
}  // namespace snmp
