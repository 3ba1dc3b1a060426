// SNMP protocol data units: the request and response bodies carried by v2c and v3 messages.
//
// For GetBulk requests the two middle fields are non-repeaters and max-repetitions; for all other
// PDU types they are error-status and error-index. Plain value types.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "snmp/value.h"

namespace snmp {

enum class PduType : uint8_t {
  kGetRequest = 0xa0,
  kGetNextRequest = 0xa1,
  kResponse = 0xa2,
  kGetBulkRequest = 0xa5,
  kReport = 0xa8,
};

struct Pdu {
  PduType type = PduType::kGetRequest;
  int32_t request_id = 0;
  int32_t error_status = 0;  // non-repeaters in a GetBulk request
  int32_t error_index = 0;   // max-repetitions in a GetBulk request
  std::vector<Varbind> varbinds;

  friend bool operator==(const Pdu& a, const Pdu& b) = default;
};

// A request as it goes out: each name bound to NULL. It encodes exactly as the Pdu with those
// varbinds would, without copying the caller's names; `names` must outlive the encoding.
struct RequestPdu {
  PduType type = PduType::kGetRequest;
  int32_t request_id = 0;
  int32_t error_status = 0;  // non-repeaters in a GetBulk request
  int32_t error_index = 0;   // max-repetitions in a GetBulk request
  std::span<const Oid> names;
};

}  // namespace snmp
