/*
 * Checks the path of a log entry from the Logger call to its destination: the text of the line,
 * the level filter, the rotating file, the process-wide registry with its queue, and batches that
 * hold lines back. Format tests call FormatLine with the fixed time from Sep9, so whole lines can
 * be compared; others let a VecSink collect what a Logger writes. File tests work in the directory
 * from TestDir and read it back with ReadAll. Registry tests log in a child process, and the
 * parent reads the files after the child has ended.
 */
#include "core/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/die.h"
#include "core/index_rotating_logger.h"
#include "tests/support/log_capture.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Keeps a copy of each line in order of arrival, without a lock, so it suits tests that log from
// one thread. Lines handed over together by a LogBatch still end up as separate elements.
class VecSink : public LogSink {
 public:
  base::Error Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  base::Error Sync() override { return {}; }
  std::vector<std::string> lines;
};

// A file that is missing or cannot be opened reads as an empty string, not as an error. The
// rotation comparison relies on this when it asks for backups that were not created.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A fresh directory per test. A death-test child runs the test body again;
// it finds the directory its parent made (named after the parent's pid).
fs::path TestDir() {
  bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  fs::path dir = fs::path(::testing::TempDir()) /
                 ("ia_logger_" + std::to_string(child ? ::getppid() : ::getpid()) + "_" + name);
  // The child must leave the directory alone: clearing it would delete what the parent prepared
  // and what earlier children of the same test wrote.
  if (child) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// 9 September of this year, 14:05:07.123456 local time.
std::chrono::system_clock::time_point Sep9() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 8;
  tm.tm_mday = 9;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // A negative value lets mktime work out whether summer time applies, so the local hour stays 14
  // in either case.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(123456);
}

TEST(LoggerFormat, LinesHaveTheFixedKeyOrderAndEncodings) {
  VecSink sink;
  Logger plain("svc", Level::kDebug, false, sink);
  Logger annotated("ThreadCtx", Level::kDebug, true, sink);
  std::source_location here = std::source_location::current();
  std::string caller = "core/logger_test.cc:" + std::to_string(here.line());
  const std::string ts = R"("ts":"Sep  9 14:05:07.123456")";
  struct Case {
    const char* what;
    const Logger& logger;
    Level level;
    std::string msg;
    std::vector<Field> fields;
    std::string want;
  };
  // Keys come in a fixed order: level, ts, caller if the logger annotates, msg, service, then the
  // fields as passed. The plain cases are given a location too and must leave it out. A duration
  // of 1500 ms is written as 1.5 seconds.
  const Case cases[] = {
      {"plain",
       plain,
       Level::kInfo,
       "hello",
       {},
       R"({"level":"info",)" + ts + R"(,"msg":"hello","service":"svc"})"},
      {"caller",
       annotated,
       Level::kWarn,
       "w",
       {},
       R"({"level":"warn",)" + ts + R"(,"caller":")" + caller + R"(","msg":"w","service":"ThreadCtx"})"},
      {"fields in call order, duration as seconds",
       plain,
       Level::kError,
       "e",
       {{"n", 5},
        {"s", "x"},
        {"took", std::chrono::milliseconds(1500)},
        {"ok", true},
        {"a", nlohmann::json{1, 2}}},
       R"({"level":"error",)" + ts +
           R"(,"msg":"e","service":"svc","n":5,"s":"x","took":1.5,"ok":true,"a":[1,2]})"},
      {"escapes",
       plain,
       Level::kDebug,
       "say \"hi\"\n",
       {},
       R"({"level":"debug",)" + ts + R"(,"msg":"say \"hi\"\n","service":"svc"})"},
      {"invalid UTF-8 is replaced, not thrown",
       plain,
       Level::kDPanic,
       "bad \xff",
       {},
       R"({"level":"dpanic",)" + ts + R"(,"msg":"bad �","service":"svc"})"},
      {"error value as its text",
       plain,
       Level::kInfo,
       "m",
       {{"err", base::Error::New("boom")}},
       R"({"level":"info",)" + ts + R"(,"msg":"m","service":"svc","err":"boom"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.logger.FormatLine(c.level, c.msg, &here, c.fields, Sep9()), c.want) << c.what;
  }
}

// Message, field keys and string field values are escaped without the JSON
// writer; the bytes must be exactly the writer's, awkward text included: a
// table of the known hard cases, then many strings made of the bytes that
// matter (quotes, backslashes, control bytes, every lead and continuation
// byte) in seeded pseudo-random order.
TEST(LoggerFormat, StringsAreEscapedExactlyAsTheJsonWriterDoes) {
  VecSink sink;
  Logger log("svc", Level::kInfo, false, sink);
  // The reference encoder: compact, with non-ASCII text left as it is, and the replacement
  // character put in for invalid UTF-8 where the default setting would throw.
  auto writer = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::vector<std::string> cases = {
      "",
      "plain text",
      R"(say "hi")",
      R"(C:\dir\file " \")",
      std::string("nul\0byte", 8),
      "tab\t cr\r lf\n bs\b ff\f bell\a esc\x1b unit\x1f del\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // valid, up to U+10FFFF
      "lone \x80 continuation",
      "overlong \xc0\xaf and \xe0\x80\xaf and \xf0\x80\x80\xaf",
      "surrogate \xed\xa0\x80 half",
      "beyond \xf4\x90\x80\x80 and \xf5\x80\x80\x80",
      "cut \xe2\x82 in the middle",
      "cut at the end \xf0\x9f\x98",
      "\xff\xfe",
      std::string(5000, '"') + std::string(5000, 'x') + "\xc3\xa9",
  };
  // Lead bytes are mixed with continuation bytes at the edge of what may follow them, such as ed
  // with a0 (a surrogate), or f4 with 90 (beyond U+10FFFF) and with 8f (still valid).
  const char alphabet[] = "a\"\\\n\x01\x1f\x7f\x80\xbf\xc2\xc3\xdf\xe0\xed\xef\xf0\xf4\xf5\xff\xa0\x90\x8f";
  uint32_t seed = 12345;
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    for (int len = n % 12; len > 0; --len) {
      seed = seed * 1103515245u + 12345u;
      // The upper bits are used because the low bits of such a generator repeat after a short
      // period. Subtracting one leaves out the array's terminating zero; the table above has its
      // own case for that byte.
      s += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    cases.push_back(s);
  }
  for (const std::string& s : cases) {
    std::string want = R"({"level":"info","ts":"Sep  9 14:05:07.123456","msg":)" + writer(s) +
                       R"(,"service":"svc",)" + writer(s) + ":" + writer(s) + "}";
    const Field fields[] = {{s, s}};
    ASSERT_EQ(log.FormatLine(Level::kInfo, s, nullptr, fields, Sep9()), want) << writer(s);
  }
}

TEST(LoggerFormat, TwoDigitDayHasNoPadding) {
  VecSink sink;
  Logger log("svc", Level::kInfo, false, sink);
  std::string line = log.FormatLine(Level::kInfo, "m", nullptr, {}, Sep9() + std::chrono::hours(24 * 3));
  EXPECT_THAT(line, HasSubstr(R"("ts":"Sep 12 14:05:07.123456")"));
}

TEST(Logger, CallsAnnotateTheirOwnCallSite) {
  VecSink sink;
  Logger log("svc", Level::kInfo, true, sink);
  // The call must stay directly below this line, since __LINE__ + 1 has to be the number of the
  // call itself; the same goes for line2.
  int line1 = __LINE__ + 1;
  log.Infof("x {}", 7);
  int line2 = __LINE__ + 1;
  log.Warnw("kv", {{"k", "v"}});
  ASSERT_EQ(sink.lines.size(), 2u);
  auto first = nlohmann::json::parse(sink.lines[0]);
  auto second = nlohmann::json::parse(sink.lines[1]);
  EXPECT_EQ(first["caller"], "core/logger_test.cc:" + std::to_string(line1));
  EXPECT_EQ(first["msg"], "x 7");
  EXPECT_EQ(second["caller"], "core/logger_test.cc:" + std::to_string(line2));
  EXPECT_EQ(second["k"], "v");
}

// Counts how often it is formatted: its formatter raises the shared counter, so a test can tell
// whether a log call did any formatting work.
struct Counted {
  std::atomic<int>* formats;
};

}  // namespace
}  // namespace core

// A specialization of fmt::formatter cannot be declared inside namespace core, which is why the
// namespaces are closed above and opened again below. Deriving from the int formatter supplies the
// parsing of the braces.
template <>
struct fmt::formatter<core::Counted> : fmt::formatter<int> {
  auto format(const core::Counted& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formats, ctx);
  }
};

namespace core {
namespace {

TEST(Logger, LevelChangesAtRunTimeAndDisabledCallsDoNotFormat) {
  VecSink sink;
  Logger log("svc", Level::kInfo, false, sink);
  std::atomic<int> formats{0};
  log.Debugf("{}", Counted{&formats});
  EXPECT_EQ(formats.load(), 0);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kInfo));

  log.SetLevel(Level::kDebug);
  EXPECT_EQ(log.GetLevel(), Level::kDebug);
  log.Debugf("{}", Counted{&formats});
  EXPECT_EQ(formats.load(), 1);
  ASSERT_EQ(sink.lines.size(), 1u);

  log.SetLevel(Level::kError);
  log.Warnw("dropped");
  log.Errorf("kept");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_THAT(sink.lines[1], HasSubstr(R"("msg":"kept")"));
}

TEST(Logger, PanicWritesTheEntryThenThrowsWhateverTheLevel) {
  VecSink sink;
  // Fatal lies above panic, so an ordinary level check would drop this entry; Panicf has to write
  // it all the same, before it throws.
  Logger log("svc", Level::kFatal, false, sink);
  try {
    log.Panicf("broken {}", 3);
    FAIL() << "Panicf returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "broken 3");
  }
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_THAT(sink.lines[0], HasSubstr(R"({"level":"panic",)"));
}

TEST(Levels, NamesAndParsing) {
  struct Case {
    std::string_view text;
    std::optional<Level> want;
  };
  // Letter case does not matter, but the whole name must match: warning is too long and inf too
  // short, and both give nullopt.
  const Case cases[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},     {"WARN", Level::kWarn},
      {"Error", Level::kError},  {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic},
      {"fatal", Level::kFatal},  {"verbose", std::nullopt},  {"", std::nullopt},
      {"warning", std::nullopt}, {"inf", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  for (int l = -1; l <= 5; ++l) {
    auto level = static_cast<Level>(l);
    EXPECT_EQ(ParseLevel(LevelName(level)), level);
  }
  EXPECT_EQ(LevelName(Level::kDPanic), "dpanic");
}

TEST(LogPath, FlagAndLogPathLines) {
  struct Case {
    std::string_view flag, ovConfig, want;
  };
  // The key must start its line and be followed at once by the equals sign, so the variants with a
  // space are ignored. Each matching line puts its directory in front of the path so far, even an
  // absolute one: /data and then /x gives /x/data. Dot segments and double slashes are cleaned
  // away, but a carriage return stays in the directory name.
  const Case cases[] = {
      {"", "", "ov-inventory-agent.log"},
      {"/var/log/agent/inv.log", "", "/var/log/agent/inv.log"},
      {"", "log-path=/data/logs", "/data/logs/ov-inventory-agent.log"},
      {"", "log-path=/data/logs\n", "/data/logs/ov-inventory-agent.log"},
      {"", "log-path = /data/logs", "ov-inventory-agent.log"},
      {"", "log-path =/data/logs\n log-path=/x", "ov-inventory-agent.log"},
      {"", "a=b\nlog-path=/data\nother=1\nlog-path=/x", "/x/data/ov-inventory-agent.log"},
      {"", "log-path=/data/logs/../l2/./", "/data/l2/ov-inventory-agent.log"},
      {"inv.log", "log-path=rel//dir", "rel/dir/inv.log"},
      {"/var/log/inv.log", "log-path=/data", "/data/var/log/inv.log"},
      {"", "log-path=/a=b", "/a=b/ov-inventory-agent.log"},
      {"", "log-path=", "ov-inventory-agent.log"},
      {"", "log-path=/data\r", "/data\r/ov-inventory-agent.log"},
      {"", "log-path=/..", "/ov-inventory-agent.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLogPath(c.flag, c.ovConfig), c.want) << "flag=" << c.flag << " ov=" << c.ovConfig;
  }
}

TEST(IndexRotatingLogger, TwelveBackupsNeverAThirteenth) {
  fs::path dir = TestDir();
  std::string name = (dir / "app.log").string();
  constexpr int64_t kLimit = 100;
  IndexRotatingLogger w(name, kLimit, 12);
  ASSERT_TRUE(w.Open().ok());
  // 30-byte entries: three per file, so 60 entries rotate 19 times.
  for (int i = 0; i < 60; ++i) {
    auto n = w.WriteBytes(fmt::format("entry {:03} ........... padding\n", i));
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(*n, 30u);
  }
  ASSERT_TRUE(w.Close().ok());
  for (int n = 1; n <= 12; ++n) {
    fs::path backup = name + "." + std::to_string(n);
    ASSERT_TRUE(fs::exists(backup)) << backup;
    EXPECT_LE(fs::file_size(backup), static_cast<uintmax_t>(kLimit));
  }
  EXPECT_FALSE(fs::exists(name + ".13"));
  EXPECT_FALSE(fs::exists(name + ".0"));
  // The live file holds the newest entries, .1 the ones before, .12 the oldest kept.
  EXPECT_THAT(ReadAll(name), HasSubstr("entry 059"));
  // Twenty files were filled, three entries each: the live one has 057 to 059, and backup n ends
  // with entry 59 - 3n. That makes 56 for .1 and 23 for .12; entries 000 to 020 are gone.
  EXPECT_THAT(ReadAll(name + ".1"), HasSubstr("entry 056"));
  EXPECT_THAT(ReadAll(name + ".12"), HasSubstr("entry 023"));
}

TEST(IndexRotatingLogger, AppendsToExistingFileAndCountsItsSize) {
  fs::path dir = TestDir() / "a" / "b";  // missing directories are created
  std::string name = (dir / "app.log").string();
  {
    // The braces end this logger's life before the second one opens the same file, which then has
    // to take the 40 bytes on disk as its starting size.
    IndexRotatingLogger w(name, 50, 3);
    ASSERT_TRUE(w.WriteBytes(std::string(40, 'a')).ok());  // opened on first write
  }
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms(0755));
  IndexRotatingLogger w(name, 50, 3);
  ASSERT_TRUE(w.Open().ok());
  ASSERT_TRUE(w.WriteBytes(std::string(20, 'b')).ok());  // 40 + 20 > 50: rotates first
  EXPECT_EQ(ReadAll(name + ".1"), std::string(40, 'a'));
  EXPECT_EQ(ReadAll(name), std::string(20, 'b'));
  EXPECT_EQ((fs::status(name).permissions() & fs::perms::all), fs::perms(0644));
}

TEST(IndexRotatingLogger, OversizedEntryLandsAloneInAFreshFile) {
  std::string name = (TestDir() / "app.log").string();
  // With a limit of 10, the 25 bytes do not fit after the 6 of the first entry, nor the 5 of the
  // last after the 25. Both writes rotate first, so the first entry moves on to .2. An entry over
  // the limit is kept whole, not split or refused.
  IndexRotatingLogger w(name, 10, 2);
  ASSERT_TRUE(w.WriteBytes("small\n").ok());
  ASSERT_TRUE(w.WriteBytes(std::string(25, 'x')).ok());
  ASSERT_TRUE(w.WriteBytes("next\n").ok());
  EXPECT_EQ(ReadAll(name + ".2"), "small\n");
  EXPECT_EQ(ReadAll(name + ".1"), std::string(25, 'x'));
  EXPECT_EQ(ReadAll(name), "next\n");
}

// The writer thread hands the file many lines at once; the files must come
// out as they would with one write per line, whatever the sizes.
TEST(IndexRotatingLogger, LinesWrittenTogetherRotateExactlyAsOneByOne) {
  struct Case {
    const char* name;
    int64_t limit;
    size_t existing;  // bytes already in the live file
    std::vector<size_t> lengths;
  };
  // Lengths leave out the line end that is added on writing. In three_per_file a line takes 10
  // bytes, so three fill the 30; in existing_file_full 15 + 6 goes over 20, so the first line
  // already rotates.
  const Case cases[] = {
      {"three_per_file", 30, 0, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"exact_fit", 20, 0, {9, 9, 9, 9, 19, 0, 0}},
      {"existing_file_full", 20, 15, {5, 5, 5}},
      {"oversized_in_the_middle", 20, 0, {4, 40, 4, 4, 50, 50, 3}},
      {"mixed", 64, 10, {1, 30, 2, 31, 0, 63, 64, 5, 12, 12, 12, 12, 12}},
  };
  fs::path dir = TestDir();
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      lines.push_back(std::string(c.lengths[i], static_cast<char>('a' + i % 26)));
    }
    auto write = [&](const std::string& sub, bool together) {
      fs::create_directories(dir / c.name / sub);
      std::string name = (dir / c.name / sub / "app.log").string();
      // The newline is part of the count, hence one dash fewer. A case with no existing bytes must
      // skip this, as 0 - 1 would wrap to a huge size.
      if (c.existing > 0) std::ofstream(name) << std::string(c.existing - 1, '-') << '\n';
      IndexRotatingLogger w(name, c.limit, 20);
      EXPECT_TRUE(w.Open().ok());
      if (together) {
        EXPECT_TRUE(w.WriteLines(lines).ok());
      } else {
        for (const std::string& l : lines) EXPECT_TRUE(w.Write(l).ok());
      }
      std::vector<std::string> files;
      // Twenty backups are more than the longest case, 13 lines, can create, so nothing is
      // dropped. The list keeps file boundaries: the same lines split differently between files
      // would not compare equal.
      for (int n = 20; n >= 1; --n) files.push_back(ReadAll(name + "." + std::to_string(n)));
      files.push_back(ReadAll(name));
      return files;
    };
    EXPECT_EQ(write("together", true), write("one_by_one", false)) << c.name;
  }
}

TEST(IndexRotatingLogger, UnwritableDirectoryIsAnError) {
  fs::path dir = TestDir();
  std::ofstream(dir / "file") << "x";
  IndexRotatingLogger w((dir / "file" / "app.log").string(), 10, 2);
  base::Error err = w.Open();
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("file"));
  auto n = w.WriteBytes("x");
  EXPECT_FALSE(n.ok());
  // Later writes try again.
  fs::remove(dir / "file");
  // No second Open is needed: the write finds no open file, creates the directory and opens the
  // file itself.
  ASSERT_TRUE(w.WriteBytes("y").ok());
  EXPECT_EQ(ReadAll(dir / "file" / "app.log"), "y");
}

TEST(Logger, OutputErrorsGoToStandardErrorAndLoggingGoesOn) {
  struct FailingSink : LogSink {
    base::Error Write(std::string_view) override { return base::Error::New("disk full"); }
    base::Error Sync() override { return base::Error::New("no sync"); }
  } sink;
  Logger log("svc", Level::kInfo, false, sink);
  ::testing::internal::CaptureStderr();
  log.Infof("lost");
  log.Sync();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              ::testing::ContainsRegex("^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:.]+ write error: disk full\n"));
  EXPECT_THAT(err, HasSubstr(" sync error: no sync\n"));
}

// The registry and its output are process-wide, so each of these runs in a
// child process (a death test that exits normally) and the parent checks the
// files it left behind.
class LoggerRegistry : public ::testing::Test {
 protected:
  // In the threadsafe style the child starts the program anew and runs the test body from the top,
  // so loggers made by other tests in the parent do not reach it. GoogleTest puts flags back after
  // each test, so the style is set before each one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Creating a logger fixes the output. The first SetLoggerOutput is accepted; the second comes too
// late and ends the process with status 1 and this one message.
TEST_F(LoggerRegistry, OutputMustBeChosenBeforeTheFirstLogger) {
  fs::path dir = TestDir();
  EXPECT_EXIT(
      {
        SetLoggerOutput((dir / "a.log").string(), 10, 12);
        GetOrCreateLogger("early", Level::kInfo);
        SetLoggerOutput((dir / "b.log").string(), 10, 12);
      },
      ::testing::ExitedWithCode(1), "^Logger created before setting output\n$");
}

// The exit status tells which check failed in the child: 3 means a second GetOrCreateLogger gave
// another object or changed the level, 4 means GetLogger gave a wrong answer. SyncLoggers comes
// before _Exit because _Exit runs no exit-time work.
TEST_F(LoggerRegistry, NamedLoggersShareTheFileAndKeepTheirOwnLevels) {
  fs::path dir = TestDir();
  EXPECT_EXIT(
      {
        SetLoggerOutput("", 10, 12);  // changes nothing
        CreateLogger((dir / "var/log/agent/inv.log").string(), "");
        Logger& tc = GetOrCreateLogger("ThreadCtx", Level::kInfo, true);
        Logger& other = GetOrCreateLogger("SideJobMgr", Level::kInfo, true);
        if (&GetOrCreateLogger("ThreadCtx", Level::kError) != &tc || tc.GetLevel() != Level::kInfo)
          std::_Exit(3);
        if (GetLogger("ThreadCtx") != &tc || GetLogger("missing") != nullptr) std::_Exit(4);
        tc.SetLevel(*ParseLevel("DEBUG"));
        tc.Debugf("tc debug");
        other.Debugf("other debug");
        other.Infof("other info");
        auto infos = GetLoggersInfo();
        std::sort(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.service < b.service; });
        other.Infow("infos", {{"list", infos}});
        SyncLoggers();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = Lines(ReadAll(dir / "var/log/agent/inv.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"tc debug","service":"ThreadCtx")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"other info","service":"SideJobMgr")"));
  EXPECT_EQ(nlohmann::json::parse(lines[2])["list"],
            nlohmann::json::parse(
                R"([{"service":"SideJobMgr","level":"info"},{"service":"ThreadCtx","level":"debug"}])"));
  // Plain json compares objects without regard to key order, so the order of service and level is
  // checked with ordered_json, which keeps it.
  nlohmann::ordered_json ordered = ServiceLoggerInfo{"a", "warn"};
  EXPECT_EQ(ordered.dump(), R"({"service":"a","level":"warn"})");
}

// The child moves into the empty test directory, so a file opened under a relative name such as
// STDOUT would turn up in the listing below. Its own output goes to captured through dup2.
TEST_F(LoggerRegistry, StdoutInAnyCaseWritesNoFile) {
  fs::path dir = TestDir();
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        std::FILE* out = std::fopen("captured", "w");
        ::dup2(::fileno(out), STDOUT_FILENO);
        CreateLogger("STDOUT", "log-path=");  // the log-path line must not turn it into a path
        GetOrCreateLogger("HttpJsonRpc2", Level::kInfo).Infof("to stdout");
        SyncLoggers();  // _Exit skips the exit-time flush
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = Lines(ReadAll(dir / "captured"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"to stdout","service":"HttpJsonRpc2"})"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"captured"});
}

// The child does not call SyncLoggers, so Fatalf itself has to see that the entry is in the file
// before the process exits with 1.
TEST_F(LoggerRegistry, FatalWritesTheEntryAndExitsWithOne) {
  fs::path dir = TestDir();
  EXPECT_EXIT(
      {
        SetLoggerOutput((dir / "f.log").string(), 10, 12);
        GetOrCreateLogger("x", Level::kInfo).Fatalf("gone {}", 1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(ReadAll(dir / "f.log"), HasSubstr(R"({"level":"fatal",)"));
}

// Lines wait in the writer's queue; every way the process ends itself must
// still get all of them out, in order.
// Lines held by an open LogBatch of the ending thread get out too.
TEST_F(LoggerRegistry, QueuedLinesReachTheFileWhateverEndsTheProcess) {
  constexpr int kLines = 4000;
  using End = void (*)(Logger&);
  const std::pair<const char*, End> ends[] = {
      {"exit", [](Logger&) { std::exit(0); }},
      {"core_fatal", [](Logger&) { core::fatal("ending"); }},
      {"fatalf", [](Logger& log) { log.Fatalf("ending"); }},
      {"sync_then_exit_at_once",
       [](Logger&) {
         SyncLoggers();
         std::_Exit(0);
       }},
  };
  // A child runs these loops from the start until it reaches its own death test, and repeats the
  // checks on earlier files on the way. Those files must therefore keep their names and stay in
  // place.
  fs::path dir = TestDir();
  // In the batched rounds the LogBatch is still open when end runs, and std::exit destroys no
  // local objects, so its destructor cannot be what hands over the last lines.
  for (bool batched : {false, true}) {
    for (const auto& [name, end] : ends) {
      std::string file = (dir / (std::string(name) + (batched ? "_batched" : "") + ".log")).string();
      EXPECT_EXIT(
          {
            SetLoggerOutput(file, 10, 1);
            Logger& log = GetOrCreateLogger("ending", Level::kInfo);
            std::optional<LogBatch> batch;
            if (batched) batch.emplace();
            for (int i = 0; i < kLines; ++i) log.Infow("line", {{"i", i}});
            end(log);
          },
          [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 1; }, "")
          << name << batched;
      std::vector<std::string> lines = Lines(ReadAll(file));
      // At least, not exactly: Fatalf adds its own entry after the numbered ones.
      ASSERT_GE(lines.size(), static_cast<size_t>(kLines)) << name << batched;
      for (int i = 0; i < kLines; ++i) {
        ASSERT_EQ(nlohmann::json::parse(lines[i])["i"], i) << name << batched;
      }
    }
  }
}

TEST_F(LoggerRegistry, LogFileThatCannotBeCreatedEndsTheProcess) {
  fs::path dir = TestDir();
  std::ofstream(dir / "file") << "x";
  EXPECT_EXIT(SetLoggerOutput((dir / "file" / "x.log").string(), 10, 12), ::testing::ExitedWithCode(1),
              "file/x.log: Not a directory");
}

TEST(ScopedLogTap, SeesLinesOfEveryLoggerWhileItLives) {
  VecSink sink;
  Logger log("svc", Level::kInfo, false, sink);
  std::vector<std::string> seen;
  {
    // The tap gets the finished line, the same text as the sink, and stops at the closing brace,
    // so the second entry reaches the sink alone.
    ScopedLogTap tap([&](std::string_view line) { seen.emplace_back(line); });
    log.Infof("one");
  }
  log.Infof("two");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], sink.lines[0]);
}

// The same calls with and without a batch: the lines differ only in their
// time, and in a batch they reach the sink together when the outermost batch
// ends, in call order. A line for another sink, or a Sync, hands over what
// the batch holds first; taps see every line as it is logged.
TEST(LogBatch, LinesKeepTextAndOrderAndArriveWhenTheBatchEnds) {
  auto withoutTs = [](std::vector<std::string> lines) {
    for (std::string& l : lines) {
      size_t at = l.find(R"("ts":")");
      // Six characters open the value, the time itself has 22 and the closing quote is one. The
      // fixed width holds because the day is padded to two places.
      if (at != std::string::npos) l.erase(at, 6 + 22 + 1);
    }
    return lines;
  };
  struct Run {
    VecSink a, b;
    std::vector<std::string> tapped;
    std::vector<size_t> seenInA;  // lines in `a` after each step
  };
  // plain and annotated share sink a while other writes to b, so one sequence of calls shows both
  // batching and the switch of sinks. With batched false the optionals stay empty and the same
  // calls serve as the reference.
  auto run = [](Run& r, bool batched) {
    Logger plain("svc", Level::kDebug, false, r.a);
    Logger annotated("ThreadCtx", Level::kDebug, true, r.a);
    Logger other("other", Level::kDebug, false, r.b);
    EncodedMessage encoded("Launching task \"t\" (n) in layer 0 with 1 collections");
    ScopedLogTap tap([&](std::string_view line) { r.tapped.emplace_back(line); });
    std::optional<LogBatch> outer;
    if (batched) outer.emplace();
    plain.Infof("one {}", 1);
    plain.LogEncoded(Level::kInfo, encoded);
    r.seenInA.push_back(r.a.lines.size());
    {
      std::optional<LogBatch> inner;
      if (batched) inner.emplace();
      annotated.Warnw("two \"q\"\n", {{"n", 2}, {"s", "x"}});
      plain.Infof("caf\xc3\xa9 bad \xff");
    }
    r.seenInA.push_back(r.a.lines.size());
    other.Infof("elsewhere");  // hands a's lines over first
    r.seenInA.push_back(r.a.lines.size());
    plain.Infof("three");
    plain.Sync();
    r.seenInA.push_back(r.a.lines.size());
    plain.Infof("four");
    r.seenInA.push_back(r.a.lines.size());
    outer.reset();
    r.seenInA.push_back(r.a.lines.size());
  };
  Run direct, batched;
  run(direct, false);
  run(batched, true);
  EXPECT_EQ(withoutTs(batched.a.lines), withoutTs(direct.a.lines));
  EXPECT_EQ(withoutTs(batched.b.lines), withoutTs(direct.b.lines));
  EXPECT_EQ(withoutTs(batched.tapped), withoutTs(direct.tapped));
  EXPECT_EQ(batched.tapped.size(), 7u);
  EXPECT_EQ(direct.seenInA, (std::vector<size_t>{2, 4, 4, 5, 6, 6}));
  // The batched counts, step by step: 0 after two entries, 0 after the inner batch ends, 4 once
  // the line for b pushes them out, 5 after Sync, still 5 while the last entry waits, and 6 when
  // the outer batch ends.
  EXPECT_EQ(batched.seenInA, (std::vector<size_t>{0, 0, 4, 5, 5, 6}));
}

// A batch holds at most about LogBatch::kMaxBytes before it hands its lines
// over, so a long burst neither waits for the end nor grows without bound.
TEST(LogBatch, LongBurstIsHandedOverOnTheWay) {
  VecSink sink;
  Logger log("svc", Level::kInfo, false, sink);
  const std::string text(1000, 'x');
  size_t logged = 0;
  {
    LogBatch batch;
    while (sink.lines.empty()) {
      log.Infof("{} {}", logged++, text);
      // Ends the loop if the batch does not hand over: at 1000 bytes of text a line, this many
      // entries hold about twice the maximum.
      ASSERT_LT(logged, 2 * LogBatch::kMaxBytes / text.size());
    }
    // The JSON around a message takes less than 100 bytes here, so fewer lines than this would
    // mean the batch handed over well before it was full.
    EXPECT_GE(logged, LogBatch::kMaxBytes / (text.size() + 100));
  }
  ASSERT_EQ(sink.lines.size(), logged);
  for (size_t i = 0; i < logged; ++i) {
    ASSERT_EQ(nlohmann::json::parse(sink.lines[i])["msg"], fmt::format("{} {}", i, text));
  }
}

TEST(LogCapture, FindsSecretsThatReachedTheLog) {
  VecSink sink;
  Logger log("svc", Level::kInfo, false, sink);
  test::LogCapture capture;
  log.Infow("login", {{"token", "s3cr3t-token"}});
  log.Infof("community {}", "<redacted>");
  // The value that was written in clear is reported; the community text was replaced before
  // logging, so it must not be found.
  EXPECT_EQ(capture.FindSecrets({"s3cr3t-token", "public-community", ""}),
            std::vector<std::string>{"s3cr3t-token"});
  EXPECT_EQ(capture.LinesContaining("community").size(), 1u);
}

}  // namespace
}  // namespace core
