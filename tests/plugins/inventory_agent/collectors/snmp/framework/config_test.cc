// SnmpConfig normalisation and the task credentials, checked against the exact
// error texts the backend shows to operators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/framework/snmp_config.h"

namespace inventory_agent::collectors::snmp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The type is trimmed and lower-cased before it is stored. GeneralParams is dereferenced although
// the JSON has no such key, so decoding must create the object and fill in the defaults.
TEST(SnmpConfigTest, OnlyTypeNormalisesToDefaults) {
  auto cfg = DecodeSnmpConfig(base::RawJson(R"({"type": "  Device_Metrics \t"})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Type, "device_metrics");
  EXPECT_EQ(*cfg->GeneralParams, (SnmpParams{.TimeoutMs = 15000,
                                             .Retries = 2,
                                             .MaxOidsPerPdu = 40,
                                             .MaxRepetitions = 25,
                                             .MaxRepeatingOidsPerPdu = 1024,
                                             .RateLimitBps = 0}));
  EXPECT_TRUE(cfg->TypeParams.empty());
}

// Values that are set survive the defaulting, while a zero is treated as unset: timeoutMs stays
// 700 but retries 0 becomes 2.
TEST(SnmpConfigTest, KeepsTypeParamsRawAndSetValues) {
  auto cfg = DecodeSnmpConfig(base::RawJson(
      R"({"type":"custom_oid","generalParams":{"timeoutMs":700,"retries":0,"rateLimitBps":9000000000},)"
      R"("typeParams":{"oids": [ {"oid":"1.3"} ]}})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->GeneralParams->TimeoutMs, 700);
  EXPECT_EQ(cfg->GeneralParams->Retries, 2);  // 0 means the default
  // Nine billion does not fit in 32 bits, so the rate has to stay 64-bit from the JSON number to
  // the field.
  EXPECT_EQ(cfg->GeneralParams->RateLimitBps, 9000000000);
  // The text is compared with its inner spaces, which shows that typeParams is carried over as
  // written and not parsed and printed again. Its content is left for whoever decodes it later.
  EXPECT_EQ(cfg->TypeParams.text(), R"({"oids": [ {"oid":"1.3"} ]})");
}

// Decoding comes first and refuses empty input, a root that is not an object, unknown keys at both
// levels and values of the wrong JSON type. Only then are the type and the numeric ranges checked,
// each with a fixed message. The three OID and repetition limits share one message.
TEST(SnmpConfigTest, Refusals) {
  struct Case {
    const char* params;
    const char* error;  // exact, or the prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"", "snmp: params decode failed: ", true},
      {R"({"type":"custom_oid","extra":1})", "snmp: params decode failed: ", true},
      {R"({"type":"custom_oid","generalParams":{"timeout":1}})", "snmp: params decode failed: ", true},
      {R"({"type":"custom_oid","generalParams":{"retries":"2"}})", "snmp: params decode failed: ", true},
      {R"([1,2])", "snmp: params decode failed: ", true},
      {R"({"type":"   "})", "snmp: type is required"},
      {R"({})", "snmp: type is required"},
      {R"({"type":"lldp"})", R"(snmp: unsupported type "lldp")"},
      {R"({"type":"custom_oid","generalParams":{"timeoutMs":-1}})", "snmp: timeoutMs must be >= 0"},
      {R"({"type":"custom_oid","generalParams":{"retries":-1}})", "snmp: retries must be >= 0"},
      {R"({"type":"custom_oid","generalParams":{"maxOidsPerPdu":-1}})",
       "snmp: max OID/repetition values must be >= 0"},
      {R"({"type":"custom_oid","generalParams":{"maxRepetitions":-5}})",
       "snmp: max OID/repetition values must be >= 0"},
      {R"({"type":"custom_oid","generalParams":{"maxRepeatingOidsPerPdu":-5}})",
       "snmp: max OID/repetition values must be >= 0"},
      {R"({"type":"custom_oid","generalParams":{"rateLimitBps":-5}})", "snmp: rateLimitBps must be >= 0"},
      // The first failure wins.
      {R"({"type":"custom_oid","generalParams":{"retries":-1,"timeoutMs":-1}})",
       "snmp: timeoutMs must be >= 0"},
  };
  for (const Case& c : cases) {
    auto cfg = DecodeSnmpConfig(base::RawJson(c.params));
    // This has to be an ASSERT, since the lines below read the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(cfg.ok()) << c.params;
    if (c.prefix) {
      EXPECT_THAT(cfg.error().message(), StartsWith(c.error)) << c.params;
      // The bare prefix is not enough: the decoder's own detail must follow it.
      EXPECT_GT(cfg.error().message().size(), std::string(c.error).size()) << c.params;
    } else {
      EXPECT_EQ(cfg.error().message(), c.error) << c.params;
    }
  }
  // The detail has to name the unknown key, so that a mistyped setting can be found from the
  // message alone.
  EXPECT_THAT(DecodeSnmpConfig(base::RawJson(R"({"type":"custom_oid","extra":1})")).error().message(),
              HasSubstr("extra"));
  // A null config gives an error value and is not dereferenced.
  EXPECT_EQ(NormalizeSnmpConfig(nullptr).message(), "snmp: config is required");
}

// Defaulting and validation are separate steps. The first fills only unset fields, so 61 stays
// while TimeoutMs becomes 15000. The second rejects negative values but sets no upper limit that
// 61 would break.
TEST(SnmpParamsTest, SeparateStepsAndLargeValuesPass) {
  SnmpParams p{.MaxOidsPerPdu = 61};
  p.ApplyDefaultsIfUnset();
  EXPECT_EQ(p.MaxOidsPerPdu, 61);  // above the engine's 60 per request: accepted here
  EXPECT_EQ(p.TimeoutMs, 15000);
  EXPECT_TRUE(p.Validate().ok());
}

// Wraps raw JSON text as task credentials without parsing it, so a case can also pass an empty
// string or a padded null.
tasks::Auth snmpAuth(std::string type, std::string creds) {
  return tasks::Auth{.Type = std::move(type), .Credentials = base::RawJson(std::move(creds))};
}

// Each case runs one credential set through SnmpAuthFromTask and expects either acceptance or one
// exact message. The collection type matters as well, because device_discovery is accepted with an
// empty Auth while the others need credentials.
TEST(SnmpAuthTest, TaskCredentials) {
  struct Case {
    const char* name;
    std::string type = "custom_oid";
    tasks::Auth auth;
    const char* error = "";  // empty: accepted
  };
  // Complete authPriv credentials with both protocol names in lower case, to show that protocol
  // names are matched without regard to case.
  const char* kPriv =
      R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u","authProtocol":"sha256",)"
      R"("authPass":"a-pass-1","privProtocol":"aes128","privPass":"p-pass-1"}})";
  // The auth type is trimmed and compared without case, and a padded null counts as absent
  // credentials. A missing version means 2c and a missing securityLevel means noAuthNoPriv, which
  // is why a lone authPass is refused. Fields of the other version, or of a higher level, are
  // errors and not ignored. In the SHA case "auth_priv" is accepted as a level, and the auth
  // protocol is reported before the priv protocol is looked at.
  const Case cases[] = {
      {"v2c community", "custom_oid", snmpAuth(" snmp ", R"({"community":"public"})")},
      {"discovery needs no auth", "device_discovery", tasks::Auth{}},
      {"null credentials", "custom_oid", snmpAuth("SNMP", " null "),
       "snmp: task auth.credentials is required for SNMP collections"},
      {"absent credentials", "custom_oid", snmpAuth("SNMP", ""),
       "snmp: task auth.credentials is required for SNMP collections"},
      {"wrong auth type", "custom_oid", snmpAuth("NONE", R"({"community":"x"})"),
       R"(snmp: task auth.type must be "SNMP" for this collection, got "NONE")"},
      {"v3 authPriv lower-case protocols", "device_metrics", snmpAuth("SNMP", kPriv)},
      {"v3 no level no secrets", "custom_oid",
       snmpAuth("SNMP", R"({"version":"v3","v3":{"securityName":"u"}})")},
      {"noAuthNoPriv with a pass", "custom_oid",
       snmpAuth("SNMP", R"({"version":"v3","v3":{"securityName":"u","authPass":"x"}})"),
       "snmp: auth/priv fields must be empty for noAuthNoPriv"},
      {"MD5", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"authNoPriv","securityName":"u",)"
                        R"("authProtocol":"MD5","authPass":"x"}})"),
       R"(snmp: unsupported authProtocol "MD5" (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted))"},
      {"SHA", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"auth_priv","securityName":"u",)"
                        R"("authProtocol":"SHA","authPass":"x","privProtocol":"AES","privPass":"y"}})"),
       R"(snmp: unsupported authProtocol "SHA" (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted))"},
      {"DES", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u",)"
                        R"("authProtocol":"SHA512","authPass":"x","privProtocol":"DES","privPass":"y"}})"),
       R"(snmp: unsupported privProtocol "DES" (use AES128/AES192/AES256; DES/3DES are insecure and not accepted))"},
      {"authPriv without priv pass", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u",)"
                        R"("authProtocol":"SHA512","authPass":"x","privProtocol":"AES256"}})"),
       "snmp: authPass and privPass are required for authPriv"},
      {"authNoPriv without pass", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"authNoPriv","securityName":"u",)"
                        R"("authProtocol":"SHA384"}})"),
       "snmp: authPass is required for authNoPriv"},
      {"authNoPriv with priv", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"authNoPriv","securityName":"u",)"
                        R"("authProtocol":"SHA384","authPass":"x","privProtocol":"AES128"}})"),
       "snmp: priv fields must be empty for authNoPriv"},
      {"unknown level", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","v3":{"securityLevel":"paranoid","securityName":"u"}})"),
       R"(snmp: unsupported securityLevel "paranoid")"},
      {"blank security name", "custom_oid", snmpAuth("SNMP", R"({"version":"3","v3":{"securityName":"  "}})"),
       "snmp: securityName is required for SNMPv3"},
      {"v3 without user", "custom_oid", snmpAuth("SNMP", R"({"version":"3"})"),
       "snmp: v3 credentials are required for SNMPv3"},
      {"v3 with community", "custom_oid",
       snmpAuth("SNMP", R"({"version":"3","community":"c","v3":{"securityName":"u"}})"),
       "snmp: community must be empty for SNMPv3"},
      {"v2c with v3", "custom_oid",
       snmpAuth("SNMP", R"({"version":"2c","community":"c","v3":{"securityName":"u"}})"),
       "snmp: v3 must be empty for SNMPv2c"},
      {"v2c without community", "custom_oid", snmpAuth("SNMP", R"({"version":"V2C"})"),
       "snmp: community is required for SNMPv2c"},
      {"version 1", "custom_oid", snmpAuth("SNMP", R"({"version":"1","community":"c"})"),
       R"(snmp: unsupported version "1")"},
  };
  for (const Case& c : cases) {
    auto got = SnmpAuthFromTask(c.type, c.auth);
    // An empty expected text marks a case that must be accepted. For the rest the whole message is
    // compared, so rewording an error means changing its row here.
    if (*c.error == '\0') {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      // Stops before error() is read from a result that holds a value, and names the case that was
      // wrongly accepted.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// Accepted credentials come back with their defaults written in, so later code can read Version
// and SecurityLevel without handling an empty value.
TEST(SnmpAuthTest, DefaultsAndDecoderErrorsHideSecrets) {
  auto v2 = SnmpAuthFromTask("custom_oid", snmpAuth("SNMP", R"({"community":"public"})"));
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->Version, "2c");
  auto v3 = SnmpAuthFromTask("custom_oid", snmpAuth("SNMP", R"({"version":"3","v3":{"securityName":"u"}})"));
  ASSERT_TRUE(v3.ok());
  // V3 is set here because the JSON had a v3 object, and the level it left out has been filled in.
  EXPECT_EQ(v3->V3->SecurityLevel, "noAuthNoPriv");

  // The misspelt key makes the decoder fail while the same document holds a real community. The
  // message must keep its prefix but must not quote the input, since error texts are shown to
  // operators.
  auto bad = SnmpAuthFromTask("custom_oid", snmpAuth("SNMP", R"({"community":"s3cr3t-comm","pasword":"x"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("snmp: task auth.credentials: "));
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("s3cr3t-comm")));

  // Both validators accept a null pointer and answer with an error. For v3 the text equals the one
  // for a task that has no v3 object.
  EXPECT_EQ(ValidateSnmpAuth(nullptr).message(), "snmp: auth config is required");
  EXPECT_EQ(ValidateV3(nullptr).message(), "snmp: v3 credentials are required for SNMPv3");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
