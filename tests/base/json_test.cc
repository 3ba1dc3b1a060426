/*
 * Decodes, encodes, validates and reformats JSON through small record types shaped like task data.
 * Each record maps its members to keys with a JsonFields table that serves both directions:
 * reading matches keys against it, writing follows its order. A type without built-in support
 * joins through a JsonCodec specialisation, and RawJson members hold a value as text. Several
 * tests share the sample kTaskText, while the tables of bad inputs decode into a fresh Task per
 * case, so nothing carries over. Later tests cover error messages, text escaping and the nesting
 * limit.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace base {

// A type outside the built-in set joins by its own codec: a level written as text.
enum class Level { kLow, kHigh };

// A template can only be specialised in a namespace that encloses it, so this stays outside the
// anonymous namespace below. It must also come before the first use that would instantiate the
// codec for Level.
template <>
struct JsonCodec<Level> {
  static Error Decode(JsonReader& r, Level& v) {
    std::string text;
    if (Error err = r.ReadString(text); !err.ok()) return err;
    // v is assigned only after this check, so a refused word leaves the caller's level as it was.
    // The text given to Fail names no key; the final message has it in front, as in json: "level":
    // expected "low" or "high".
    if (text != "low" && text != "high") return r.Fail("expected \"low\" or \"high\"");
    v = text == "high" ? Level::kHigh : Level::kLow;
    return {};
  }
  static void Encode(JsonWriter& w, Level v) { w.String(v == Level::kHigh ? "high" : "low"); }
  // kLow is also the default, so leaving it out loses nothing: Alarm{} encodes as {} and an absent
  // key leaves a fresh record at kLow.
  static bool IsEmpty(Level v) { return v == Level::kLow; }
};

namespace {

// A small vocabulary shaped like the agent's task records.
struct Target {
  std::string host;
  int port = 0;
  std::string protocol;
  // Being a friend defined inside the class, this table is found through its JsonTag<Target>
  // argument and is not visible to ordinary lookup.
  friend auto JsonFields(JsonTag<Target>) {
    // host and port have no kOmitEmpty, so they are written even when empty or zero; only protocol
    // can drop out.
    return Fields(Field("host", &Target::host), Field("port", &Target::port),
                  Field("protocol", &Target::protocol, kOmitEmpty));
  }
};

struct Auth {
  std::string type;
  // Kept as the exact source text, inner spacing included, so a round trip gives back the same
  // bytes.
  RawJson credentials;
  friend auto JsonFields(JsonTag<Auth>) {
    return Fields(Field("type", &Auth::type), Field("credentials", &Auth::credentials, kOmitEmpty));
  }
};

struct Task {
  std::string id;
  Target target;
  Auth auth;
  std::vector<RawJson> params;
  std::optional<Target> backup;
  std::map<std::string, std::string> headers;
  Duration interval{0};
  uint16_t layer = 0;
  bool verbose = false;
  double ratio = 0;
};

auto JsonFields(JsonTag<Task>) {  // a free-standing table works as well as a hidden friend
  // The order of this table is the order of the encoded keys; moving an entry changes the expected
  // texts below.
  return Fields(Field("taskId", &Task::id), Field("target", &Task::target), Field("auth", &Task::auth),
                Field("params", &Task::params, kOmitEmpty), Field("backup", &Task::backup, kOmitEmpty),
                Field("headers", &Task::headers, kOmitEmpty), Field("interval", &Task::interval, kOmitEmpty),
                Field("layer", &Task::layer, kOmitEmpty), Field("verbose", &Task::verbose, kOmitEmpty),
                Field("ratio", &Task::ratio, kOmitEmpty));
}

// A derived record whose base's keys sit at its own level.
struct Endpoint : Target {
  std::string path;
  friend auto JsonFields(JsonTag<Endpoint>) {
    // The base's entries come first, so host and port are written before path, all in one flat
    // object.
    return std::tuple_cat(FieldsOf<Target>(), Fields(Field("path", &Endpoint::path)));
  }
};

// The odd spacing in credentials, and the escaped quote, brace and bracket inside its string, are
// deliberate: a raw value has to be cut out at its real end and keep every byte.
constexpr std::string_view kTaskText = R"({
  "taskId": "t1",
  "target": {"host": "10.0.0.1", "port": 161},
  "auth": {"type": "snmp", "credentials": { "version" : "2c",  "community": "s\"e}c[r" }},
  "params": [ {"b": 1, "a": [1.50, 2e3]}, "x", null, -0.0 ],
  "headers": {"X-A": "1", "X-B": "2"},
  "interval": "1m30s",
  "layer": 2,
  "verbose": true,
  "ratio": 0.25
})";

TEST(Json, DecodeKeepsRawMembersByteForByte) {
  Result<Task> task = ParseJson<Task>(kTaskText, UnknownKeys::kRefuse);
  ASSERT_TRUE(task.ok()) << task.error().message();
  EXPECT_EQ(task->id, "t1");
  EXPECT_EQ(task->target.host, "10.0.0.1");
  EXPECT_EQ(task->target.port, 161);
  EXPECT_EQ(task->auth.credentials.text(), R"({ "version" : "2c",  "community": "s\"e}c[r" })");
  ASSERT_EQ(task->params.size(), 4u);
  EXPECT_EQ(task->params[0].text(), R"({"b": 1, "a": [1.50, 2e3]})");
  EXPECT_EQ(task->params[1].text(), R"("x")");
  EXPECT_EQ(task->params[2].text(), "null");
  EXPECT_EQ(task->params[3].text(), "-0.0");
  EXPECT_EQ(task->headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "2"}}));
  EXPECT_EQ(task->interval, std::chrono::seconds(90));
  EXPECT_EQ(task->layer, 2);
  EXPECT_TRUE(task->verbose);
  // 0.25 is exactly representable in binary, so comparing with equality is sound here.
  EXPECT_EQ(task->ratio, 0.25);
  EXPECT_FALSE(task->backup.has_value());
}

TEST(Json, EncodeFollowsTableOrderOmitsEmptyAndRoundTrips) {
  Task task;
  task.id = "t\u00e9\n";
  task.target = {"h", 0, ""};
  task.auth.type = "snmp";
  EXPECT_EQ(*EncodeJson(task), R"({"taskId":"t)"
                               "\u00e9"
                               R"(\n","target":{"host":"h","port":0},"auth":{"type":"snmp"}})");

  Result<Task> full = ParseJson<Task>(kTaskText);
  ASSERT_TRUE(full.ok());
  full->backup = Target{"b", 1, "udp"};
  Result<std::string> text = EncodeJson(*full);
  ASSERT_TRUE(text.ok());
  // Spaces inside raw values survive, but those between the elements of params belong to the list
  // and are dropped.
  EXPECT_EQ(
      *text,
      R"({"taskId":"t1","target":{"host":"10.0.0.1","port":161},)"
      R"("auth":{"type":"snmp","credentials":{ "version" : "2c",  "community": "s\"e}c[r" }},)"
      R"("params":[{"b": 1, "a": [1.50, 2e3]},"x",null,-0.0],"backup":{"host":"b","port":1,"protocol":"udp"},)"
      R"("headers":{"X-A":"1","X-B":"2"},"interval":"1m30s","layer":2,"verbose":true,"ratio":0.25})");
  Result<Task> again = ParseJson<Task>(*text, UnknownKeys::kRefuse);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Comparing the second encoding with the first covers every written field without needing
  // equality operators on the records.
  EXPECT_EQ(*EncodeJson(*again), *text);
}

TEST(Json, StrictDecodingRefusesUnknownKeysAtAnyDepth) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"taskId":"t","x":1})", R"(json: unknown field "x")"},
      {R"({"target":{"host":"h","hots":"h"}})", R"(json: unknown field "target.hots")"},
      {R"({"TaskId":"t"})", R"(json: unknown field "TaskId")"},  // keys match exactly
  };
  for (const auto& c : cases) {
    Task task;
    Error err = DecodeJson(c.text, task, UnknownKeys::kRefuse);
    EXPECT_EQ(err.message(), c.error) << c.text;
    // Lenient decoding skips them, whatever they hold.
    EXPECT_TRUE(DecodeJson(c.text, task).ok()) << c.text;
  }
  // The skipped value holds a closing brace inside a string; a skip that merely counted braces
  // would end too early and miss taskId.
  Result<Task> lenient = ParseJson<Task>(R"({"x":{"y":[1,{"z":"}"}]},"taskId":"t"})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->id, "t");
}

TEST(Json, DecodeIntoExistingValueReplacesPresentKeysOnly) {
  Result<Task> task = ParseJson<Task>(kTaskText);
  ASSERT_TRUE(task.ok());
  task->backup = Target{"b", 1, "udp"};
  // The target here is a filled record, so the outcome for each key depends on its type: records
  // merge, null empties a container or an optional, and null leaves a number alone.
  ASSERT_TRUE(
      DecodeJson(R"({"target":{"port":162},"backup":{"host":"c"},"layer":null,"headers":null})", *task).ok());
  EXPECT_EQ(task->id, "t1");                 // absent: kept
  EXPECT_EQ(task->target.host, "10.0.0.1");  // nested record: merged
  EXPECT_EQ(task->target.port, 162);
  EXPECT_EQ(task->backup->host, "c");  // engaged optional record: merged
  EXPECT_EQ(task->backup->protocol, "udp");
  EXPECT_EQ(task->layer, 2);           // null leaves a scalar alone
  EXPECT_TRUE(task->headers.empty());  // and clears a container
  EXPECT_EQ(task->interval, std::chrono::seconds(90));

  ASSERT_TRUE(DecodeJson(R"({"backup":null,"params":[1]})", *task).ok());
  EXPECT_FALSE(task->backup.has_value());
  ASSERT_EQ(task->params.size(), 1u);  // a present list replaces the old one

  // A failing decode changes nothing, not even the keys before the fault.
  Error err = DecodeJson(R"({"taskId":"changed","layer":"two"})", *task);
  EXPECT_FALSE(err.ok());
  // taskId comes before the faulty layer in the text, so an in-place decode would already have
  // replaced it.
  EXPECT_EQ(task->id, "t1");
}

TEST(Json, TypeErrorsNameTheKeyAndTheExpectedType) {
  // The path joins object keys with dots, map keys included, as in headers.a. A number too large
  // for a double is the exception: 1e999 is reported by its text, without a key. 70000 is refused
  // because uint16 ends at 65535.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"target":{"port":"161"}})", R"(json: "target.port": expected int32, found string)"},
      {R"({"taskId":7})", R"(json: "taskId": expected string, found number)"},
      {R"({"layer":70000})", R"(json: "layer": number out of range for uint16)"},
      {R"({"layer":-1})", R"(json: "layer": number out of range for uint16)"},
      {R"({"layer":1.5})", R"(json: "layer": expected uint16, found number with a fraction or exponent)"},
      {R"({"target":{"port":99999999999999999999999}})",
       R"(json: "target.port": number out of range for int32)"},
      {R"({"verbose":"yes"})", R"(json: "verbose": expected bool, found string)"},
      {R"({"ratio":1e999})", R"(json: number overflow parsing '1e999')"},
      {R"({"target":[]})", R"(json: "target": expected object, found array)"},
      {R"({"params":{}})", R"(json: "params": expected array, found object)"},
      {R"({"headers":{"a":1}})", R"(json: "headers.a": expected string, found number)"},
      {R"({"backup":{"port":true}})", R"(json: "backup.port": expected int32, found bool)"},
      {R"({"interval":"5x"})", R"(json: "interval": time: unknown unit "x" in duration "5x")"},
      {R"({"interval":5})", R"(json: "interval": expected duration text, found number)"},
      {R"([1])", R"(json: expected object, found array)"},
  };
  for (const auto& c : cases) {
    Task task;
    EXPECT_EQ(DecodeJson(c.text, task).message(), c.error) << c.text;
  }
  std::vector<Target> list;
  // List elements appear in the path by zero-based index, so the fault in the second record is at
  // [1].host.
  EXPECT_EQ(DecodeJson(R"([{"host":"a"},{"host":1}])", list).message(),
            R"(json: "[1].host": expected string, found number)");
}

TEST(Json, SyntaxErrorsAreClearAndDoNotEchoTheInput) {
  // The third text opens three objects and closes two, so the error comes after a secret-looking
  // value has been read. Invalid UTF-8 is an error on input, although the encoder replaces it.
  for (const char* text :
       {"", "{", R"({"auth":{"credentials":{"community":"hunter2"}})", "[1,]", "{} {}", "\"\xff\""}) {
    Task task;
    Error err = DecodeJson(text, task);
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_TRUE(err.message().starts_with("json: parse error at ")) << err.message();
    EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
  }
}

TEST(Json, DerivedRecordKeepsBaseKeysAtItsLevel) {
  Result<Endpoint> ep = ParseJson<Endpoint>(R"({"host":"h","port":1,"path":"/p"})", UnknownKeys::kRefuse);
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  EXPECT_EQ(ep->host, "h");
  EXPECT_EQ(ep->path, "/p");
  EXPECT_EQ(*EncodeJson(*ep), R"({"host":"h","port":1,"path":"/p"})");
}

TEST(Json, EncodeFailsForValuesJsonCannotHold) {
  Task task;
  task.ratio = std::nan("");
  EXPECT_EQ(EncodeJson(task).error().message(), "json: unsupported value: NaN");
  task.ratio = -INFINITY;
  EXPECT_EQ(EncodeJson(task).error().message(), "json: unsupported value: -Inf");
  task.ratio = 0;
  task.auth.credentials = RawJson("{oops");
  // RawJson accepts the broken text when it is built, so the encoder is where it must be caught.
  EXPECT_FALSE(EncodeJson(task).ok());
  // Invalid UTF-8 in a text becomes U+FFFD; control bytes are escaped.
  EXPECT_EQ(*EncodeJson(std::string("a\xff\x01\"\\")), "\"a\ufffd\\u0001\\\"\\\\\"");
}

// Texts are copied in runs between the bytes that need care: every kind of
// byte must come out the same wherever it sits in a run.
TEST(Json, TextsEncodeEveryKindOfByteInPlace) {
  // U+2028 and U+2029 are escaped although JSON allows them raw, whereas 0x7f passes through
  // unchanged. A lead byte cut off by the end of the text becomes a single U+FFFD. The last row
  // gives its length because of the NUL inside.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain ~\x7f", "\"plain ~\x7f\""},
      {R"({"k":"v\w"})", R"("{\"k\":\"v\\w\"}")"},
      {"a\tb\nc\rd\x1f", R"("a\tb\nc\rd\u001f")"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"ab\xc3", "\"ab\ufffd\""},
      {"\x80ok\xfe", "\"\ufffdok\ufffd\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(*EncodeJson(text), want) << text;
}

TEST(Json, NestingIsCappedEverywhereWithAClearError) {
  // 20,000 levels in 40 KB: the shape of the body that overflowed the stack.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string deep = nested(20000);
  const std::string tooDeep = "json: nesting deeper than 128 levels";
  // The same deep text goes through each entry point in turn: a raw member, a list of raw values,
  // a tree, and the reformatting functions. Each has to stop at the limit with the same message.
  Auth auth;
  EXPECT_EQ(DecodeJson(R"({"credentials":)" + deep + "}", auth).message(), tooDeep);
  std::vector<RawJson> wide;
  EXPECT_EQ(DecodeJson(deep, wide).message(), tooDeep);
  nlohmann::json tree;
  EXPECT_EQ(DecodeJson(deep, tree).message(), tooDeep);
  EXPECT_EQ(CompactJson(deep).error().message(), tooDeep);
  EXPECT_EQ(IndentJson(deep).error().message(), tooDeep);
  EXPECT_EQ(ParseJsonTree(deep).error().message(), tooDeep);
  // Setting the raw text directly bypasses the decoder's depth check, so encoding has to refuse it
  // by itself.
  auth.credentials = RawJson(deep);
  EXPECT_FALSE(EncodeJson(auth).ok());
  // Objects count as levels too; the limit itself is accepted.
  std::string objects;
  // 129 nested objects are one level over the limit of 128, and the number innermost adds no level
  // of its own.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(ValidateJson(objects).message(), tooDeep);
  EXPECT_TRUE(ValidateJson(nested(kMaxJsonDepth)).ok());
  EXPECT_TRUE(DecodeJson(nested(kMaxJsonDepth), tree).ok());
  ASSERT_TRUE(ParseJsonTree<nlohmann::ordered_json>(R"({"b":1,"a":2})").ok());
  // ordered_json keeps b before a; the default nlohmann::json would sort the keys.
  EXPECT_EQ(ParseJsonTree<nlohmann::ordered_json>(R"({"b":1,"a":2})")->dump(), R"({"b":1,"a":2})");
}

TEST(Json, IndentAndCompactKeepMemberOrderAndNumberTexts) {
  // The string value contains a comma, a colon and a brace, which must be copied without any
  // spacing or line breaks added. Empty containers stay closed on one line when indented, and 1.50
  // keeps its trailing zero.
  std::string text = R"( {"b" : [1.50, {}, [ ] ], "a":{"s":"x , y: {"}} )";
  EXPECT_EQ(*CompactJson(text), R"({"b":[1.50,{},[]],"a":{"s":"x , y: {"}})");
  EXPECT_EQ(*IndentJson(text),
            "{\n  \"b\": [\n    1.50,\n    {},\n    []\n  ],\n  \"a\": {\n    \"s\": \"x , y: {\"\n  }\n}");
  EXPECT_FALSE(CompactJson("{").ok());
  Target t{"h", 1, ""};
  EXPECT_EQ(*EncodeJsonIndent(t, "\t"), "{\n\t\"host\": \"h\",\n\t\"port\": 1\n}");
  EXPECT_EQ(EncodeJsonValue(t)->dump(), R"({"host":"h","port":1})");
}

struct Alarm {
  Level level = Level::kLow;
  nlohmann::ordered_json extra;
  friend auto JsonFields(JsonTag<Alarm>) {
    return Fields(Field("level", &Alarm::level, kOmitEmpty), Field("extra", &Alarm::extra, kOmitEmpty));
  }
};

TEST(Json, CustomCodecsAndJsonTreesTakePart) {
  Result<Alarm> alarm = ParseJson<Alarm>(R"({"level":"high","extra":{"z":1,"a":[true]}})");
  ASSERT_TRUE(alarm.ok()) << alarm.error().message();
  EXPECT_EQ(alarm->level, Level::kHigh);
  EXPECT_EQ(*EncodeJson(*alarm), R"({"level":"high","extra":{"z":1,"a":[true]}})");
  // A default tree is null and counts as empty, so extra is left out along with level.
  EXPECT_EQ(*EncodeJson(Alarm{}), "{}");
  EXPECT_EQ(DecodeJson(R"({"level":"mid"})", *alarm).message(), R"(json: "level": expected "low" or "high")");
}

}  // namespace
}  // namespace base
