/*
 * Checks how settings are read from environment variables and what replaces a missing or malformed
 * number. A scoped guard sets or unsets a variable and restores it when the scope ends, so cases
 * do not affect each other. The guards change the environment of the whole process.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace core {
namespace {

// Sets (or with nullopt unsets) a variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, since setenv may invalidate getenv's pointer. The
  // name is kept as a pointer and must outlive the guard; literals do.
  ScopedEnv(const char* name, std::optional<const char*> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, *value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable was not set before, which differs from being set to empty
  // text.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One sign and then digits must fill the whole text. A number beyond 64 bits gives the default
// instead of being clamped, while both limits themselves are accepted.
TEST(GetEnvInt, ParsesSignedDecimalsElseTheDefault) {
  struct Case {
    std::optional<const char*> value;
    int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 77},
      {"", 77},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {" 5", 77},
      {"5 ", 77},
      {"abc", 77},
      {"12abc", 77},
      {"+-5", 77},
      {"-", 77},
      {"+", 77},
      {"0x10", 77},
      {"1e3", 77},
      {"1_000", 77},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", 77},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    // Lives for one pass, so the variable is restored before the next row.
    ScopedEnv env("IA_TEST_ENV_INT", c.value);
    EXPECT_EQ(GetEnvInt("IA_TEST_ENV_INT", 77), c.want) << (c.value ? *c.value : "(unset)");
  }
}

TEST(CoreEnv, DefaultsAndOverrides) {
  {
    ScopedEnv a("SIDE_JOB_NUM_WORKERS", std::nullopt), b("PPROF_HTTP_PORT", std::nullopt),
        c("ORVANTA_ENVIRONMENT", std::nullopt), d("PPROF_MUTEX_FRACTION", std::nullopt),
        e("PPROF_BLOCK_RATE_NS", std::nullopt);
    CoreEnv env = ReadCoreEnv();
    EXPECT_EQ(env.sideJobNumWorkers, 1000);
    EXPECT_EQ(env.sideJobQueueCapacity, 20000);
    EXPECT_EQ(env.pprofHttpPort, 0);
    EXPECT_EQ(env.pprofMutexFraction, 0);
    EXPECT_EQ(env.pprofBlockRateNs, 0);
    EXPECT_EQ(env.orvantaEnvironment, "");
  }
  {
    // "many" falls back to 1000, but -1 is a valid number and passes through without a range
    // check.
    ScopedEnv a("SIDE_JOB_NUM_WORKERS", "many"), b("PPROF_HTTP_PORT", "-1"),
        c("ORVANTA_ENVIRONMENT", "staging"), d("PPROF_BLOCK_RATE_NS", "1000");
    CoreEnv env = ReadCoreEnv();
    EXPECT_EQ(env.sideJobNumWorkers, 1000);
    EXPECT_EQ(env.pprofHttpPort, -1);
    EXPECT_EQ(env.pprofBlockRateNs, 1000);
    EXPECT_EQ(env.orvantaEnvironment, "staging");
  }
  {
    // An explicit 0 is kept and not taken for "unset".
    ScopedEnv a("SIDE_JOB_NUM_WORKERS", "0");
    EXPECT_EQ(ReadCoreEnv().sideJobNumWorkers, 0);
    EXPECT_EQ(ReadCoreEnv().sideJobQueueCapacity, 20000);
  }
}

}  // namespace
}  // namespace core
