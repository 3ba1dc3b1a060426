// The authoritative side of the user-based security model, as an agent runs it: checking an
// incoming SNMPv3 request against the engine's id, clock and a user's keys, and encoding the
// answers and reports the engine sends back (RFC 3414 sections 3.2 and 3.1).
//
//   V3Header h;  DecodeV3Message(msg, h);
//   std::span<const uint8_t> scoped;
//   UsmCheck c = CheckRequest(msg, h, engine, keys, plain, scoped);
//   if (c != UsmCheck::kOk) { enc.Encode(ReportFor(c, h, engine), report pdu); ... }
//
// The caller picks the user's keys and decides on the user and security level itself. No shared
// state; an AuthoritativeEncoder belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "snmp/message.h"
#include "snmp/usm.h"

namespace snmp {

// The usmStats counters that name a report's reason.
extern const Oid kUsmStatsUnsupportedSecLevels;
extern const Oid kUsmStatsNotInTimeWindows;
extern const Oid kUsmStatsUnknownUserNames;
extern const Oid kUsmStatsUnknownEngineIDs;
extern const Oid kUsmStatsWrongDigests;
extern const Oid kUsmStatsDecryptionErrors;

// Seconds an authentic message's time may lie from the engine's own.
inline constexpr int32_t kTimeWindowSeconds = 150;

struct EngineClock {
  std::span<const uint8_t> engine_id;
  int32_t boots = 0;
  int32_t time = 0;
};

enum class UsmCheck : uint8_t { kOk, kUnknownEngineId, kWrongDigest, kNotInTimeWindow, kDecryptionError };

// Checks `msg` (decoded into `h`) for `engine`. `keys` may be null when the message asks for no
// authentication. The digest is verified in place (the field is zeroed). On kOk, `scoped` spans
// the scoped PDU: inside `msg`, or inside `plain` after decryption.
UsmCheck CheckRequest(std::span<uint8_t> msg, const V3Header& h, const EngineClock& engine, UsmKeys* keys,
                      std::vector<uint8_t>& plain, std::span<const uint8_t>& scoped);

// The usmStats OID a report for `check` carries, and whether the report is authenticated
// (only notInTimeWindow is: the requester needs an authentic clock to resynchronise).
const Oid& ReportOid(UsmCheck check);
bool ReportIsAuthenticated(UsmCheck check);

// One message from the authoritative engine.
struct AuthoritativeMessage {
  EngineClock engine;
  int32_t msg_id = 0;
  uint8_t flags = 0;         // kFlagAuth / kFlagPriv as the message is protected
  std::string_view user;     // empty for unauthenticated reports
  UsmKeys* keys = nullptr;   // required when flags ask for protection
  std::string_view context;  // context name; the context engine is the engine itself
};

// Encodes answers and reports, reusing its buffers from message to message.
class AuthoritativeEncoder {
 public:
  base::Error Encode(const AuthoritativeMessage& m, const Pdu& pdu);
  std::span<const uint8_t> bytes() const { return out_.bytes(); }

 private:
  ber::Writer scoped_, out_;
  std::vector<uint8_t> cipher_;
  uint64_t salt_ = 0;
};

}  // namespace snmp
