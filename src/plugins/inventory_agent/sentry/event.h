// The error and crash events the agent posts to the backend's event endpoint.
//
// An Event is the request body: who (agent id, host, process), when, what
// (kind, severity, message, stack text and the frames parsed from it) and
// which build. ParseStacktrace reads the frames of a stack text; encode an
// event with base::EncodeJson (keys in the order below, empty members left out).
//
//   Event ev = ...;                  // normally built by the Sentry reporter
//   if (auto err = ev.Validate(); !err.ok()) ...
//   auto body = base::EncodeJson(ev);
//
// Plain values: copy them freely; the functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time_format.h"

namespace inventory_agent::sentry {

inline constexpr const char* kEventTypeError = "error";
inline constexpr const char* kEventTypePanic = "panic";
inline constexpr const char* kSeverityError = "error";
inline constexpr const char* kSeverityFatal = "fatal";

// An instant written as UTC RFC 3339 with up to nine fraction digits; the
// zero instant counts as empty.
struct EventTime {
  base::SystemTime t{};
  bool IsZero() const { return t.time_since_epoch().count() == 0; }
};

}  // namespace inventory_agent::sentry

namespace base {

template <>
struct JsonCodec<inventory_agent::sentry::EventTime> {
  static Error Decode(JsonReader& r, inventory_agent::sentry::EventTime& v) {
    std::string text;
    if (Error err = r.ReadString(text); !err.ok()) return err;
    Result<SystemTime> t = ParseRFC3339(text);
    if (!t.ok()) return r.Fail("expected an RFC 3339 time");
    v.t = *t;
    return {};
  }
  static void Encode(JsonWriter& w, const inventory_agent::sentry::EventTime& v) {
    w.String(FormatRFC3339Nano(v.t));
  }
  static bool IsEmpty(const inventory_agent::sentry::EventTime& v) { return v.IsZero(); }
};

}  // namespace base

namespace inventory_agent::sentry {

struct StackFrame {
  std::string Function{};
  std::string File{};
  int64_t Line = 0;
  std::string Offset{};

  friend bool operator==(const StackFrame&, const StackFrame&) = default;
  friend auto JsonFields(base::JsonTag<StackFrame>) {
    return base::Fields(base::Field("function", &StackFrame::Function, base::kOmitEmpty),
                        base::Field("file", &StackFrame::File, base::kOmitEmpty),
                        base::Field("line", &StackFrame::Line, base::kOmitEmpty),
                        base::Field("offset", &StackFrame::Offset, base::kOmitEmpty));
  }
};

struct Event {
  std::string AgentID{};
  EventTime Timestamp{};
  std::string EventType{};
  std::string Severity{};
  std::string Message{};
  std::string Stacktrace{};
  std::vector<StackFrame> StackFrames{};
  std::string OS{};
  std::string Arch{};
  std::string Hostname{};
  int64_t PID = 0;
  int64_t UptimeSec = 0;
  std::string Environment{};
  std::string Release{};
  std::string Component{};
  std::string BuildGitSHA{};
  std::map<std::string, std::string> Tags{};

  // "agent_id is required", "event_type is required", "timestamp is required".
  base::Error Validate() const;

  friend auto JsonFields(base::JsonTag<Event>) {
    using E = Event;
    using base::Field;
    using base::kOmitEmpty;
    return base::Fields(
        Field("agentId", &E::AgentID), Field("timestamp", &E::Timestamp), Field("eventType", &E::EventType),
        Field("severity", &E::Severity, kOmitEmpty), Field("message", &E::Message, kOmitEmpty),
        Field("stacktrace", &E::Stacktrace, kOmitEmpty), Field("stackFrames", &E::StackFrames, kOmitEmpty),
        Field("os", &E::OS, kOmitEmpty), Field("arch", &E::Arch, kOmitEmpty),
        Field("hostname", &E::Hostname, kOmitEmpty), Field("pid", &E::PID, kOmitEmpty),
        Field("uptimeSec", &E::UptimeSec, kOmitEmpty), Field("environment", &E::Environment, kOmitEmpty),
        Field("release", &E::Release, kOmitEmpty), Field("component", &E::Component, kOmitEmpty),
        Field("buildGitSha", &E::BuildGitSHA, kOmitEmpty), Field("tags", &E::Tags, kOmitEmpty));
  }
};

// The word that opens a thread's header line in a stack text ("thread main [signal]:").
inline constexpr std::string_view kStackHeaderWord = "thread";

// The frames of a stack text. Two forms are read:
//  - the core's capture, one frame per line: '#3 core::Fn(int) (inventory-agent+0x1c2f)'
//    gives function 'core::Fn(int)', file 'inventory-agent', offset '+0x1c2f';
//  - pairs of a function line and a location line 'path/file.cc:42 +0x1c',
//    where a leading "created by " is dropped from the function; a location
//    without a file or a positive line gives no frame (both lines are used up).
// Empty lines and thread header lines are skipped.
std::vector<StackFrame> ParseStacktrace(std::string_view text);

}  // namespace inventory_agent::sentry
