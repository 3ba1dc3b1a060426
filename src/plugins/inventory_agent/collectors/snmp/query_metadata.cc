/*
 * Turns the outcome and counters of an SNMP run into reportable values: an error becomes a status
 * string, a time point becomes RFC 3339 text, and QueryMetadataJson copies the record into ordered
 * JSON, using FormatRfc3339Local for both times. No state is kept between calls.
 */
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"

#include <fmt/format.h>

#include <ctime>

#include "snmp/session.h"

namespace inventory_agent::collectors::snmp {

// ERROR_INCOMPLETE is never produced here; a caller that wants it has to set it itself.
QueryStatus ClassifySnmpError(const base::Error& err) {
  if (err.ok()) return QueryStatus(kQueryStatusOK);
  if (base::Is(err, ::snmp::kErrTimeout)) return QueryStatus(kQueryStatusTimeout);
  if (base::Is(err, ::snmp::kErrAuthentication)) return QueryStatus(kQueryStatusCreds);
  if (base::Is(err, ::snmp::kErrNoSuchHost)) return QueryStatus(kQueryStatusTarget);
  return QueryStatus(kQueryStatusOther);
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // A non-zero frac guarantees a digit to keep: 500000000 becomes "5", 1000 becomes "000001".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is split off before dividing: -12600 s gives "-03:30".
    const long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

nlohmann::ordered_json QueryMetadataJson(const QueryMetadata& m) {
  nlohmann::ordered_json j;
  j["requestCount"] = m.RequestCount;
  j["responseCount"] = m.ResponseCount;
  j["oidsRequested"] = m.OidsRequested;
  j["oidsReceived"] = m.OidsReceived;
  j["oidsBound"] = m.OidsBound;
  j["bytesSent"] = m.BytesSent;
  j["bytesReceived"] = m.BytesReceived;
  j["queryTimeMs"] = m.QueryTimeMs;
  j["status"] = m.Status;
  if (!m.ErrorMessage.empty()) j["errorMessage"] = m.ErrorMessage;
  j["startedAt"] = FormatRfc3339Local(m.StartedAt);
  j["completedAt"] = FormatRfc3339Local(m.CompletedAt);
  return j;
}

}  // namespace inventory_agent::collectors::snmp
