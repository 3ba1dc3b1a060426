// Feeds arbitrary datagrams to the SNMP message decoders, v2c and v3. For v3 it also checks the
// digest and decrypts with the keys of the interop test's user (the seed corpus comes from that
// run, so mutated ciphertexts reach the scoped-PDU decoder). Whatever decodes must re-encode to
// bytes that decode to the same encoding again, and every name must survive OID text and back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "snmp/message.h"
#include "snmp/usm.h"

namespace {

using snmp::Pdu;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void checkRoundTrip(const Pdu& pdu) {
  // Every decoded name prints to text that parses back to it.
  for (const snmp::Varbind& vb : pdu.varbinds) {
    auto again = snmp::Oid::Parse(vb.name.ToString());
    if (!again.ok() || !(*again == vb.name)) std::abort();
  }
  snmp::ber::Writer first, second;
  EncodeCommunityMessage(first, "c", pdu);
  Pdu again;
  std::span<const uint8_t> community;
  if (!DecodeCommunityMessage(first.bytes(), community, again).ok()) std::abort();
  EncodeCommunityMessage(second, "c", again);
  if (first.size() != second.size() ||
      !std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin())) {
    std::abort();
  }
}

snmp::UsmKeys& keys() {
  static std::unique_ptr<snmp::UsmKeys> k = [] {
    snmp::V3Params p;
    p.user = "sha256aes128";
    p.level = snmp::SecurityLevel::kAuthPriv;
    p.auth = snmp::AuthProtocol::kSha256;
    p.auth_pass = "auth-pass-phrase";
    p.priv = snmp::PrivProtocol::kAes128;
    p.priv_pass = "priv-pass-phrase";
    return std::move(
        *snmp::UsmKeys::New(p, bytesOf(std::string_view("\x80\x00\x1f\x88\x04interop-engine", 19))));
  }();
  return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Pdu pdu;
  std::span<const uint8_t> community;
  if (DecodeCommunityMessage(in, community, pdu).ok()) checkRoundTrip(pdu);

  std::vector<uint8_t> msg(data, data + size);
  snmp::V3Header h;
  if (!DecodeV3Message(msg, h).ok()) return 0;
  std::span<const uint8_t> scoped = h.data;
  std::vector<uint8_t> plain;
  if (h.flags & snmp::kFlagPriv) {
    if (!keys().Decrypt(h.boots, h.time, h.priv_params, h.data, plain).ok()) return 0;
    scoped = plain;
  }
  std::span<const uint8_t> contextEngine, contextName;
  if (DecodeScopedPdu(scoped, contextEngine, contextName, pdu).ok()) checkRoundTrip(pdu);
  if (h.auth_params.size() == keys().digestLength()) (void)keys().Verify(msg, h.auth_offset);
  return 0;
}
