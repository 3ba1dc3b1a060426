// SNMP message framing: the SNMPv2c community message and the SNMPv3 message with its USM
// security parameters (RFC 3412, RFC 3414), without the cryptography (see usm.h).
//
// Decoding works in place: the decoded views point into the caller's datagram, which must
// outlive them. No shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "snmp/ber.h"
#include "snmp/pdu.h"

namespace snmp {

inline constexpr int64_t kVersion2c = 1;
inline constexpr int64_t kVersion3 = 3;
inline constexpr int64_t kSecurityModelUsm = 3;

inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;
inline constexpr uint8_t kFlagReportable = 0x04;

// msgVersion of a message, read without decoding the rest.
base::Error PeekVersion(std::span<const uint8_t> msg, int64_t& version);

// SNMPv2c: SEQUENCE { version, community, PDU }.
void EncodeCommunityMessage(ber::Writer& w, std::string_view community, const Pdu& pdu);
void EncodeCommunityMessage(ber::Writer& w, std::string_view community, const RequestPdu& pdu);
base::Error DecodeCommunityMessage(std::span<const uint8_t> msg, std::span<const uint8_t>& community,
                                   Pdu& pdu);

// The header and security parameters of an SNMPv3 message.
struct V3Header {
  int32_t msg_id = 0;
  int32_t max_size = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> engine_id;
  int32_t boots = 0;
  int32_t time = 0;
  std::span<const uint8_t> user;
  std::span<const uint8_t> auth_params;
  std::span<const uint8_t> priv_params;
  // Offset of auth_params' contents from the start of the message (for digest checks).
  size_t auth_offset = 0;
  // The scoped PDU element when not encrypted, else the ciphertext (OCTET STRING contents).
  std::span<const uint8_t> data;
};

// Encodes an SNMPv3 message. `data` is the encoded scoped PDU, or the ciphertext when the
// privacy flag is set. `header.auth_params` must hold the placeholder (zeros) the digest goes
// into; on return header.auth_offset gives its position in w.bytes().
void EncodeV3Message(ber::Writer& w, V3Header& header, std::span<const uint8_t> data);
base::Error DecodeV3Message(std::span<const uint8_t> msg, V3Header& header);

// ScopedPDU: SEQUENCE { contextEngineID, contextName, PDU }.
void EncodeScopedPdu(ber::Writer& w, std::string_view context_engine_id, std::string_view context_name,
                     const Pdu& pdu);
void EncodeScopedPdu(ber::Writer& w, std::string_view context_engine_id, std::string_view context_name,
                     const RequestPdu& pdu);
// Decodes the scoped PDU element at the start of `data` (trailing bytes are tolerated, since
// decrypted data may carry padding).
base::Error DecodeScopedPdu(std::span<const uint8_t> data, std::span<const uint8_t>& context_engine_id,
                            std::span<const uint8_t>& context_name, Pdu& pdu);

}  // namespace snmp
