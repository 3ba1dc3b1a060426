// Arbitrary bytes as an SNMP collection item: the item's params, then (after
// the first NUL byte) the task's auth.credentials. Decoding, normalisation,
// the credential checks, the client settings derived from them and the
// runners' typeParams decoding must give a clear error or a consistent
// result, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"

namespace {

using namespace inventory_agent::collectors::snmp;

void check(bool ok) {
  if (!ok) std::abort();
}

void typeParams(const SnmpConfig& cfg) {
  if (cfg.Type == kTypeCustomOid) {
    custom_oid::CustomOidConfig c;
    if (DecodeTypeParams(cfg.TypeParams, c).ok()) {
      base::Error err = custom_oid::NormalizeConfig(&c);
      check(err.ok() == err.message().empty());
      if (err.ok()) {
        for (const auto& e : c.Oids) check(e.Mode == "get" || e.Mode == "walk");
      }
    }
  } else if (cfg.Type == kTypeDeviceMetrics) {
    device_metrics::DeviceMetricsConfig c;
    (void)DecodeTypeParams(cfg.TypeParams, c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  std::string_view params = text.substr(0, nul);
  std::string_view creds = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  auto cfg = DecodeSnmpConfig(base::RawJson(std::string(params)));
  if (!cfg.ok()) {
    check(cfg.error().message().starts_with("snmp: "));
    return 0;
  }
  const SnmpParams& p = *cfg->GeneralParams;
  check(p.TimeoutMs > 0 && p.Retries > 0 && p.MaxOidsPerPdu > 0 && p.MaxRepetitions > 0 &&
        p.MaxRepeatingOidsPerPdu > 0 && p.RateLimitBps >= 0 && p.Validate().ok());
  typeParams(*cfg);

  inventory_agent::tasks::Auth auth{"SNMP", base::RawJson(std::string(creds))};
  auto snmpAuth = SnmpAuthFromTask(cfg->Type, auth);
  if (!snmpAuth.ok()) {
    check(snmpAuth.error().message().starts_with("snmp: "));
    return 0;
  }
  if (cfg->Type == kTypeDeviceDiscovery) return 0;
  check(snmpAuth->Validate().ok());

  SnmpCollectParams run;
  run.Target = {.Host = "127.0.0.1", .Port = 161, .Protocol = "udp"};
  run.Auth = *snmpAuth;
  run.Params = p;
  auto client = ClientConfigFromParams(run);
  check(client.ok());
  (void)SessionParamsFromConfig(*client);  // may refuse, must not crash
  return 0;
}
