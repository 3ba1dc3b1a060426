/*
 * Tests the building blocks shared by backend modules: counter registration, the retry loop, and
 * the helpers that apply one part of a configuration section. Retry runs against InstantTime,
 * which records the requested waits, so the tests can compare the exact delays. The configuration
 * helpers take a flag that is true at creation, when a missing value is an error, and false for
 * later updates, when a missing value is accepted.
 */
#include "plugins/inventory_agent/common/backend_module.h"

#include <gtest/gtest.h>

#include "plugins/inventory_agent/common/backend_log.h"
#include "tests/support/instant_time.h"

namespace inventory_agent::common {
namespace {

using namespace std::chrono_literals;

TEST(BackendModuleTest, CountersAreRegisteredOnceInDeclarationOrder) {
  struct Counters : CounterList {
    // Each counter registers itself with the enclosing list through this, which works because the
    // CounterList base is built before the members. Members are then initialised in declaration
    // order, and that fixes the order of Records().
    Counter a{this, "a", "first"};
    Counter b{this, "b", "second", {.warning = true}};
    Counter c{this, "c", "third", {.unit = "ns", .dumpZero = true}};
  } cnt;
  cnt.b += 2;
  const auto& recs = cnt.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Name, "a");
  EXPECT_EQ(recs[0].Unit, "num");
  EXPECT_EQ(recs[0].Info, core::ScInfo);
  EXPECT_EQ(recs[1].Info, core::ScWarning);
  EXPECT_EQ(recs[1].GetValAsString(), "2");
  EXPECT_EQ(recs[2].Unit, "ns");
  EXPECT_TRUE(recs[2].DumpZero);
}

TEST(BackendModuleTest, RetryWaitsBetweenAttemptsAndStopsOnCancellation) {
  struct Case {
    const char* name;
    int failures;       // attempts that fail before one succeeds
    bool cancelAfter1;  // the context ends during the first attempt
    int wantAttempts;
    std::vector<base::Duration> wantWaits;
    const char* wantErr;  // "" for success
  } cases[] = {
      {"first succeeds", 0, false, 1, {}, ""},
      {"third succeeds", 2, false, 3, {1s, 2s}, ""},
      {"all fail", 5, false, 3, {1s, 2s}, "failure 3"},
      {"cancelled", 5, true, 1, {}, "context canceled"},
  };
  // Attempts are numbered from 1 and the wait after attempt n is n seconds. With two failures,
  // attempts 1 and 2 fail, the waits are 1s and 2s, and attempt 3 succeeds because 3 > 2. When all
  // three fail there is still no wait after the last one, and its error is the one returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::InstantTime time;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int attempts = 0;
    std::vector<int> announced;
    RetryPlan plan{.attempts = 3,
                   .wait = [](int n) { return base::Duration(std::chrono::seconds(n)); },
                   .beforeWait = [&](int n, base::Duration) { announced.push_back(n); }};
    base::Error err = Retry(ctx, time, plan, [&](int n) {
      ++attempts;
      // The attempt still returns "failure 1", yet the expected result is the context's error,
      // with no wait recorded or announced.
      if (c.cancelAfter1) cancel();
      return n > c.failures ? base::Error() : base::Errorf("failure {}", n);
    });
    EXPECT_EQ(attempts, c.wantAttempts);
    EXPECT_EQ(time.Waits(), c.wantWaits);
    EXPECT_EQ(announced.size(), c.wantWaits.size());
    EXPECT_EQ(err.message(), c.wantErr);
  }
}

TEST(BackendModuleTest, RetryStopsAtOnceOnAFinalAnswer) {
  testsupport::InstantTime time;
  int attempts = 0;
  RetryPlan plan{.attempts = 3, .wait = [](int) { return base::Duration(1s); }};
  base::Error err = Retry(base::Context::Background(), time, plan, [&](int) {
    ++attempts;
    // The sentinel is passed twice: first as the wrapped cause, which base::Is finds, then as a
    // format argument, which puts its text into the message.
    return base::Wrapf(kStopRetrying, "status 400: {}", kStopRetrying);
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(time.Waits().empty());
  EXPECT_TRUE(base::Is(err, kStopRetrying));
  EXPECT_EQ(err.message(), "status 400: stop retrying");
}

TEST(BackendModuleTest, SectionPartsAreStrictAtCreationAndLenientAfter) {
  core::Logger& log = LoggerCreate("backendModuleTest", false);
  CommonSettings common;
  EXPECT_EQ(common.Apply(std::nullopt, true, log).message(), "common configuration is missing");
  EXPECT_TRUE(common.Apply(CommonConfig{false, "jwt-1"}, true, log).ok());
  EXPECT_TRUE(common.Apply(CommonConfig{true, ""}, false, log).ok());
  EXPECT_EQ(common.jwt, "jwt-1");  // an empty JWT never clears the copy
  EXPECT_TRUE(common.verbose);
  EXPECT_TRUE(common.Apply(std::nullopt, false, log).ok());

  // The result has three outcomes: an error, success without a value (nothing configured, so
  // nothing to change), or success with a URL. Hence the double dereference below.
  EXPECT_EQ(ApplyTargetURL(std::nullopt, "42", true, "stats").error().message(),
            "TargetURL configuration is missing");
  EXPECT_FALSE(ApplyTargetURL(std::nullopt, "42", false, "stats")->has_value());
  TargetURLConfig target = TargetURLConfig::Default("/control", kStatsUrlFormat, "999");
  // The id passed in the call, 42, ends up in the URL rather than the 999 given to Default.
  EXPECT_EQ(**ApplyTargetURL(target, "42", true, "stats"),
            "http://localhost:8778/control/unified-inventory/api/v2/inventory/remote-collection/stats/42");
  // Leniency covers only absent values: a template naming an unknown field fails even on an
  // update.
  target.UrlFormat = "{{.Nope}}";
  EXPECT_EQ(
      ApplyTargetURL(target, "42", false, "stats").error().message().rfind("failed to parse stats URL: ", 0),
      0u);

  std::string method = "POST";
  EXPECT_EQ(ApplyMethod("", true, method).message(), "HTTP method is missing");
  EXPECT_TRUE(ApplyMethod("", false, method).ok());
  EXPECT_TRUE(ApplyMethod("PUT", false, method).ok());
  EXPECT_EQ(method, "PUT");

  IntervalNames names{.name = "push interval", .what = "push interval", .missing = "PushInterval is missing"};
  EXPECT_EQ(ParseAlignedInterval("", true, names).error().message(), "PushInterval is missing");
  EXPECT_FALSE(ParseAlignedInterval("", false, names)->has_value());
  EXPECT_EQ(**ParseAlignedInterval("90s", false, names), 90s);
  // 45m is above 30s and a multiple of it (90 times), so passing takes more than being a multiple
  // of 30s.
  EXPECT_EQ(ParseAlignedInterval("45m", false, names).error().message(),
            "configured push interval (45m0s) is less than min allowed or can't be aligned (30s)");
  // Only the prefix is compared, which leaves the parser's own wording free to change.
  EXPECT_EQ(ParseAlignedInterval("soon", false, names)
                .error()
                .message()
                .rfind("failed to parse push interval 'soon': ", 0),
            0u);
}

}  // namespace
}  // namespace inventory_agent::common
