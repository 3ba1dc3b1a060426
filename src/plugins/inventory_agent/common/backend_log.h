// Logging helpers of the backend modules: the per-module logger, the process-wide
// backend-trace switch and the wire dumps of backend requests and responses.
//
//   core::Logger& log = LoggerCreate("configFetcher", common.Verbose);
//   DumpRequest("CONFIG-FETCHER-REQUEST", &req, &log);   // no-op unless tracing
//
// A dump is the HTTP/1.1 text form of the message as it goes over the wire, with
// every sensitive header masked and the body redacted, logged at debug level.
// Thread contract: everything here may be called from any thread; the trace
// switch is a relaxed atomic (it orders nothing else).
#pragma once

#include <string>
#include <string_view>

#include "core/logger.h"
#include "plugins/inventory_agent/common/http_client.h"

namespace inventory_agent::common {

// The named logger (with caller annotation) at debug level when `verbose`, else info.
core::Logger& LoggerCreate(std::string_view name, bool verbose);
// What every module does when the common section's `verbose` changes.
void ApplyVerbose(core::Logger& logger, bool verbose);

bool BackendTraceEnabled();
void SetBackendTraceEnabled(bool on);

inline constexpr size_t kMaxDumpBytes = 10240;

// The wire text of a request (request line, the headers the transport adds,
// the caller's headers, body) and of a response, masked and redacted, cut to
// kMaxDumpBytes plus "\n... (truncated)".
std::string RenderRequestDump(const HttpRequest& req);
std::string RenderResponseDump(const HttpResponse& resp);

// Log the renderings under `tag` when tracing is on; a null message logs a
// warning, a null logger does nothing.
void DumpRequest(std::string_view tag, const HttpRequest* req, core::Logger* logger);
void DumpResponse(std::string_view tag, const HttpResponse* resp, core::Logger* logger);

}  // namespace inventory_agent::common
