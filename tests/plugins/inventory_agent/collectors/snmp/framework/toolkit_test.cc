// The runner toolkit: value converters, column builders, the failure
// envelope, the client settings, the counters, and the "SNMP" collector's
// dispatch and tracing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "tests/support/log_capture.h"

namespace inventory_agent::collectors::snmp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Type stays 0x04 whatever value is passed, so the conversions below have to go by the kind of
// value held and not by the tag.
Varbind vb(VarbindValue v, std::string name = ".1.3.6.1.2.1.1.1.0") {
  return Varbind{.Value = std::move(v), .Name = std::move(name), .Type = 0x04};
}
Bytes bytes(std::initializer_list<uint8_t> b) { return Bytes(b); }

// The unsigned form gives the magnitude, so -3 becomes 3, and INT64_MIN becomes 2^63, which only
// fits unsigned. The signed form keeps the sign and wraps, so the largest uint64 reads as -1. Text
// counts only if all of it is a number that fits, with an optional sign. Raw bytes and doubles
// give 0, even the bytes of "42".
TEST(ConvertTest, NumbersFromEveryValueKind) {
  struct Case {
    VarbindValue value;
    uint64_t u;
    int64_t i;
  };
  const Case cases[] = {
      {std::monostate{}, 0, 0},
      {int64_t{-3}, 3, -3},
      {int64_t{INT64_MIN}, uint64_t{1} << 63, INT64_MIN},
      {uint64_t{18446744073709551615u}, 18446744073709551615u, -1},  // wraps when signed
      {std::string("42"), 42, 42},
      {std::string("-42"), 42, -42},
      {std::string("+7"), 7, 7},
      {std::string("10.0.0.1"), 0, 0},  // an IP address text
      {std::string("99999999999999999999"), 0, 0},
      {std::string(" 5"), 0, 0},
      {bytes({'4', '2'}), 0, 0},
      {2.5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PduToUint(vb(c.value)), c.u) << ValueText(c.value);
    EXPECT_EQ(PduToInt64(vb(c.value)), c.i) << ValueText(c.value);
  }
}

// Hex forms are taken from the value's text: the integer 5 becomes "5" and then 35. The last form
// prints text unless a byte is unprintable, and then the whole value turns to hex. That is why 0a
// 1b 2c comes out as 0a:1b:2c although 2c alone is a comma. The string holding a zero byte is
// built with an explicit length, since it would otherwise end at that byte.
TEST(ConvertTest, TextForms) {
  struct Case {
    VarbindValue value;
    std::string str;
    const char *hex, *hexSep, *strOrHex;
  };
  const Case cases[] = {
      {std::monostate{}, "", "", "", ""},
      {bytes({0x41, 0x42}), "AB", "4142", "41:42", "AB"},
      {bytes({0x00, 0x1b}), std::string("\0\x1b", 2), "001b", "00:1b", "00:1b"},
      {bytes({0x0a, 0x1b, 0x2c}), "\n\x1b,", "0a1b2c", "0a:1b:2c", "0a:1b:2c"},
      {int64_t{5}, "5", "35", "35", "5"},
      {uint64_t{12345}, "12345", "3132333435", "31:32:33:34:35", "12345"},
      {std::string("10.1.2.3"), "10.1.2.3", "31302e312e322e33", "31:30:2e:31:2e:32:2e:33", "10.1.2.3"},
      {bytes({}), "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(PduToString(vb(c.value)), c.str);
    EXPECT_EQ(PduToHexString(vb(c.value)), c.hex);
    EXPECT_EQ(PduToHexStringSeparated(vb(c.value)), c.hexSep);
    EXPECT_EQ(PduToStringOrHexSeparated(vb(c.value)), c.strOrHex);
  }
}

TEST(ColumnBuildersTest, KeysFromNames) {
  std::vector<std::pair<uint32_t, std::string>> table, offset, hashed;
  std::vector<std::pair<std::string, std::string>> suffix;
  // Builds a row handler that records key and name. The key type is left open because the table,
  // offset and hash builders give numbers while the suffix builder gives text. The vector is held
  // by reference and must outlive the column.
  auto keep = [](auto& out) { return [&out](auto key, const Varbind& v) { out.emplace_back(key, v.Name); }; };
  Column t = ColumnTable(".1.3.6.1.2.1.2.2.1.2", keep(table));
  Column s = ColumnSuffix("1.3.6.1.4.1.2636.3.1.13.1.5", keep(suffix));
  // A negative offset counts from the end of the name. In the name used below, the seventh number
  // from the end is the 2 just before 0.80.86.1.2.3, so the key is 2.
  Column o = ColumnOffsetKey("1.3.6.1.2.1.17.4.3.1.2", -7, keep(offset));
  Column h = ColumnHashed("1.3.6.1.4.1.2636.3.1.13.1.5", -4, keep(hashed));
  // The leading dot is dropped, so roots written with or without it come out alike.
  EXPECT_EQ(t.Root, "1.3.6.1.2.1.2.2.1.2");
  EXPECT_FALSE(t.IsNonRepeater);
  // Only the first name yields a row. The second merely starts with the same characters, as 20 is
  // another column than 2, the third is the root with no index, and the last index exceeds 32
  // bits. All four return ok, so an odd name is skipped and does not end the walk.
  for (const char* name : {".1.3.6.1.2.1.2.2.1.2.7", ".1.3.6.1.2.1.2.2.1.20.7", ".1.3.6.1.2.1.2.2.1.2",
                           ".1.3.6.1.2.1.2.2.1.2.99999999999"}) {
    EXPECT_TRUE(t.Handle(vb(int64_t{1}, name)).ok());
  }
  EXPECT_THAT(table, ElementsAre(Pair(7u, ".1.3.6.1.2.1.2.2.1.2.7")));

  // The second name is the root itself. The suffix builder has nothing left to use as a key and
  // skips it, while the hashing builder still records it.
  for (const char* name : {".1.3.6.1.4.1.2636.3.1.13.1.5.9.1.0.0", ".1.3.6.1.4.1.2636.3.1.13.1.5"}) {
    EXPECT_TRUE(s.Handle(vb(int64_t{1}, name)).ok());
    EXPECT_TRUE(h.Handle(vb(int64_t{1}, name)).ok());
  }
  EXPECT_THAT(suffix, ElementsAre(Pair("9.1.0.0", ".1.3.6.1.4.1.2636.3.1.13.1.5.9.1.0.0")));
  ASSERT_EQ(hashed.size(), 2u);  // the name is not tested against the root
  // The expected hash is computed from the name without its leading dot, so both spellings must
  // give the same key.
  EXPECT_EQ(hashed[0].first, *OidHashFromPdu("1.3.6.1.4.1.2636.3.1.13.1.5.9.1.0.0", -4));

  EXPECT_TRUE(o.Handle(vb(int64_t{1}, ".1.3.6.1.2.1.17.4.3.1.2.0.80.86.1.2.3")).ok());
  EXPECT_THAT(offset, ElementsAre(Pair(2u, ".1.3.6.1.2.1.17.4.3.1.2.0.80.86.1.2.3")));
}

// Statistics are optional. With them Data is a document holding snmpMeta alone, and with a null
// pointer Data stays empty. The error code is the caller's and is passed through unchanged.
TEST(FailCollectionTest, EnvelopeWithAndWithoutStatistics) {
  QueryMetadata meta;
  meta.RequestCount = 3;
  meta.Status = "ERROR_TIMEOUT";
  meta.ErrorMessage = "snmp: request timeout";
  auto with = FailCollectionWithCode("ci-1", base::Error::New("device_metrics: query: boom"), &meta, 594);
  EXPECT_EQ(with.Id, "ci-1");
  EXPECT_EQ(with.Status, "FAILED");
  // The bound is in milliseconds since the epoch, so a time given in seconds would be about a
  // thousand times too small and fail.
  EXPECT_GT(with.Time, 1700000000000);
  ASSERT_TRUE(with.Error.has_value());
  EXPECT_EQ(*with.Error, (tasks::ErrorResponse{594, "device_metrics: query: boom"}));
  auto data = nlohmann::ordered_json::parse(with.Data);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data["snmpMeta"]["requestCount"], 3);
  EXPECT_EQ(data["snmpMeta"]["status"], "ERROR_TIMEOUT");

  auto without = FailCollectionWithCode("ci-2", base::Error::New("x"), nullptr, 590);
  EXPECT_TRUE(without.Data.empty());
  EXPECT_EQ(without.Error->Code, 590);
}

// Each setting differs from its default, for example 3 retries where the default is 2, so a
// setting that was not copied shows up in the comparison.
SnmpCollectParams paramsFor(int64_t port) {
  SnmpCollectParams p;
  p.Target = {.Host = "192.0.2.7", .Port = port, .Protocol = "udp"};
  p.Auth = {.Version = "2c", .Community = "public", .V3 = std::nullopt};
  p.Params = {.TimeoutMs = 1500,
              .Retries = 3,
              .MaxOidsPerPdu = 20,
              .MaxRepetitions = 11,
              .MaxRepeatingOidsPerPdu = 4,
              .RateLimitBps = 1000};
  return p;
}

// Port 0 and negative ports are taken as unset and become 161. The request and walk limits have no
// counterpart in the parameters, so the conversion supplies them itself.
TEST(ClientFromParamsTest, SettingsFromTargetAuthAndParams) {
  auto cfg = ClientConfigFromParams(paramsFor(0));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Target, "192.0.2.7");
  EXPECT_EQ(cfg->Port, 161);
  EXPECT_EQ(cfg->Community, "public");
  EXPECT_EQ(cfg->Timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg->Retries, 3);
  EXPECT_EQ(cfg->MaxOidsPerGetBatch, 20);
  EXPECT_EQ(cfg->MaxRepetitions, 11);
  EXPECT_EQ(cfg->MaxRepeatingOidsPerPdu, 4);
  EXPECT_EQ(cfg->RateLimitBps, 1000);
  EXPECT_EQ(cfg->MaxRequests, 1000);
  EXPECT_EQ(cfg->MaxOidsPerWalk, 50000);
  EXPECT_EQ(ClientConfigFromParams(paramsFor(1161))->Port, 1161);
  EXPECT_EQ(ReportedPort(paramsFor(-4).Target), 161);
  // A port that does not fit is refused rather than cut to another port.
  auto big = ClientConfigFromParams(paramsFor(65536 + 161));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "snmp: target port 65697 is out of range");
  auto huge = paramsFor(0);
  // A timeout this large is cut to one hour and not refused, which also keeps it from overflowing
  // when the duration is changed to a finer unit.
  huge.Params.TimeoutMs = INT64_MAX;
  EXPECT_EQ(ClientConfigFromParams(huge)->Timeout, std::chrono::hours(1));
}

// A runner for the dispatch tests: echoes a document holding a secret.
CommandStats echoStats;
// Returns a fixed successful response, so whatever a test sees changed in the trace was changed by
// the collector around it. The id is taken from the collection item.
tasks::CollectOutcome echoRunner(const base::Context&, const SnmpCollectParams& p) {
  tasks::CollectOutcome out;
  out.Response = {.Id = p.Ci.Id,
                  .Time = 1,
                  .Status = "OK",
                  .Data = R"({"community":"resp-secret-9","value":1})",
                  .Error = std::nullopt};
  return out;
}

// Registration is global and a repeated type aborts the process, so it is done once for the suite
// and not per test. The trace switch is global too and is turned back on after every test.
class SnmpCollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterSnmpCollection("custom_oid", echoRunner, &echoStats); }
  void TearDown() override { SetSnmpTraceEnabled(true); }

  // Takes the same path as a real task: the factory checks params and credentials, then Collect
  // runs. An error result therefore means that no collector was built, while failures during the
  // run are found inside the outcome.
  base::Result<tasks::CollectOutcome> collect(const std::string& params,
                                              tasks::CollectorState prev = nullptr) {
    tasks::CollectionItem ci{"walk", "ci-7", "SNMP", base::RawJson(params)};
    tasks::Target target{"127.0.0.1", 1161, "udp"};
    tasks::Auth auth{"SNMP", base::RawJson(R"({"community":"req-secret-5"})")};
    tasks::CollectFactoryParams p{ci, target, auth, log_, std::move(prev), base::RealTimeSource()};
    auto c = NewSnmpCollector(p);
    if (!c.ok()) return c.error();
    return (*c)->Collect(base::Context::Background());
  }

  core::Logger& log_ = core::GetOrCreateLogger("snmp-collector-test", core::Level::kDebug);
};

// Secrets are masked only in the log. The caller gets the runner's data untouched, while neither
// the request's nor the response's community may appear in any captured line.
TEST_F(SnmpCollectorTest, DispatchesAndTracesWithSecretsMasked) {
  test::LogCapture capture;
  // The upper-case type must find the runner registered in lower case, and the non-null previous
  // state is what makes hasPrevState true in the trace.
  auto out = collect(R"({"type":"CUSTOM_OID","typeParams":{"oids":[]}})", std::make_shared<int>(1));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Response.Data,
            R"({"community":"resp-secret-9","value":1})");  // returned as the runner made it
  EXPECT_TRUE(out->Err.ok());
  EXPECT_THAT(capture.FindSecrets({"req-secret-5", "resp-secret-9"}), IsEmpty());

  auto req = capture.LinesContaining("SNMP request trace");
  ASSERT_EQ(req.size(), 1u);
  auto line = nlohmann::json::parse(req[0]);
  EXPECT_EQ(line["level"], "debug");
  EXPECT_EQ(line["ci_id"], "ci-7");
  EXPECT_EQ(line["ci_name"], "walk");
  EXPECT_EQ(line["snmp_type"], "custom_oid");
  EXPECT_EQ(line["payload"]["target"]["port"], 1161);
  EXPECT_EQ(line["payload"]["hasPrevState"], true);
  // The params had no generalParams, so the trace shows the values after defaulting and not the
  // task as received.
  EXPECT_EQ(line["payload"]["snmpGeneralParams"]["timeoutMs"], 15000);
  EXPECT_EQ(line["payload"]["snmpCollectionParams"], nlohmann::json::parse(R"({"oids":[]})"));
  // The mask keeps the length: req-secret-5 has 12 characters.
  EXPECT_EQ(line["payload"]["auth"]["community"], "<redacted>:len=12");

  auto resp = capture.LinesContaining("SNMP response trace");
  ASSERT_EQ(resp.size(), 1u);
  line = nlohmann::json::parse(resp[0]);
  EXPECT_EQ(line["status"], "OK");
  EXPECT_EQ(line["time"], 1);
  EXPECT_EQ(line["payload"]["value"], 1);
  // A response code is logged only for failures, so the key must be missing here and not zero.
  EXPECT_FALSE(line.contains("resp_code"));
}

// The type is a supported one and passes the factory, but has no runner here. The problem
// therefore arrives as a FAILED response with code 590, with Err clear and no state, unlike an
// unknown type, which the factory refuses.
TEST_F(SnmpCollectorTest, TypeWithoutRunnerFailsWith590) {
  test::LogCapture capture;
  auto out = collect(R"({"type":"device_import"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Response.Status, "FAILED");
  EXPECT_TRUE(out->Response.Data.empty());
  EXPECT_EQ(*out->Response.Error,
            (tasks::ErrorResponse{
                590, R"(snmp: no runner registered for type "device_import" (build/import bug))"}));
  EXPECT_TRUE(out->Err.ok());
  EXPECT_EQ(out->State, nullptr);
  auto resp = capture.LinesContaining("SNMP response trace");
  ASSERT_EQ(resp.size(), 1u);
  auto line = nlohmann::json::parse(resp[0]);
  EXPECT_EQ(line["resp_code"], 590);
  // An empty Data is traced as a null payload, since there is no JSON to parse.
  EXPECT_TRUE(line["payload"].is_null());
  EXPECT_THAT(line["run_error"].get<std::string>(), HasSubstr("no runner registered"));
}

TEST_F(SnmpCollectorTest, TraceSwitchOffWritesNothing) {
  SetSnmpTraceEnabled(false);
  test::LogCapture capture;
  ASSERT_TRUE(collect(R"({"type":"custom_oid"})").ok());
  // The word is common to the request and response lines, so one search covers both.
  EXPECT_THAT(capture.LinesContaining("trace"), IsEmpty());
}

// Both the validation and the decoding message reach the caller with no extra prefix from the
// collector.
TEST_F(SnmpCollectorTest, FactoryErrorsComeBackUnchanged) {
  EXPECT_EQ(collect(R"({"type":"nope"})").error().message(), R"(snmp: unsupported type "nope")");
  EXPECT_THAT(collect("{").error().message(), ::testing::StartsWith("snmp: params decode failed: "));
}

// The death checks run in a child process, so none of them alters the registry that the later
// lines read. The duplicate case also passes null counters and still gets as far as the duplicate
// message, so the invalid arguments are the empty type and the null runner.
TEST_F(SnmpCollectorTest, RegistrationAndCounters) {
  EXPECT_DEATH(RegisterSnmpCollection("custom_oid", echoRunner, nullptr),
               "RegisterSnmpCollection: duplicate type custom_oid");
  EXPECT_DEATH(RegisterSnmpCollection("", echoRunner, nullptr), "RegisterSnmpCollection: invalid arguments");
  EXPECT_DEATH(RegisterSnmpCollection("x", nullptr, nullptr), "RegisterSnmpCollection: invalid arguments");
  EXPECT_THAT(SnmpCollectorCounterDb()->Names(), ElementsAre("custom_oid.requests", "custom_oid.success",
                                                             "custom_oid.failed", "custom_oid.failedCancel"));
  // The indexes follow the names above: 2 is the failed counter, marked as a warning, and 0 is the
  // request counter, which is left out while it is zero.
  EXPECT_EQ(SnmpCollectorCounterDb()->Vec()[2].Info, core::ScWarning);
  EXPECT_FALSE(SnmpCollectorCounterDb()->Vec()[0].DumpZero);

  // A registry of the test's own keeps this registration away from other tests, and makes the
  // second call on it the duplicate.
  tasks::CollectorRegistry reg;
  RegisterSnmpCollector(reg);
  ASSERT_NE(reg.Find("SNMP"), nullptr);
  EXPECT_EQ(reg.Find("SNMP")->counterDb, SnmpCollectorCounterDb());
  EXPECT_DEATH(RegisterSnmpCollector(reg), "RegisterCollector: duplicate type SNMP");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
