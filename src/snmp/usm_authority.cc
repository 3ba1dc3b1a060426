/*
 * Checks incoming SNMPv3 requests for an authoritative engine and encodes what it sends back. A
 * request passes engine id, digest, clock and decryption checks in that order, stopping at the
 * first failure, whose result then selects the report's OID. Encoding runs the other way: scoped
 * PDU, optional encryption, whole message, then the digest over it.
 */
#include "snmp/usm_authority.h"

#include <algorithm>
#include <cstdlib>

namespace snmp {

const Oid kUsmStatsUnsupportedSecLevels{1, 3, 6, 1, 6, 3, 15, 1, 1, 1, 0};
const Oid kUsmStatsNotInTimeWindows{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};
const Oid kUsmStatsUnknownUserNames{1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0};
const Oid kUsmStatsUnknownEngineIDs{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0};
const Oid kUsmStatsWrongDigests{1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0};
const Oid kUsmStatsDecryptionErrors{1, 3, 6, 1, 6, 3, 15, 1, 1, 6, 0};

UsmCheck CheckRequest(std::span<uint8_t> msg, const V3Header& h, const EngineClock& engine, UsmKeys* keys,
                      std::vector<uint8_t>& plain, std::span<const uint8_t>& scoped) {
  // The four-iterator form also compares lengths, so an id that is only a prefix of the engine's
  // does not match.
  if (!std::equal(h.engine_id.begin(), h.engine_id.end(), engine.engine_id.begin(), engine.engine_id.end()))
    return UsmCheck::kUnknownEngineId;
  scoped = h.data;
  if ((h.flags & kFlagAuth) == 0) return UsmCheck::kOk;
  if (keys == nullptr || !keys->Verify(msg, h.auth_offset)) return UsmCheck::kWrongDigest;
  // Widening to 64 bits keeps the subtraction from overflowing. With the engine at 1000, times 850
  // to 1150 pass and 1151 fails.
  if (h.boots != engine.boots || std::abs(static_cast<int64_t>(h.time) - engine.time) > kTimeWindowSeconds)
    return UsmCheck::kNotInTimeWindow;
  if ((h.flags & kFlagPriv) == 0) return UsmCheck::kOk;
  if (!keys->Decrypt(h.boots, h.time, h.priv_params, h.data, plain).ok()) return UsmCheck::kDecryptionError;
  // The span points into `plain`, so the caller must keep that vector unchanged while reading
  // `scoped`.
  scoped = plain;
  return UsmCheck::kOk;
}

const Oid& ReportOid(UsmCheck check) {
  switch (check) {
    case UsmCheck::kUnknownEngineId:
      return kUsmStatsUnknownEngineIDs;
    case UsmCheck::kWrongDigest:
      return kUsmStatsWrongDigests;
    case UsmCheck::kNotInTimeWindow:
      return kUsmStatsNotInTimeWindows;
    case UsmCheck::kDecryptionError:
    case UsmCheck::kOk:
      break;
  }
  return kUsmStatsDecryptionErrors;
}

bool ReportIsAuthenticated(UsmCheck check) { return check == UsmCheck::kNotInTimeWindow; }

base::Error AuthoritativeEncoder::Encode(const AuthoritativeMessage& m, const Pdu& pdu) {
  const std::string_view engineId(reinterpret_cast<const char*>(m.engine.engine_id.data()),
                                  m.engine.engine_id.size());
  scoped_.Reset();
  out_.Reset();
  EncodeScopedPdu(scoped_, engineId, m.context, pdu);
  const bool auth = (m.flags & kFlagAuth) != 0;
  const bool priv = (m.flags & kFlagPriv) != 0;
  if ((auth || priv) && m.keys == nullptr) return base::Errorf("snmp: a protected message needs keys");
  uint8_t zeros[64] = {};
  uint8_t salt[8];
  // Encryption's IV includes this counter, so messages from one encoder within the same second
  // still get different IVs.
  ++salt_;
  // Most significant octet first: a counter of 258 ends in the octets 01 02.
  for (int i = 0; i < 8; ++i) salt[i] = static_cast<uint8_t>(salt_ >> (56 - 8 * i));
  V3Header h;
  h.msg_id = m.msg_id;
  h.max_size = 65507;
  h.flags = m.flags & (kFlagAuth | kFlagPriv);
  h.engine_id = m.engine.engine_id;
  h.boots = m.engine.boots;
  h.time = m.engine.time;
  h.user = {reinterpret_cast<const uint8_t*>(m.user.data()), m.user.size()};
  // Zeros reserve the digest's space, since the digest is computed with that field zeroed and then
  // written over it.
  if (auth) h.auth_params = {zeros, m.keys->digestLength()};
  std::span<const uint8_t> data = scoped_.bytes();
  if (priv) {
    h.priv_params = salt;
    if (base::Error err = m.keys->Encrypt(h.boots, h.time, salt, data, cipher_); !err.ok()) return err;
    data = cipher_;
  }
  EncodeV3Message(out_, h, data);
  if (auth) return m.keys->Sign(out_.mutableBytes(), h.auth_offset);
  return {};
}

}  // namespace snmp
