// What agentctl makes of the agent's answers: decoding a JSON-RPC answer body
// and turning results into text for a person.
//
//   base::Result<nlohmann::json> r = agentctl::DecodeAnswer(body, id);
//   std::string text = agentctl::FormatStatus({.version = v, .ticks = t, .counters = c, .config = cfg});
//
// Everything here is a pure function of its input and reads answers
// defensively: a missing member, a member of the wrong type or an answer of an
// unexpected shape shows as "?" or as an error value, never as a crash. Text
// that comes from the agent is cut and stripped of control characters before
// it is printed. Reentrant.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agentctl {

// The `result` of a JSON-RPC answer to the request with `id`, or an error for
// an answer that is not JSON, not an answer to that request, or an error object.
base::Result<nlohmann::json> DecodeAnswer(std::string_view body, int64_t id);

// The `ticks` member of the plain "/ping" path's answer.
base::Result<uint64_t> DecodePingTicks(std::string_view body);

// Agent text made safe for a terminal: control characters become '?', and at
// most `limit` bytes are kept ("..." marks a cut).
std::string Printable(std::string_view text, size_t limit = 200);

// "3d 4h05m06s", "4h05m06s", "5m06s", "6s".
std::string FormatUptime(uint64_t seconds);

struct StatusInputs {
  std::string endpoint;           // where the answers came from
  nlohmann::json version;         // get_version
  std::optional<uint64_t> ticks;  // "/ping" ticks, absent when the path did not answer
  nlohmann::json counters;        // get_counters with zero = true
  nlohmann::json config;          // get_config
  nlohmann::json usage;           // get_resource_usage
};

// The status page: agent, uptime, resident memory and CPU, versions, backend
// reachability, tasks by cadence with the task outcomes, the publisher's and
// event reporter's queues.
std::string FormatStatus(const StatusInputs& in);

// The counters answer ({database: {counter: value}}) as an aligned table.
base::Result<std::string> FormatCounters(const nlohmann::json& values);

// The loggers answer ([{service, level}]) as a table.
base::Result<std::string> FormatLoggers(const nlohmann::json& loggers);

}  // namespace agentctl
