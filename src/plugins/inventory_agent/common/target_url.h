// Backend endpoints and the `common` configuration section.
//
// TargetURLConfig describes one backend endpoint: base fields (scheme, host,
// port, ...) plus a URL template whose {{.Name}} references name those fields,
// for example "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/config/{{.AgentId}}".
// ParseUrl fills the template; a reference to an unknown field or a malformed
// template is an error. CommonConfig carries the verbosity switch and the JWT
// handed out by the backend. Plain values: copy them freely, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace inventory_agent::common {

struct CommonConfig {
  bool Verbose = false;
  std::string JwtToken;

  void SetDefault() { *this = CommonConfig{}; }
  // "{Verbose:true JwtToken:<redacted>:len=N}", never the JWT itself.
  std::string String() const;

  friend auto JsonFields(base::JsonTag<CommonConfig>) {
    return base::Fields(base::Field("verbose", &CommonConfig::Verbose, base::kOmitEmpty),
                        base::Field("jwtToken", &CommonConfig::JwtToken, base::kOmitEmpty));
  }
};

struct TargetURLConfigBase {
  std::string Scheme;
  std::string Host;
  uint32_t Port = 0;
  std::string Network;
  std::string BasePath;
  std::string AgentId;

  friend auto JsonFields(base::JsonTag<TargetURLConfigBase>) {
    using B = TargetURLConfigBase;
    return base::Fields(base::Field("scheme", &B::Scheme), base::Field("host", &B::Host),
                        base::Field("port", &B::Port), base::Field("network", &B::Network, base::kOmitEmpty),
                        base::Field("basePath", &B::BasePath),
                        base::Field("agentId", &B::AgentId, base::kOmitEmpty));
  }
};

struct TargetURLConfig : TargetURLConfigBase {
  std::string UrlFormat;
  std::map<std::string, std::string> HTTPHeaders;

  // Defaults of a backend endpoint: http://localhost:8778, the given base path
  // and template, no extra headers.
  static TargetURLConfig Default(std::string base_path, std::string url_format, std::string agent_id);

  base::Result<std::string> ParseUrl() const;
  // Stores `id` as AgentId, then fills the template.
  base::Result<std::string> ParseUrlWithDeviceId(const std::string& id);
  // Log form with the extra headers redacted.
  std::string String() const;

  // The base keys sit at the same level as the template's.
  friend auto JsonFields(base::JsonTag<TargetURLConfig>) {
    return std::tuple_cat(
        base::FieldsOf<TargetURLConfigBase>(),
        base::Fields(base::Field("urlFormat", &TargetURLConfig::UrlFormat),
                     base::Field("httpHeaders", &TargetURLConfig::HTTPHeaders, base::kOmitEmpty)));
  }
};

// Default templates of the four backend endpoints.
inline constexpr const char* kConfigUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v2/inventory/remote-collection/"
    "config/"
    "{{.AgentId}}";
inline constexpr const char* kStatsUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v2/inventory/remote-collection/"
    "stats/"
    "{{.AgentId}}";
inline constexpr const char* kSentryUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v1/inventory/sentry/{{.AgentId}}";
inline constexpr const char* kDataUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v2/inventory/remote-collection/"
    "data/"
    "{{.AgentId}}";

// Fills a template from `fields`; exposed for tests and for other templated texts.
base::Result<std::string> FillTemplate(const std::string& format, const TargetURLConfigBase& fields);

}  // namespace inventory_agent::common
