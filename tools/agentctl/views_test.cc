// agentctl's reading of the agent's answers: decoding of well-formed, error and
// hostile answer bodies, and the text a person gets from them.
#include "tools/agentctl/views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace agentctl {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each body is decoded as the answer to request 7. A case sets either `result` or `error`: an
// empty `error` means decoding must succeed, which is how a null result is told from a failure.
TEST(DecodeAnswer, ResultsErrorsAndGarbage) {
  struct Case {
    std::string name;
    std::string body;
    std::string result;  // the result's JSON when decoding succeeds
    std::string error;   // a part of the error text otherwise
  };
  // The brackets balance, so the text is well-formed JSON; the expected "not JSON" can only come
  // from the parser's refusal of such depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"result object", R"({"jsonrpc":"2.0","id":7,"result":{"ts":3}})", R"({"ts":3})", ""},
      {"result true", R"({"jsonrpc":"2.0","id":7,"result":true})", "true", ""},
      {"null result", R"({"jsonrpc":"2.0","id":7,"result":null})", "null", ""},
      {"error object",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"counters not available"}})", "",
       "the agent answered error -32600: counters not available"},
      {"error without code", R"({"jsonrpc":"2.0","id":7,"error":{"message":5}})", "", "answered error ?: ?"},
      {"error message with escapes", "{\"id\":7,\"error\":{\"code\":1,\"message\":\"a\\u001b[2Jb\"}}", "",
       "answered error 1: a?[2Jb"},
      {"other request", R"({"jsonrpc":"2.0","id":8,"result":1})", "", "not for request 7"},
      {"id as text", R"({"jsonrpc":"2.0","id":"7","result":1})", "", "not for request 7"},
      {"neither", R"({"jsonrpc":"2.0","id":7})", "", "neither result nor error"},
      {"batch", R"([{"jsonrpc":"2.0","id":7,"result":1}])", "", "not a JSON-RPC answer"},
      {"empty", "", "", "not JSON"},
      {"html", "<html>404</html>", "", "not JSON"},
      {"truncated", R"({"jsonrpc":"2.0","id":7,"result":{"a":)", "", "not JSON"},
      {"nested too deep", deep, "", "not JSON"},
      {"binary", std::string("\x00\xff\x01", 3), "", "not JSON"},
  };
  for (const Case& c : cases) {
    base::Result<Json> r = DecodeAnswer(c.body, 7);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->dump(), c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(DecodePingTicks, TickCountOrError) {
  EXPECT_EQ(*DecodePingTicks(R"({"timestamp":"x","pong":1,"ticks":12345})"), 12345u);
  // The empty and the "Hello World!" bodies fail in the parser. The others parse but yield no
  // count: -1 is negative, "5" is text, and {} and [1] have no `ticks` member.
  for (const char* bad : {"", "{}", R"({"ticks":-1})", R"({"ticks":"5"})", "[1]", "Hello World!"}) {
    EXPECT_FALSE(DecodePingTicks(bad).ok()) << bad;
  }
}

TEST(Printable, CutsAndReplacesControls) {
  EXPECT_EQ(Printable("plain text"), "plain text");
  // Newline, ESC and DEL each become one "?"; the printable rest of the escape sequence, "[31m",
  // stays as ordinary text.
  EXPECT_EQ(Printable("a\nb\x1b[31m\x7f"), "a?b?[31m?");
  // The literal is split because a hex escape takes as many hex digits as follow, so "\x9b1" would
  // be read as one escape. The two C1 bytes give a single "?".
  EXPECT_EQ(Printable("x\xc2\x9b"
                      "1m"),
            "x?1m");                               // C1 CSI in UTF-8
  EXPECT_EQ(Printable("h\xc3\xa9"), "h\xc3\xa9");  // ordinary UTF-8 stays
  // The dots come on top of the limit: 10 bytes kept plus 3 make 13.
  EXPECT_EQ(Printable(std::string(50, 'z'), 10), std::string(10, 'z') + "...");
}

TEST(FormatUptime, Units) {
  EXPECT_EQ(FormatUptime(0), "0s");
  EXPECT_EQ(FormatUptime(59), "59s");
  EXPECT_EQ(FormatUptime(61), "1m01s");
  EXPECT_EQ(FormatUptime(3 * 3600 + 5), "3h00m05s");
  // 3661 seconds is 1 h, 1 m and 1 s; the hour after the days is not padded.
  EXPECT_EQ(FormatUptime(2 * 86400 + 3661), "2d 1h01m01s");
}

// Counters as a running agent gives them with zero = true.
Json runningCounters() {
  // The figures agree with each other and feed the status test: 17 requests less 14 published and
  // 2 - 1 = 1 send failure leave 2 waiting, and 3 events queued less 3 sent leave none. One failed
  // fetch among 5 picks the "some attempts failed" verdict.
  return Json::parse(R"({
    "configFetcher": {"fetchAttempts": 5, "fetchSuccesses": 4, "fetchAttemptsFailures": 1,
                      "fetchJwtInvalidated": 0},
    "statsPusher": {"pushSuccesses": 2, "pushFail": 0},
    "tasks": {"cadenceRunsStarted": 9, "cadenceRunsCompleted": 8, "cadenceRunsOverrunCancelled": 0,
              "periodicTaskSuccess": 16, "periodicTaskFailed": 1, "periodicTaskCancelled": 0,
              "triggerTaskSuccess": 0, "triggerTaskFailed": 0, "triggerTaskCancelled": 0,
              "collectionSuccess": 30, "collectionFailed": 2, "collectionCancelled": 0},
    "tasksPublisher": {"publishRequests": 17, "publishOk": 14, "publishFailed": 2, "pubFailedChanFull": 1},
    "sentry": {"sendQueued": 3, "sendSuccesses": 3, "sendFailures": 0, "sendDroppedQueue": 0}
  })");
}

Json runningConfig() {
  // "import" stands after "metrics" but has no layer, so it takes layer 0 and must be listed
  // first; both share the 60-second cadence. "once" has neither cadence nor collections, and
  // `agentConfig` is present though the status page does not read it.
  return Json::parse(R"({
    "configVersion": "c7", "tasksVersion": "t3",
    "agentConfig": {"common": {"verbose": false, "jwtToken": "<redacted>"}},
    "tasks": [
      {"taskId": "fast", "taskName": "Fast test", "taskType": "periodic", "cadenceSec": 10,
       "collectionTaskList": [{"id": "c1", "type": "test"}, {"id": "c2", "type": "test"}]},
      {"taskId": "metrics", "taskName": "Device metrics", "taskType": "periodic", "cadenceSec": 60, "layer": 1,
       "collectionTaskList": [{"id": "m", "type": "SNMP", "params": {"type": "device_metrics"}}]},
      {"taskId": "import", "taskName": "Import", "taskType": "periodic", "cadenceSec": 60,
       "collectionTaskList": [{"id": "i", "type": "SNMP", "params": {"type": "device_import"}}]},
      {"taskId": "once", "taskName": "Once", "taskType": "trigger", "timeoutSec": 30}
    ]})");
}

TEST(FormatStatus, RunningAgentAtAGlance) {
  Json version = {{"build_version", "0.1.0"},
                  {"build_commit", "abc1234"},
                  {"build_date", "2026-12-21"},
                  {"build_time", "03:00:00"}};
  std::string out = FormatStatus({.endpoint = "http://127.0.0.1:4620/rpc",
                                  .version = version,
                                  .ticks = 366100,
                                  .counters = runningCounters(),
                                  .config = runningConfig(),
                                  .usage = {{"rssBytes", 12897485}, {"cpuPercentMilli", 412}}});
  // Each line is looked for on its own, so this loop does not check the order of the sections.
  for (const char* line : {
           "agent        http://127.0.0.1:4620/rpc\n",
           "version      0.1.0 (commit abc1234, built 2026-12-21 03:00:00)\n",
           "uptime       1h01m01s\n",
           "resources    RSS 12.3 MiB, CPU 0.412 % (5 min average)\n",
           "config       configVersion \"c7\", tasksVersion \"t3\"\n",
           "backend      reachable, some attempts failed: 4 of 5 config fetch attempts ok;",
           "; stats pushes 2 ok, 0 failed\n",
           "tasks        3 periodic, 1 trigger\n",
           "periodic 16 ok, 1 failed, 0 cancelled; trigger 0 ok, 0 failed, 0 cancelled\n",
           "collections  30 ok, 2 failed, 0 cancelled\n",
           "publisher    2 waiting (queue of 5000); 14 published, 1 failed, 1 dropped on a full queue\n",
           "events       0 waiting (queue of 256); 3 sent, 0 failed, 0 dropped on a full queue\n",
       }) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  // Cadences in ascending order, lower layers first within one, SNMP types named once.
  size_t fast = out.find("every 10s    layer 0   fast");
  size_t import = out.find("every 1m     layer 0   import");
  size_t metrics = out.find("every 1m     layer 1   metrics");
  // npos is the largest size_t, so without these checks a missing row could pass the comparisons
  // below: EXPECT_LT(import, metrics) holds when metrics is npos.
  ASSERT_NE(fast, std::string::npos) << out;
  ASSERT_NE(import, std::string::npos) << out;
  ASSERT_NE(metrics, std::string::npos) << out;
  EXPECT_LT(fast, import);
  EXPECT_LT(import, metrics);
  // The newline straight after "test" shows that the task's two test collections were merged into
  // one.
  EXPECT_THAT(out, HasSubstr("Fast test                test\n"));
  EXPECT_THAT(out, HasSubstr("SNMP/device_metrics\n"));
  EXPECT_THAT(out, HasSubstr("trigger      layer 0   once"));
}

// Only the counters are set; the other JSON inputs stay null and the ticks absent, which has no
// effect on the backend line.
TEST(FormatStatus, BackendVerdicts) {
  struct Case {
    std::string counters;
    std::string verdict;
  };
  // "many" is not a count, so that case falls back to the same verdict as no counters at all. JWT
  // refusals are added to the line without changing the verdict: 3 of 3 stays "reachable" with 2
  // of them.
  const std::vector<Case> cases = {
      {R"({"configFetcher":{"fetchAttempts":0,"fetchSuccesses":0,"fetchAttemptsFailures":0}})",
       "backend      not contacted yet: 0 of 0"},
      {R"({"configFetcher":{"fetchAttempts":3,"fetchSuccesses":0,"fetchAttemptsFailures":3}})",
       "backend      unreachable: 0 of 3"},
      {R"({"configFetcher":{"fetchAttempts":3,"fetchSuccesses":3,"fetchAttemptsFailures":0,
            "fetchJwtInvalidated":2}})",
       "backend      reachable: 3 of 3 config fetch attempts ok, 2 JWT refusals"},
      {R"({"configFetcher":{"fetchAttempts":"many"}})", "backend      unknown (no config fetcher counters)"},
      {"{}", "backend      unknown (no config fetcher counters)"},
  };
  for (const Case& c : cases) {
    StatusInputs in;
    in.counters = Json::parse(c.counters);
    std::string out = FormatStatus(in);
    EXPECT_THAT(out, HasSubstr(c.verdict)) << c.counters;
  }
}

TEST(FormatStatus, HostileOrEmptyAnswersShowQuestionMarks) {
  // Every input of the wrong shape: no member is trusted, nothing throws.
  const std::vector<Json> odd = {nullptr, Json::array({1, 2}), "text", 42, Json::object()};
  for (const Json& v : odd) {
    // The array [1, 2] takes `tasks` past the is_array check, so its entries reach the row code as
    // numbers rather than objects.
    Json config = {{"tasks", v}, {"configVersion", v}};
    // Even 42, a good count, cannot yield a waiting figure, because publishOk is missing and
    // waiting() needs all its inputs.
    Json counters = {{"tasks", v}, {"tasksPublisher", {{"publishRequests", v}}}};
    StatusInputs in;
    in.version = v;
    in.usage = v;
    in.counters = counters;
    in.config = config;
    std::string out = FormatStatus(in);
    EXPECT_THAT(out, HasSubstr("version      ? (commit ?, built ? ?)")) << v.dump();
    EXPECT_THAT(out, HasSubstr("uptime       ?")) << v.dump();
    EXPECT_THAT(out, HasSubstr("resources    RSS ?, CPU ? (5 min average)")) << v.dump();
    EXPECT_THAT(out, HasSubstr("publisher    ? waiting")) << v.dump();
  }
  // Tasks whose members have the wrong types, and a huge list, stay readable and bounded.
  Json tasks = Json::array();
  // The text cadence leaves 0, shown as "every ?", and the missing taskType makes this task
  // periodic, which gives 501 together with the 500 below.
  tasks.push_back({{"taskId", 5}, {"cadenceSec", "10"}, {"layer", nullptr}, {"collectionTaskList", "x"}});
  for (int i = 0; i < 500; ++i) {
    tasks.push_back({{"taskId", "t" + std::to_string(i)}, {"taskType", "periodic"}, {"cadenceSec", 60}});
  }
  StatusInputs in;
  in.config = {{"tasks", tasks}};
  std::string out = FormatStatus(in);
  EXPECT_THAT(out, HasSubstr("tasks        501 periodic, 0 trigger"));
  EXPECT_THAT(out, HasSubstr("every ?      layer 0   ?"));
  // 20 of the 500 tasks on this cadence are listed. All have layer 0 and the sort is stable, so
  // those are t0 to t19 and t499 must be absent.
  EXPECT_THAT(out, HasSubstr("every 1m     ... and 480 more"));
  EXPECT_THAT(out, Not(HasSubstr("t499")));
}

TEST(FormatCounters, TableAndOddShapes) {
  Json values = Json::parse(R"({"configFetcher":{"fetchAttempts":5,"label":"a\nb","none":null},
                                "weird":[1,2]})");
  base::Result<std::string> out = FormatCounters(values);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, HasSubstr("configFetcher\n  fetchAttempts"));
  // The count is right-aligned in 14 columns: 13 spaces and the digit.
  EXPECT_THAT(*out, HasSubstr("             5\n"));
  EXPECT_THAT(*out, HasSubstr("a?b\n"));
  EXPECT_THAT(*out, HasSubstr("N/A\n"));
  EXPECT_THAT(*out, HasSubstr("weird\n  (not a counter map)\n"));
  for (const Json& bad : {Json(true), Json::array(), Json("x")}) EXPECT_FALSE(FormatCounters(bad).ok());
  EXPECT_FALSE(FormatLoggers(Json::object()).ok());
  // The second entry has a number for its service and no level; both read as "?".
  EXPECT_THAT(*FormatLoggers(Json::parse(R"([{"service":"tasks","level":"debug"},{"service":1}])")),
              HasSubstr("tasks                            debug\n?                                ?\n"));
}

}  // namespace
}  // namespace agentctl
