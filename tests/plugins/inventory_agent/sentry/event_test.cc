/*
 * Checks how a crash's stack text becomes frames and how an event is encoded and validated, with
 * no reporter or network involved. Stack text goes through ParseStacktrace, first from a table of
 * hand-written inputs and then from a stack captured in this process. The remaining tests take an
 * Event through JSON and back, and fill one in step by step until Validate accepts it.
 */
#include "plugins/inventory_agent/sentry/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sentry.h"

namespace inventory_agent::sentry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an expected frame for whole-struct comparison, so a case must also spell out an empty
// offset or a line of 0.
StackFrame Frame(std::string fn, std::string file, int64_t line, std::string offset) {
  StackFrame f;
  f.Function = std::move(fn);
  f.File = std::move(file);
  f.Line = line;
  f.Offset = std::move(offset);
  return f;
}

TEST(ParseStacktrace, PairsOfFunctionAndLocationLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<StackFrame> want;
  } cases[] = {
      {"header, a frame and a created-by frame",
       "thread worker-7 [running]:\n"
       "tasks.run(0xc000, 0x1)\n"
       "\tpath/file.ext:42 +0x1c\n"
       "created by tasks.start\n"
       "\tpath/start.ext:7 +0x5\n",
       {Frame("tasks.run(0xc000, 0x1)", "path/file.ext", 42, "+0x1c"),
        Frame("tasks.start", "path/start.ext", 7, "+0x5")}},
      {"line 0 gives no frame", "f()\n\tfile.ext:0\n", {}},
      {"no file gives no frame, and both lines are used up",
       "f()\n:12 +0x1\ng()\n\tb.ext:3\n",
       {Frame("g()", "b.ext", 3, "")}},
      {"a line that is not a number", "f()\n\ta.ext:x1 +0x2\n", {}},
      {"a function line without its location ends the parse",
       "f()\n\ta.ext:1\ng()",
       {Frame("f()", "a.ext", 1, "")}},
      {"blank lines are skipped", "\n   \nf()\n  a.ext:9   +0x9  \n\n", {Frame("f()", "a.ext", 9, "+0x9")}},
      {"a short 'thread x' line is not a header",
       "thread x\n\ta.ext:2\n",
       {Frame("thread x", "a.ext", 2, "")}},
      {"the core's one-line frames",
       "thread main [signal]:\n#0 core::Fn(int) (inventory-agent+0x1c2f)\n#1 ?? (libc.so.6+0x2724a)\n",
       {Frame("core::Fn(int)", "inventory-agent", 0, "+0x1c2f"), Frame("??", "libc.so.6", 0, "+0x2724a")}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStacktrace(c.text), c.want) << c.name;
}

// Guards against the capture format and the parser drifting apart: the header is prepended by
// hand, and what CaptureStack returns must parse into frames that have a file and a hex offset.
TEST(ParseStacktrace, ReadsTheCoresOwnCapture) {
  std::vector<StackFrame> frames =
      ParseStacktrace("thread test [uncaught exception]:\n" + core::CaptureStack());
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_FALSE(f.File.empty()) << f.Function;
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(f.Offset.rfind("+0x", 0), 0u) << f.Offset;
  }
}

TEST(Event, EncodesInFieldOrderLeavingOutEmptyMembers) {
  Event ev;
  ev.AgentID = "42";
  // 1'767'607'500 seconds is 2026-01-05T10:05:00Z; the remaining 123456789 ns must survive both
  // encoding and parsing.
  ev.Timestamp.t = base::SystemTime(std::chrono::nanoseconds(1'767'607'500'123'456'789));
  ev.EventType = kEventTypeError;
  ev.Severity = kSeverityError;
  ev.Message = "boom";
  // The empty offset must be missing from the encoded frame, not written as "".
  ev.StackFrames = {Frame("f", "a.cc", 3, "")};
  ev.PID = 7;
  ev.Tags = {{"os.name", "linux"}};
  auto json = base::EncodeJson(ev);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"agentId":"42","timestamp":"2026-01-05T10:05:00.123456789Z","eventType":"error","severity":"error",)"
      R"("message":"boom","stackFrames":[{"function":"f","file":"a.cc","line":3}],"pid":7,)"
      R"("tags":{"os.name":"linux"}})");
  auto back = base::ParseJson<Event>(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Timestamp.t, ev.Timestamp.t);
}

TEST(Event, ValidateNamesTheFirstMissingMember) {
  // Members are filled in the order Validate checks them, so each message shows that the previous
  // check now passes.
  Event ev;
  EXPECT_EQ(ev.Validate().message(), "agent_id is required");
  ev.AgentID = "1";
  EXPECT_EQ(ev.Validate().message(), "event_type is required");
  ev.EventType = kEventTypePanic;
  EXPECT_EQ(ev.Validate().message(), "timestamp is required");
  ev.Timestamp.t = std::chrono::system_clock::now();
  EXPECT_TRUE(ev.Validate().ok());
}

}  // namespace
}  // namespace inventory_agent::sentry
