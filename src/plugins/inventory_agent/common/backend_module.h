// What the backend modules (configuration fetcher, stats pusher, event
// reporter, resource monitor) share, so that each is written once:
//
//  - Counter / CounterList: a module's counters, each declared once with its
//    name, help, unit and class; the list gives the records of its database.
//      struct Counters : common::CounterList {
//        common::Counter fetchRequests{this, "fetchRequests", "Number of fetch requests initiated"};
//        common::Counter fetchFailures{this, "fetchFailures", "...", {.warning = true}};
//      } cnt_;
//      core::NewCCounterDb("configFetcher")->Add(cnt_.Records());
//  - CountConfigChange: updateConfig, then updateConfigOk or ...Failed.
//  - CommonSettings: what a module keeps of the `common` section;
//    ApplyTargetURL, ApplyMethod, ParseAlignedInterval: the endpoint, method
//    and period of a module's section, strict at creation and lenient after.
//  - NextAlignedInstant / CheckAlignedInterval: periods on UTC wall-clock
//    multiples that divide one hour.
//  - Retry: a bounded number of attempts with waits from a time source.
//
// Thread contract: counters are atomics (any thread); the rest is plain
// functions and values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"
#include "core/counters.h"
#include "core/logger.h"
#include "plugins/inventory_agent/common/target_url.h"

namespace inventory_agent::common {

class CounterList;

struct CounterOpts {
  const char* unit = "num";
  bool warning = false;   // class ScWarning instead of ScInfo
  bool dumpZero = false;  // shown and pushed even when zero
};

// One 64-bit atomic counter that enters its list when constructed.
class Counter : public std::atomic<uint64_t> {
 public:
  Counter(CounterList* list, const char* name, const char* help, CounterOpts opts = {});
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
};

// Base of a module's counter struct; its Counter members register in
// declaration order. Neither copied nor moved (records point at the members).
class CounterList {
 public:
  CounterList() = default;
  CounterList(const CounterList&) = delete;
  CounterList& operator=(const CounterList&) = delete;
  const std::vector<core::CCounterRec>& Records() const { return recs_; }

 private:
  friend class Counter;
  std::vector<core::CCounterRec> recs_;
};

// Counts one configuration change and passes its outcome on.
base::Error CountConfigChange(std::atomic<uint64_t>& updates, std::atomic<uint64_t>& ok,
                              std::atomic<uint64_t>& failed, const std::function<base::Error()>& apply);

// What a module keeps of the `common` section.
struct CommonSettings {
  bool verbose = false;
  std::string jwt;

  // A changed `verbose` sets `log`'s level at once; a non-empty JWT replaces
  // the copy (an empty one never clears it). An absent section keeps both and
  // is the error `missing` in strict mode.
  base::Error Apply(const std::optional<CommonConfig>& section, bool strict, core::Logger& log,
                    const char* missing = "common configuration is missing");
};

// The URL of an update's endpoint, filled for `agentId` (its own agentId is
// never used). Absent: nullopt (keep the current URL), or in strict mode the
// error "TargetURL configuration is missing". A template that cannot be
// filled: "failed to parse <what> URL: <cause>".
base::Result<std::optional<std::string>> ApplyTargetURL(const std::optional<TargetURLConfig>& target,
                                                        const std::string& agentId, bool strict,
                                                        const char* what);

// A non-empty method replaces `method`; an empty one keeps it, and is the
// error "HTTP method is missing" in strict mode.
base::Error ApplyMethod(const std::string& text, bool strict, std::string& method);

inline constexpr std::chrono::seconds kMinAlignedInterval{30};

// The first wall-clock multiple of `interval` (counted in UTC from the epoch)
// strictly after `now`: with 5 min, 10:02:30 gives 10:05:00 and 10:05:00
// gives 10:10:00.
base::TimeSource::WallTime NextAlignedInstant(base::TimeSource::WallTime now, base::Duration interval);

// Accepts periods of at least 30 s that divide one hour; else "configured
// <what> (<d>) is less than min allowed or can't be aligned (30s)".
base::Error CheckAlignedInterval(base::Duration d, const char* what);

// An interval text of a section: nullopt when empty (the error `missing` in
// strict mode); else the parsed duration, which CheckAlignedInterval(what)
// must accept. Parse failure: "failed to parse <name> '<text>': <cause>".
struct IntervalNames {
  const char* name;     // "poll interval"
  const char* what;     // "fetch config"
  const char* missing;  // "PollInterval is missing"
};
base::Result<std::optional<base::Duration>> ParseAlignedInterval(const std::string& text, bool strict,
                                                                 const IntervalNames& names);

// Runs attempt(1), attempt(2) ... up to `attempts` times until one succeeds.
// After failed attempt n (but the last), beforeWait(n, wait(n)) runs and the
// caller's clock waits wait(n). An attempt whose error wraps kStopRetrying
// (an answer no retry can change) ends the retries at once with that error.
// An ended `ctx` stops the retries at once (after an attempt or during a wait)
// and its error is returned; otherwise the result is ok or the last attempt's
// error.
struct RetryPlan {
  int attempts = 1;
  std::function<base::Duration(int n)> wait{};
  std::function<void(int n, base::Duration wait)> beforeWait{};  // may be empty
};
extern const base::Error kStopRetrying;
base::Error Retry(const base::Context& ctx, const base::TimeSource& time, const RetryPlan& plan,
                  const std::function<base::Error(int n)>& attempt);

}  // namespace inventory_agent::common
