/*
 * Pins the parts of the task model that need no loop and no network: parsing the scheduler tick,
 * checking a definition against it, decoding and encoding lists, comparing definitions, sharing
 * equal texts, splitting a list by type and looking up collectors. A list enters through
 * DecodeTaskList, which yields TaskConfig values whose credentials and params stay raw JSON text,
 * and the other functions work on such values. Expected messages and encodings are spelled out in
 * full, so a reworded error or a moved field fails here. There is no fixture: the cases build
 * their own values and can run in any order.
 */
#include "plugins/inventory_agent/tasks/task_model.h"

#include <gtest/gtest.h>

#include "plugins/inventory_agent/tasks/collector.h"

namespace inventory_agent::tasks {
namespace {

// Sets just the three fields that validation of a periodic task looks at here and checks nothing,
// so that cases can also build refused cadences such as 0 or 90.
TaskConfig Periodic(std::string id, int64_t cadence) {
  return TaskConfig{.Id = std::move(id), .TaskType = "periodic", .CadenceSec = cadence};
}

// A value out of range or not dividing 3600 falls back to 60 and is not clamped: 3601 gives 60,
// not 3600, and 7 gives 60 because 3600 leaves a remainder of 2. The parser takes one leading plus
// but no surrounding spaces, and a number too long for the integer type also ends at 60.
TEST(SchedulerTickTest, OnlyDivisorsOfAnHourInRange) {
  struct Case {
    std::optional<std::string_view> text;
    int want;
  } cases[] = {
      {"30", 30},   {"+30", 30}, {"3600", 3600}, {"1", 1},
      {"60", 60},   {"7", 60},   {"0", 60},      {"-5", 60},
      {"3601", 60}, {"abc", 60}, {"", 60},       {std::nullopt, 60},
      {" 30", 60},  {"30 ", 60}, {"-30", 60},    {"99999999999999999999", 60},
      {"+", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSchedulerTick(c.text), c.want) << (c.text ? *c.text : "<unset>");
}

// The rules are tried in a fixed order and the first that fails gives the message. With tick 60, a
// cadence of 30 breaks both the minimum and the multiple rule but reports the minimum. 90 divides
// 3600 yet is no multiple of 60, while 420 is a multiple of 60 but leaves 240 of the hour, so it
// reaches the last rule. The same 30 passes once the tick is 30.
TEST(ValidateTest, ExactTextsInOrder) {
  struct Case {
    TaskConfig task;
    int tick;
    std::string want;  // empty: valid
  } cases[] = {
      {Periodic("p", 60), 60, ""},
      {Periodic("p", 3600), 60, ""},
      {Periodic("p", 30), 60, "task p cadenceSec must be at least 60 seconds"},
      {Periodic("p", 0), 60, "task p cadenceSec must be at least 60 seconds"},
      {Periodic("p", 90), 60, "task p cadenceSec must be a multiple of the scheduler tick (60 seconds)"},
      {Periodic("p", 420), 60, "task p cadenceSec must divide one hour exactly"},
      {Periodic("p", 30), 30, ""},
      {TaskConfig{.Id = "t", .TaskType = "trigger", .TimeoutSec = 5}, 60, ""},
      {TaskConfig{.Id = "t", .TaskType = "trigger"}, 60,
       "task t timeoutSec must be positive for trigger tasks"},
      {TaskConfig{.Id = "t", .TaskType = "trigger", .TimeoutSec = -1}, 60,
       "task t timeoutSec must be positive for trigger tasks"},
      {TaskConfig{.Id = "x", .TaskType = "Periodic", .CadenceSec = 60}, 60,
       "task x has unsupported taskType Periodic"},
      {TaskConfig{.Id = "x"}, 60, "task x has unsupported taskType "},
  };
  for (const auto& c : cases) {
    base::Error err = c.task.ValidateDefinitionWithTick(c.tick);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.task.Id << " " << c.task.CadenceSec;
  }
  // Exactly the twelve cadences of the default tick are valid.
  std::vector<int64_t> valid;
  // Steps by one second rather than by the tick, so a cadence wrongly accepted between two
  // multiples of 60 would show up in the list as well.
  for (int64_t c = 0; c <= 3600; ++c) {
    if (Periodic("p", c).ValidateDefinitionWithTick(60).ok()) valid.push_back(c);
  }
  EXPECT_EQ(valid, (std::vector<int64_t>{60, 120, 180, 240, 300, 360, 600, 720, 900, 1200, 1800, 3600}));
}

// Credentials and params must come back byte for byte, with inner spaces and key order untouched,
// because they are kept as text and not parsed into fields. The unknown key "extra" is accepted on
// decoding and is gone after encoding.
TEST(TaskJsonTest, DecodeKeepsRawTextsAndEncodesInOrder) {
  const std::string text = R"([{"taskId":"a","taskName":"A","taskType":"periodic",
    "target":{"host":"10.0.0.1","port":161,"protocol":"udp"},
    "auth":{"type":"snmp","credentials":{ "community" : "s3cr3t" }},
    "collectionTaskList":[{"name":"n","id":"c1","type":"test","params":{"b":2, "a":1}}],
    "layer":-1,"cadenceSec":300,"extra":true}])";
  auto list = DecodeTaskList(text);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const TaskConfig& t = (*list)[0];
  EXPECT_EQ(t.Auth.Credentials.text(), R"({ "community" : "s3cr3t" })");
  EXPECT_EQ((*t.CollectionItems)[0].Params.text(), R"({"b":2, "a":1})");
  EXPECT_EQ(t.Layer, -1);
  // The printable form gives the length of the credentials in place of their text; the 26 counts
  // the inner spaces too.
  EXPECT_EQ(t.Auth.String(), "{Type:snmp Credentials:<redacted>:len=26}");
  EXPECT_EQ(Auth{.Type = "none"}.String(), "{Type:none Credentials:}");

  auto out = base::EncodeJson(t);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"taskId":"a","taskName":"A","taskType":"periodic","target":{"host":"10.0.0.1","port":161,)"
            R"("protocol":"udp"},"auth":{"type":"snmp","credentials":{ "community" : "s3cr3t" }},)"
            R"("collectionTaskList":[{"name":"n","id":"c1","type":"test","params":{"b":2, "a":1}}],)"
            R"("layer":-1,"cadenceSec":300})");
  // Zero layer, cadence and timeout, no credentials, and an absent list.
  auto bare = base::EncodeJson(TaskConfig{.Id = "b"});
  // Zero layer, cadence and timeout are left out, but the target keeps its zero port and empty
  // strings, and an absent collection list is written as null instead of being dropped.
  EXPECT_EQ(*bare, R"({"taskId":"b","taskName":"","taskType":"","target":{"host":"","port":0,"protocol":""},)"
                   R"("auth":{"type":""},"collectionTaskList":null})");

  CollectionItemResponse ok{.Id = "c", .Time = 5, .Status = "OK"};
  EXPECT_EQ(*base::EncodeJson(ok), R"({"id":"c","time":5,"status":"OK"})");
  CollectionItemResponse failed{
      .Id = "c", .Time = 5, .Status = "FAILED", .Data = "d", .Error = ErrorResponse{594, "m"}};
  EXPECT_EQ(*base::EncodeJson(failed),
            R"({"id":"c","time":5,"status":"FAILED","data":"d","error":{"code":594,"message":"m"}})");
}

// Numbers are neither rounded nor converted: a value beyond the range of its field and a number
// given as a string both refuse the whole list.
TEST(TaskJsonTest, BadListsAreErrors) {
  for (std::string_view bad :
       {"", "{", "[{\"taskId\":1}]", "[{\"layer\":1e400}]", "[{\"cadenceSec\":\"60\"}]",
        "[{\"target\":{\"port\":99999999999999999999}}]"}) {
    EXPECT_FALSE(DecodeTaskList(bad).ok()) << bad;
  }
  // JSON null stands for a list without tasks and is not an error, unlike the empty text above.
  auto null = DecodeTaskList("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
  EXPECT_FALSE(DecodeTaskList(std::string(kMaxTaskListBytes + 1, ' ')).ok());
}

// Two texts are equal when they match after white space between tokens is dropped. Key order and
// number spelling still count, so {"b":2,"a":1} differs from {"a":1,"b":2} and 1.0 differs from 1;
// a space inside a string counts too. An empty text means no value and differs from null.
TEST(EqualityTest, RawJsonIgnoresOnlyWhiteSpace) {
  using R = base::RawJson;
  EXPECT_TRUE(rawJSONEqual(R(R"({"a":1, "b":2})"), R(R"({"a":1,"b":2})")));
  EXPECT_FALSE(rawJSONEqual(R(R"({"b":2,"a":1})"), R(R"({"a":1,"b":2})")));
  EXPECT_FALSE(rawJSONEqual(R("1.0"), R("1")));
  EXPECT_TRUE(rawJSONEqual(R(""), R("")));
  EXPECT_FALSE(rawJSONEqual(R(""), R("null")));
  EXPECT_TRUE(rawJSONEqual(R("{bad"), R("{bad")));
  EXPECT_FALSE(rawJSONEqual(R("{bad "), R("{bad")));  // not JSON: byte for byte
  EXPECT_FALSE(rawJSONEqual(R(R"({"a":"x y"})"), R(R"({"a":"xy"})")));
}

// Starts from one filled definition and applies one change at a time, each of which must make the
// pair unequal. A new field in TaskConfig needs an entry in this table, since nothing else here
// would notice that the comparison skips it.
TEST(EqualityTest, EveryFieldCounts) {
  TaskConfig base{.Id = "a",
                  .Name = "A",
                  .TaskType = "periodic",
                  .Target = {"h", 161, "udp"},
                  .Auth = {"snmp", base::RawJson(R"({"c":1})")},
                  .CollectionItems = std::vector<CollectionItem>{{"n", "c1", "test", base::RawJson("{}")}},
                  .Layer = 1,
                  .CadenceSec = 60};
  TaskConfig spaced = base;
  spaced.Auth.Credentials = base::RawJson(R"({ "c" : 1 })");
  (*spaced.CollectionItems)[0].Params = base::RawJson("{ }");
  EXPECT_TRUE(taskDefinitionsEqual(base, spaced));

  std::vector<std::function<void(TaskConfig&)>> changes = {
      [](TaskConfig& t) { t.Id = "b"; },
      [](TaskConfig& t) { t.Name = "B"; },
      [](TaskConfig& t) { t.TaskType = "trigger"; },
      [](TaskConfig& t) { t.Layer = 2; },
      [](TaskConfig& t) { t.CadenceSec = 120; },
      [](TaskConfig& t) { t.TimeoutSec = 5; },
      [](TaskConfig& t) { t.Target.Host = "g"; },
      [](TaskConfig& t) { t.Target.Port = 162; },
      [](TaskConfig& t) { t.Target.Protocol = "tcp"; },
      [](TaskConfig& t) { t.Auth.Type = "x"; },
      [](TaskConfig& t) { t.Auth.Credentials = base::RawJson(R"({"c":2})"); },
      [](TaskConfig& t) { t.CollectionItems.reset(); },
      [](TaskConfig& t) { t.CollectionItems->emplace_back(); },
      [](TaskConfig& t) { (*t.CollectionItems)[0].Id = "c2"; },
      [](TaskConfig& t) { (*t.CollectionItems)[0].Name = "m"; },
      [](TaskConfig& t) { (*t.CollectionItems)[0].Type = "SNMP"; },
      [](TaskConfig& t) { (*t.CollectionItems)[0].Params = base::RawJson(R"({"x":1})"); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change keeps the changes from adding up, so that a failing index names
    // one field.
    TaskConfig changed = base;
    changes[i](changed);
    EXPECT_FALSE(taskDefinitionsEqual(base, changed)) << "change " << i;
  }
  TaskConfig noList = base, noList2 = base;
  noList.CollectionItems.reset();
  noList2.CollectionItems.reset();
  EXPECT_TRUE(taskDefinitionsEqual(noList, noList2));
  // A list that is present but empty is not the same definition as an absent one.
  TaskConfig emptyList = base;
  emptyList.CollectionItems.emplace();
  EXPECT_FALSE(taskDefinitionsEqual(noList, emptyList));
}

TEST(InternTest, EqualBytesShareOneCopyAndEveryTextReadsAsDecoded) {
  // One list: two devices with the same parameters and credentials, one with
  // the same parameters spaced differently, one without credentials.
  auto list = DecodeTaskList(R"([
    {"taskId":"a","auth":{"type":"snmp","credentials":{"c":"x"}},
     "collectionTaskList":[{"id":"a1","params":{"p":[1,2]}},{"id":"a2","params":{"q":1}}]},
    {"taskId":"b","auth":{"type":"snmp","credentials":{"c":"x"}},
     "collectionTaskList":[{"id":"b1","params":{"p":[1,2]}}]},
    {"taskId":"c","auth":{"type":"snmp","credentials":{ "c":"x" }},
     "collectionTaskList":[{"id":"c1","params":{"p":[1, 2]}},{"id":"c2","params":null}]},
    {"taskId":"d","auth":{"type":"none"},"collectionTaskList":[{"id":"d1"}]}])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // The encodings are taken before the texts are shared, so that the last loop can show that
  // sharing altered no output.
  std::vector<std::string> before;
  for (const TaskConfig& t : *list) before.push_back(*base::EncodeJson(t));
  InternTaskTexts(*list);
  const TaskConfig &a = (*list)[0], &b = (*list)[1], &c = (*list)[2], &d = (*list)[3];
  // The explicit reference return type hands out the element in the list itself; a plain auto
  // would return a copy of it.
  auto params = [](const TaskConfig& t, size_t i) -> const SharedRawJson& {
    return (*t.CollectionItems)[i].Params;
  };
  EXPECT_TRUE(a.Auth.Credentials.SharesWith(b.Auth.Credentials));
  EXPECT_TRUE(params(a, 0).SharesWith(params(b, 0)));
  EXPECT_FALSE(params(a, 0).SharesWith(params(a, 1)));
  // Equal as JSON is not equal as bytes: those keep their own text.
  EXPECT_FALSE(a.Auth.Credentials.SharesWith(c.Auth.Credentials));
  EXPECT_FALSE(params(a, 0).SharesWith(params(c, 0)));
  // An explicit null keeps its text, whereas the item of task d, which has no params key, has an
  // empty one.
  EXPECT_EQ(params(c, 1).text(), "null");
  EXPECT_TRUE(d.Auth.Credentials.empty() && params(d, 0).empty());
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ(*base::EncodeJson((*list)[i]), before[i]) << i;
}

// The two maps are filled separately, so the id "a" may appear in both. Within a type the later
// entry replaces the earlier: periodic "a" ends with cadence 120, not 60. A task of another type
// lands in neither map.
TEST(PartitionTest, ByTypeLaterWinsCopies) {
  std::vector<TaskConfig> list = {
      Periodic("a", 60), TaskConfig{.Id = "t", .TaskType = "trigger", .TimeoutSec = 1}, Periodic("a", 120),
      TaskConfig{.Id = "a", .TaskType = "trigger", .TimeoutSec = 2},
      TaskConfig{.Id = "z", .TaskType = "other"}};
  list[0].CollectionItems = std::vector<CollectionItem>{{.Id = "c", .Params = base::RawJson("{}")}};
  auto [periodic, trigger] = partitionTasksByType(list);
  ASSERT_EQ(periodic.size(), 1u);
  EXPECT_EQ(periodic.at("a").CadenceSec, 120);
  ASSERT_EQ(trigger.size(), 2u);
  EXPECT_EQ(trigger.at("a").TimeoutSec, 2);
  EXPECT_FALSE(periodic.contains("z") || trigger.contains("z"));
}

TEST(CollectorRegistryTest, LookupIsExactAndDuplicatesAreFatal) {
  CollectorRegistry r;
  r.Register("test", nullptr, nullptr);
  auto db = core::NewCCounterDb("snmpCollector");
  r.Register("SNMP", nullptr, db);
  EXPECT_NE(r.Find("test"), nullptr);
  EXPECT_EQ(r.Find("Test"), nullptr);
  EXPECT_EQ(r.Find("SNMP")->counterDb, db);
  EXPECT_EQ(r.All().size(), 2u);
  // The death test runs the second registration in a child process, which must end with exit code
  // 1 and this text on its standard error; the test process itself goes on.
  EXPECT_EXIT(r.Register("test", nullptr, nullptr), ::testing::ExitedWithCode(1),
              "RegisterCollector: duplicate type test");
}

}  // namespace
}  // namespace inventory_agent::tasks
