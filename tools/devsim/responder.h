// Responder: turns one request datagram to one simulated device into its answer, the way an
// SNMP agent serving the device's recording would: GET, GETNEXT and GETBULK in OID order with
// the v2 exceptions, tooBig past the device's response size, SNMPv2c communities and SNMPv3 USM
// with the device's own engine id, boots and time (reports for discovery, unknown users,
// unsupported levels, wrong digests, clock skew and decryption faults).
//
// Threads: one Responder per worker thread; it caches each device's localised keys until the
// fleet changes. The fleet it reads is shared and immutable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "fleet.h"
#include "snmp/pdu.h"
#include "snmp/usm.h"
#include "snmp/usm_authority.h"

namespace devsim {

struct ResponderStats {
  uint64_t requests = 0;  // requests answered with a response PDU
  uint64_t varbinds = 0;  // varbinds in those responses
  uint64_t reports = 0;   // SNMPv3 reports sent
  uint64_t refused = 0;   // undecodable, wrong community, unknown PDU: no answer
};

class Responder {
 public:
  // Forgets cached keys; call when the fleet is replaced.
  void Reset() { keys_.clear(); }

  // The answer to `request` (modified in place for digest checks), or an empty span for none.
  // The span stays valid until the next call.
  std::span<const uint8_t> Handle(const Device& device, std::span<uint8_t> request, Clock::time_point now);

  const ResponderStats& stats() const { return stats_; }

 private:
  std::span<const uint8_t> handleV2c(const Device& device, std::span<const uint8_t> request,
                                     Clock::time_point now);
  std::span<const uint8_t> handleV3(const Device& device, std::span<uint8_t> request, Clock::time_point now);
  snmp::UsmKeys* keysFor(const Device& device);
  // Fills response_ for request_ and encodes it with `encode` within `limit` bytes.
  template <typename Encode>
  bool answer(const Device& device, Clock::time_point now, size_t limit, Encode encode);

  snmp::Pdu request_, response_;
  snmp::ber::Writer out_;
  snmp::AuthoritativeEncoder v3out_;
  std::vector<uint8_t> plain_;
  std::map<const Device*, std::unique_ptr<snmp::UsmKeys>> keys_;
  ResponderStats stats_;
};

// The response PDU for `request` from `device` at `now`, with at most `maxVarbinds` varbinds
// from a GETBULK. Exposed for tests of the lookup rules.
void BuildResponse(const Device& device, const snmp::Pdu& request, Clock::time_point now, size_t maxVarbinds,
                   snmp::Pdu& response);

}  // namespace devsim
