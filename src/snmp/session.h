// Session: one SNMP conversation with one agent over UDP, SNMPv2c or SNMPv3 (USM).
//
// Session::Connect(ctx, params) resolves the target and opens the socket; for SNMPv3 it also runs
// engine-id discovery and localises the keys (once per session). Get / GetNext / GetBulk then send
// one request each, retransmit on timeout as configured, match the answer by request-id (and by
// msgID for SNMPv3) and return the response PDU's error-status, error-index and varbinds. A late,
// duplicated or foreign datagram is dropped, never taken for the answer. Every wait ends at once
// when the request's context ends, with that context's error.
//
// Errors (callers tell them apart with base::Is and the sentinels below):
//   "request timeout (after N retries)"                 wraps kErrTimeout: no answer after the
//                                                        last retry
//   "snmp: authentication failure: ..."                  wraps kErrAuthentication: wrong digest,
//                                                        unknown user, decryption error,
//                                                        unsupported security level
//   "error establishing connection to host: lookup H: no such host"   wraps kErrNoSuchHost;
//                                                        other resolver and socket errors alike
//   "oid count (N) is greater than MaxOids (60)"         too many OIDs in one request
//   the context's own error                              cancelled or past its deadline
//
// An authentic SNMPv3 message whose engine boots and time lie outside the time window (RFC 3414,
// 3.2.7) is discarded like a forged one; the agent's own notInTimeWindow reports re-synchronise
// the clock estimate. Discarded datagrams are counted by kind in Stats().
//
// Time: retransmission deadlines and the estimate of the agent's engine time come from the
// base::TimeSource the session is given (the real clocks by default), so tests run the engine
// on a simulated clock together with a scripted transport.
//
// Threads: a session is used by one thread at a time; sessions share no mutable state, so many
// may run concurrently on different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time_source.h"
#include "snmp/oid.h"
#include "snmp/pdu.h"
#include "snmp/transport.h"
#include "snmp/value.h"

namespace snmp {

extern const base::Error kErrTimeout;         // "request timeout"
extern const base::Error kErrAuthentication;  // "snmp: authentication failure"
extern const base::Error kErrNoSuchHost;      // "no such host"

enum class Version : uint8_t { kV2c, kV3 };
enum class SecurityLevel : uint8_t { kNoAuthNoPriv, kAuthNoPriv, kAuthPriv };
// usmHMAC192SHA256AuthProtocol, usmHMAC256SHA384AuthProtocol, usmHMAC384SHA512AuthProtocol.
enum class AuthProtocol : uint8_t { kNone, kSha256, kSha384, kSha512 };
// AES in CFB-128 mode (RFC 3826) with 128, 192 or 256-bit keys.
enum class PrivProtocol : uint8_t { kNone, kAes128, kAes192, kAes256 };

// The user-based security settings of an SNMPv3 session.
struct V3Params {
  std::string user;  // msgUserName
  SecurityLevel level = SecurityLevel::kNoAuthNoPriv;
  AuthProtocol auth = AuthProtocol::kNone;
  std::string auth_pass;
  PrivProtocol priv = PrivProtocol::kNone;
  std::string priv_pass;
  std::string context_name;
};

struct SessionParams {
  std::string target;  // host name, IPv4 or IPv6 address
  uint16_t port = 161;
  Version version = Version::kV2c;
  std::string community;                             // SNMPv2c
  V3Params v3;                                       // SNMPv3
  base::Duration timeout = std::chrono::seconds(5);  // per attempt; not positive means 5 s
  int retries = 2;                // retransmissions after the first attempt; negative means 0
  uint32_t max_repetitions = 10;  // defaults of the GetBulk overload without them
  uint32_t non_repeaters = 0;
  size_t max_oids = 60;  // OIDs per request; 0 means 60
};

// The outcome of one request: the agent's answer.
struct Response {
  int32_t error_status = 0;
  int32_t error_index = 0;
  std::vector<Varbind> varbinds;
};

// Traffic of one session. Discovery and time-synchronisation exchanges count too.
struct SessionStats {
  uint64_t requests = 0;   // requests issued (not counting retransmissions)
  uint64_t retries = 0;    // retransmissions
  uint64_t timeouts = 0;   // requests that failed with the timeout error
  uint64_t responses = 0;  // answers accepted
  // Datagrams received and discarded, by why: well-formed but not for the request in flight
  // (late, duplicated, another request's id); not decodable (or for another protocol version);
  // failing the community, user, digest, decryption or time-window checks. A peer that only
  // sends garbage shows here rather than as a plain timeout.
  uint64_t dropped_stray = 0;
  uint64_t dropped_malformed = 0;
  uint64_t dropped_unauthentic = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;

  uint64_t dropped() const { return dropped_stray + dropped_malformed + dropped_unauthentic; }
};

// Opens the datagram channel of a session to host:port (DialUdp by default).
using Dialer = std::function<base::Result<std::unique_ptr<Transport>>(
    const base::Context& ctx, const std::string& host, uint16_t port)>;

// What a session takes from its surroundings; tests replace both.
struct SessionEnv {
  const base::TimeSource* time = &base::RealTimeSource();  // must outlive the session
  Dialer dial;                                             // empty: DialUdp
};

class Session {
 public:
  // Resolves params.target, opens a UDP socket and, for SNMPv3, discovers the agent's engine,
  // all under `ctx`: its end stops the lookup and the discovery at once.
  static base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, const SessionParams& params,
                                                        const SessionEnv& env = {});
  // The same over a given transport (tests inject one that misbehaves on command), whose
  // deadlines are instants of `time`.
  static base::Result<std::unique_ptr<Session>> Connect(
      const base::Context& ctx, const SessionParams& params, std::unique_ptr<Transport> transport,
      const base::TimeSource& time = base::RealTimeSource());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Each request fills `out` (reusing its storage) with the agent's answer; after a failed call
  // it holds no varbinds. An error status in the answer is data, not an error of the call.
  base::Error Get(const base::Context& ctx, std::span<const Oid> oids, Response& out);
  base::Error GetNext(const base::Context& ctx, std::span<const Oid> oids, Response& out);
  base::Error GetBulk(const base::Context& ctx, uint32_t non_repeaters, uint32_t max_repetitions,
                      std::span<const Oid> oids, Response& out);

  // Convenience forms returning a fresh Response.
  base::Result<Response> Get(const base::Context& ctx, std::span<const Oid> oids);
  base::Result<Response> GetNext(const base::Context& ctx, std::span<const Oid> oids);
  base::Result<Response> GetBulk(const base::Context& ctx, uint32_t non_repeaters, uint32_t max_repetitions,
                                 std::span<const Oid> oids);
  // GetBulk with the session's default non-repeaters and max-repetitions.
  base::Result<Response> GetBulk(const base::Context& ctx, std::span<const Oid> oids);

  // The agent's authoritative engine id (raw octets) once SNMPv3 discovery has run; empty for
  // SNMPv2c.
  const std::string& EngineID() const;
  const SessionStats& Stats() const;
  const SessionParams& Params() const;

  // Releases the socket; later requests fail. Idempotent.
  void Close();

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  base::Error request(const base::Context& ctx, PduType type, int32_t a, int32_t b, std::span<const Oid> oids,
                      Response& out);
  std::unique_ptr<Impl> impl_;
};

}  // namespace snmp
