/*
 * Frames PDUs as v2c and v3 messages through a ber::Writer and takes such messages apart with
 * nested ber::Readers. The encoders reset the writer they are given and emit fields last to first.
 * Sending v3 takes two steps: EncodeScopedPdu first, then EncodeV3Message around its octets or
 * their ciphertext. Receiving runs the other way, with DecodeV3Message yielding the data that
 * DecodeScopedPdu reads, after decryption if the privacy flag is set. Decoders stop at the first
 * fault, so their outputs count just on success.
 */
#include "snmp/message.h"

namespace snmp {

namespace {

base::Error malformed(const char* what) { return base::Errorf("snmp: malformed packet: {}", what); }

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Strips the outer SEQUENCE and reads the version, leaving body at the field after it, where the
// v2c and v3 decoders carry on.
base::Error openMessage(std::span<const uint8_t> msg, ber::Reader& body, int64_t& version) {
  ber::Reader r(msg);
  std::span<const uint8_t> content;
  if (base::Error err = r.Expect(ber::kTagSequence, content, "message"); !err.ok()) return err;
  // The datagram must be exactly one element, so octets after the SEQUENCE are refused before the
  // version is looked at.
  if (!r.empty()) return malformed("trailing bytes after message");
  body = ber::Reader(content);
  return body.ReadInteger(version, "version");
}

}  // namespace

base::Error PeekVersion(std::span<const uint8_t> msg, int64_t& version) {
  // Reader has no default constructor, so it starts on an empty span until openMessage replaces
  // it.
  ber::Reader body({});
  return openMessage(msg, body, version);
}

namespace {

// Serves both Pdu and RequestPdu, since Writer::PutPdu is overloaded for the two.
template <typename P>
void encodeCommunityMessage(ber::Writer& w, std::string_view community, const P& pdu) {
  w.Reset();
  w.PutPdu(pdu);
  w.PutOctets(community);
  w.PutInteger(kVersion2c);
  // Mark 0 takes in everything written, which is right because the writer was reset at the start.
  w.Close(0, ber::kTagSequence);
}

template <typename P>
void encodeScopedPdu(ber::Writer& w, std::string_view context_engine_id, std::string_view context_name,
                     const P& pdu) {
  w.Reset();
  w.PutPdu(pdu);
  w.PutOctets(asBytes(context_name));
  w.PutOctets(asBytes(context_engine_id));
  w.Close(0, ber::kTagSequence);
}

}  // namespace

void EncodeCommunityMessage(ber::Writer& w, std::string_view community, const Pdu& pdu) {
  encodeCommunityMessage(w, community, pdu);
}

void EncodeCommunityMessage(ber::Writer& w, std::string_view community, const RequestPdu& pdu) {
  encodeCommunityMessage(w, community, pdu);
}

// The community comes back as a view into msg and is not compared with anything here; accepting it
// is up to the caller.
base::Error DecodeCommunityMessage(std::span<const uint8_t> msg, std::span<const uint8_t>& community,
                                   Pdu& pdu) {
  ber::Reader body({});
  int64_t version = 0;
  if (base::Error err = openMessage(msg, body, version); !err.ok()) return err;
  if (version != kVersion2c) return base::Errorf("snmp: malformed packet: version {} is not v2c", version);
  if (base::Error err = body.ReadOctets(community, "community"); !err.ok()) return err;
  if (base::Error err = ber::DecodePdu(body, pdu); !err.ok()) return err;
  if (!body.empty()) return malformed("trailing bytes after PDU");
  return {};
}

void EncodeV3Message(ber::Writer& w, V3Header& h, std::span<const uint8_t> data) {
  // Neither data nor the spans in h may point into w, because the reset gives that memory over to
  // the new message. A scoped PDU therefore has to be encoded in a different writer.
  w.Reset();
  // Ciphertext needs an OCTET STRING around it, while a plain scoped PDU is already a complete
  // element and goes in as it is.
  if (h.flags & kFlagPriv) {
    w.PutOctets(data);
  } else {
    w.PutRaw(data);
  }
  // msgSecurityParameters: an OCTET STRING wrapping the USM SEQUENCE.
  size_t secMark = w.Mark();
  // Both marks have the same value, since the SEQUENCE fills the OCTET STRING completely. The
  // inner one must be closed first.
  size_t usmMark = w.Mark();
  w.PutOctets(h.priv_params);
  size_t authEnd = w.size();  // distance from the end to the end of the auth contents
  w.PutOctets(h.auth_params);
  // Fields still to come go in front and would shift an offset from the start, so the position is
  // kept as a distance from the end until the total is known.
  size_t authFromEnd = authEnd + h.auth_params.size();
  w.PutOctets(h.user);
  w.PutInteger(h.time);
  w.PutInteger(h.boots);
  w.PutOctets(h.engine_id);
  w.Close(usmMark, ber::kTagSequence);
  w.Close(secMark, ber::kTagOctetString);
  // msgGlobalData
  size_t globalMark = w.Mark();
  w.PutInteger(kSecurityModelUsm);
  w.PutOctets(std::span<const uint8_t>(&h.flags, 1));
  w.PutInteger(h.max_size);
  w.PutInteger(h.msg_id);
  w.Close(globalMark, ber::kTagSequence);
  w.PutInteger(kVersion3);
  w.Close(0, ber::kTagSequence);
  // With 120 octets in all, 50 of them after a 12-octet digest field, authFromEnd is 62 and the
  // offset is 58. Writing more to w would make it stale.
  h.auth_offset = w.size() - authFromEnd;
}

base::Error DecodeV3Message(std::span<const uint8_t> msg, V3Header& h) {
  ber::Reader body({});
  int64_t version = 0;
  if (base::Error err = openMessage(msg, body, version); !err.ok()) return err;
  if (version != kVersion3) return base::Errorf("snmp: malformed packet: version {} is not v3", version);

  std::span<const uint8_t> global, flags, secParams;
  int32_t model = 0;
  if (base::Error err = body.Expect(ber::kTagSequence, global, "msgGlobalData"); !err.ok()) return err;
  ber::Reader g(global);
  base::Error err = g.ReadInt32(h.msg_id, "msgID");
  if (err.ok()) err = g.ReadInt32(h.max_size, "msgMaxSize");
  if (err.ok()) err = g.ReadOctets(flags, "msgFlags");
  if (err.ok()) err = g.ReadInt32(model, "msgSecurityModel");
  if (!err.ok()) return err;
  if (!g.empty()) return malformed("trailing bytes in msgGlobalData");
  // Has to come before flags[0], which would read outside an empty string.
  if (flags.size() != 1) return malformed("msgFlags is not one octet");
  h.flags = flags[0];
  // Flags of 0x02 are refused here, while 0x03 passes.
  if ((h.flags & kFlagPriv) && !(h.flags & kFlagAuth)) return malformed("privacy without authentication");
  if (model != kSecurityModelUsm) return base::Errorf("snmp: malformed packet: security model {}", model);

  if (err = body.ReadOctets(secParams, "msgSecurityParameters"); !err.ok()) return err;
  ber::Reader sp(secParams);
  std::span<const uint8_t> usm;
  if (err = sp.Expect(ber::kTagSequence, usm, "USM parameters"); !err.ok()) return err;
  if (!sp.empty()) return malformed("trailing bytes after USM parameters");
  ber::Reader u(usm);
  err = u.ReadOctets(h.engine_id, "msgAuthoritativeEngineID");
  if (err.ok()) err = u.ReadInt32(h.boots, "msgAuthoritativeEngineBoots");
  if (err.ok()) err = u.ReadInt32(h.time, "msgAuthoritativeEngineTime");
  if (err.ok()) err = u.ReadOctets(h.user, "msgUserName");
  if (err.ok()) err = u.ReadOctets(h.auth_params, "msgAuthenticationParameters");
  if (err.ok()) err = u.ReadOctets(h.priv_params, "msgPrivacyParameters");
  if (!err.ok()) return err;
  if (!u.empty()) return malformed("trailing bytes in USM parameters");
  // ReadInt32 lets negative numbers through, but both counters start at 0, so the lower bound is
  // enforced here.
  if (h.boots < 0 || h.time < 0) return malformed("negative engine boots or time");
  // auth_params is a view into msg, so the pointer difference is its offset. The digest is
  // computed with these octets zeroed, which is why their position matters and not just their
  // contents.
  h.auth_offset = static_cast<size_t>(h.auth_params.data() - msg.data());

  if (h.flags & kFlagPriv) {
    err = body.ReadOctets(h.data, "encryptedPDU");
  } else {
    // The plain form keeps the element's own header, because DecodeScopedPdu expects to read the
    // SEQUENCE itself. Its length is what Next consumed: 80 octets before and 0 after give 80.
    std::span<const uint8_t> before = body.rest();
    uint8_t tag = 0;
    std::span<const uint8_t> content;
    err = body.Next(tag, content);
    if (err.ok() && tag != ber::kTagSequence) err = malformed("scoped PDU is not a sequence");
    if (err.ok()) h.data = before.first(before.size() - body.rest().size());
  }
  if (!err.ok()) return err;
  if (!body.empty()) return malformed("trailing bytes after msgData");
  return {};
}

void EncodeScopedPdu(ber::Writer& w, std::string_view context_engine_id, std::string_view context_name,
                     const Pdu& pdu) {
  encodeScopedPdu(w, context_engine_id, context_name, pdu);
}

void EncodeScopedPdu(ber::Writer& w, std::string_view context_engine_id, std::string_view context_name,
                     const RequestPdu& pdu) {
  encodeScopedPdu(w, context_engine_id, context_name, pdu);
}

base::Error DecodeScopedPdu(std::span<const uint8_t> data, std::span<const uint8_t>& context_engine_id,
                            std::span<const uint8_t>& context_name, Pdu& pdu) {
  ber::Reader r(data);
  std::span<const uint8_t> scoped;
  if (base::Error err = r.Expect(ber::kTagSequence, scoped, "scoped PDU"); !err.ok()) return err;
  ber::Reader s(scoped);
  base::Error err = s.ReadOctets(context_engine_id, "contextEngineID");
  if (err.ok()) err = s.ReadOctets(context_name, "contextName");
  if (err.ok()) err = ber::DecodePdu(s, pdu);
  if (!err.ok()) return err;
  // This looks at the reader inside the SEQUENCE, so leftovers there are a fault, while octets
  // after the SEQUENCE stay in r and are ignored.
  if (!s.empty()) return malformed("trailing bytes after PDU");
  return {};
}

}  // namespace snmp
