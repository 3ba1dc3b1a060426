/*
 * Implements the shared steps by which backend modules register counters, take over configuration
 * sections, align their periods and retry work. The section helpers follow one pattern: in strict
 * mode an absent value is an error, otherwise it leaves the current setting alone. Interval texts
 * are parsed and then checked, which gives periods that the alignment arithmetic can divide by.
 * Waiting goes through the time source passed in, and the functions keep no state of their own
 * between calls.
 */
#include "plugins/inventory_agent/common/backend_module.h"

#include "plugins/inventory_agent/common/backend_log.h"

namespace inventory_agent::common {

Counter::Counter(CounterList* list, const char* name, const char* help, CounterOpts opts)
    : std::atomic<uint64_t>(0) {
  // The record holds the address of this counter, so the counter must stay in place as long as the
  // record is used. The list is a base class of the counter struct and is therefore constructed
  // before the members that push into it.
  list->recs_.push_back(core::CCounterRec{.Counter = static_cast<std::atomic<uint64_t>*>(this),
                                          .Name = name,
                                          .Help = help,
                                          .Unit = opts.unit,
                                          .DumpZero = opts.dumpZero,
                                          .Info = opts.warning ? core::ScWarning : core::ScInfo});
}

base::Error CountConfigChange(std::atomic<uint64_t>& updates, std::atomic<uint64_t>& ok,
                              std::atomic<uint64_t>& failed, const std::function<base::Error()>& apply) {
  // Counted before `apply` runs, so a change still in progress shows up in `updates` but not yet
  // in `ok` or `failed`.
  updates.fetch_add(1, std::memory_order_relaxed);
  base::Error err = apply();
  (err.ok() ? ok : failed).fetch_add(1, std::memory_order_relaxed);
  return err;
}

base::Error CommonSettings::Apply(const std::optional<CommonConfig>& section, bool strict, core::Logger& log,
                                  const char* missing) {
  if (!section) return strict ? base::Error::New(missing) : base::Error();
  if (section->Verbose != verbose) {
    verbose = section->Verbose;
    ApplyVerbose(log, verbose);
  }
  if (!section->JwtToken.empty()) jwt = section->JwtToken;
  return {};
}

base::Result<std::optional<std::string>> ApplyTargetURL(const std::optional<TargetURLConfig>& target,
                                                        const std::string& agentId, bool strict,
                                                        const char* what) {
  if (!target) {
    if (strict) return base::Error::New("TargetURL configuration is missing");
    return std::optional<std::string>();
  }
  // Filling works on a copy because the caller's section is const.
  TargetURLConfig filled = *target;
  auto url = filled.ParseUrlWithDeviceId(agentId);
  if (!url.ok()) return base::Wrapf(url.error(), "failed to parse {} URL: {}", what, url.error());
  return std::optional<std::string>(std::move(*url));
}

base::Error ApplyMethod(const std::string& text, bool strict, std::string& method) {
  if (!text.empty()) {
    method = text;
    return {};
  }
  return strict ? base::Error::New("HTTP method is missing") : base::Error();
}

base::Result<std::optional<base::Duration>> ParseAlignedInterval(const std::string& text, bool strict,
                                                                 const IntervalNames& names) {
  if (text.empty()) {
    if (strict) return base::Error::New(names.missing);
    return std::optional<base::Duration>();
  }
  auto d = base::ParseDuration(text);
  if (!d.ok()) return base::Wrapf(d.error(), "failed to parse {} '{}': {}", names.name, text, d.error());
  // The text parsed but the period may still be unusable; this error is returned as it is, without
  // the parse failure prefix.
  if (base::Error err = CheckAlignedInterval(*d, names.what); !err.ok()) return err;
  return std::optional<base::Duration>(*d);
}

base::TimeSource::WallTime NextAlignedInstant(base::TimeSource::WallTime now, base::Duration interval) {
  auto since = std::chrono::duration_cast<base::Duration>(now.time_since_epoch());
  // Dropping the remainder gives the last multiple at or before `now`, and adding a full interval
  // moves past it even when the remainder is zero. `interval` must not be zero, which
  // CheckAlignedInterval guarantees.
  auto aligned = since - since % interval + interval;
  return base::TimeSource::WallTime(
      std::chrono::duration_cast<base::TimeSource::WallTime::duration>(aligned));
}

base::Error CheckAlignedInterval(base::Duration d, const char* what) {
  // The minimum is tested first, so a zero duration never reaches the modulo. 45 s passes (3600 /
  // 45 = 80); 7 min fails, as 3600 % 420 leaves 240; anything above one hour fails because the
  // remainder is the hour itself.
  if (d < kMinAlignedInterval || std::chrono::hours(1) % d != base::Duration(0)) {
    return base::Errorf("configured {} ({}) is less than min allowed or can't be aligned ({})", what,
                        base::FormatDuration(d), base::FormatDuration(kMinAlignedInterval));
  }
  return {};
}

const base::Error kStopRetrying = base::Error::New("stop retrying");

base::Error Retry(const base::Context& ctx, const base::TimeSource& time, const RetryPlan& plan,
                  const std::function<base::Error(int n)>& attempt) {
  base::Error last;
  for (int n = 1; n <= plan.attempts; ++n) {
    last = attempt(n);
    if (last.ok()) return {};
    // Tested before the context, so a final answer is reported as such even if the context ended
    // meanwhile.
    if (base::Is(last, kStopRetrying)) return last;
    // Comes before the last-attempt test, so an ended context replaces the error of the last
    // attempt too. The first attempt runs without any look at the context.
    if (ctx.Done()) return ctx.Err();
    // No wait follows the last attempt: with 3 attempts, only wait(1) and wait(2) are ever asked
    // for. `plan.wait` must be set once `attempts` exceeds 1.
    if (n == plan.attempts) break;
    base::Duration wait = plan.wait(n);
    if (plan.beforeWait) plan.beforeWait(n, wait);
    if (base::Error err = time.SleepUntil(ctx, time.Monotonic() + wait); !err.ok()) return err;
  }
  return last;
}

}  // namespace inventory_agent::common
