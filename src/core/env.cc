/*
 * Reads integer and text settings from the process environment into one record, keeping the
 * default for any number that does not parse completely.
 */
#include "core/env.h"

#include <charconv>
#include <cstdlib>

namespace core {

int64_t GetEnvInt(std::string_view name, int64_t def) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return def;
  std::string_view text(raw);
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);  // from_chars takes a '-' sign only
  // With the plus gone, "+-5" would otherwise parse as -5.
  if (text.empty() || (plus && text.front() == '-')) return def;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // "12ab" stops at the a, and an oversized number sets ec; both give def.
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return value;
}

CoreEnv ReadCoreEnv() {
  CoreEnv env;
  env.sideJobNumWorkers = GetEnvInt("SIDE_JOB_NUM_WORKERS", env.sideJobNumWorkers);
  env.sideJobReleaseIdleMemory = GetEnvInt("SIDE_JOB_RELEASE_IDLE_MEMORY", 1) != 0;
  env.pprofHttpPort = GetEnvInt("PPROF_HTTP_PORT", env.pprofHttpPort);
  env.pprofMutexFraction = GetEnvInt("PPROF_MUTEX_FRACTION", env.pprofMutexFraction);
  env.pprofBlockRateNs = GetEnvInt("PPROF_BLOCK_RATE_NS", env.pprofBlockRateNs);
  if (const char* e = std::getenv("ORVANTA_ENVIRONMENT")) env.orvantaEnvironment = e;
  return env;
}

const CoreEnv& GetCoreEnv() {
  // Initialised once even under concurrent first calls; later changes to the environment are not
  // seen.
  static const CoreEnv env = ReadCoreEnv();
  return env;
}

}  // namespace core
