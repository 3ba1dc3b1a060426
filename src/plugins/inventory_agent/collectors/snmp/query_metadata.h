// Query statistics of one SNMP collection run, and the status derived from its
// outcome.
//
// Client::Finalize fills a QueryMetadata from the client's counters;
// QueryMetadataJson gives its JSON form (the "snmpMeta" member of collection
// responses). ClassifySnmpError maps a failure to a QueryStatus.
// Plain values and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/inventory_agent/collectors/snmp/session_iface.h"

namespace inventory_agent::collectors::snmp {

using QueryStatus = std::string;
inline constexpr std::string_view kQueryStatusOK = "OK";
inline constexpr std::string_view kQueryStatusTimeout = "ERROR_TIMEOUT";
inline constexpr std::string_view kQueryStatusCreds = "ERROR_CREDS";
inline constexpr std::string_view kQueryStatusTarget = "ERROR_TARGET";
inline constexpr std::string_view kQueryStatusOther = "ERROR_OTHER";
inline constexpr std::string_view kQueryStatusIncomplete = "ERROR_INCOMPLETE";

struct QueryMetadata {
  uint64_t RequestCount = 0;
  uint64_t ResponseCount = 0;
  uint64_t OidsRequested = 0;
  uint64_t OidsReceived = 0;
  uint64_t OidsBound = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  int64_t QueryTimeMs = 0;
  QueryStatus Status;
  std::string ErrorMessage;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point CompletedAt;
  // Answers the engine discarded: a device that sends garbage or answers with
  // the wrong keys shows here, not only as a timeout. Not part of the JSON
  // form, whose keys are fixed; the collectors count it and snmpq prints it.
  PacketDrops PacketsDropped;
};

// "OK" without error; otherwise by the engine's sentinel found in the chain:
// a timeout gives ERROR_TIMEOUT, an authentication failure ERROR_CREDS, an
// unknown host ERROR_TARGET, anything else ERROR_OTHER.
QueryStatus ClassifySnmpError(const base::Error& err);

// Keys in record order; "errorMessage" omitted when empty; times as RFC 3339
// in the host's zone with up to nanosecond fractions.
nlohmann::ordered_json QueryMetadataJson(const QueryMetadata& m);

// RFC 3339 text of `t` in the host's local zone: fractional seconds with
// trailing zeros dropped, "Z" for UTC, otherwise the offset.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace inventory_agent::collectors::snmp
