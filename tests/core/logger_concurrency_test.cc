#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/async_log_sink.h"
#include "core/index_rotating_logger.h"
#include "core/logger.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Many threads log through one rotating file while the level changes under
// them, directly and through the writer thread: every line must stay whole,
// none may be lost, and each thread's lines keep their order.
TEST(LoggerConcurrency, LinesFromManyThreadsStayWholeAcrossRotations) {
  for (bool async : {false, true}) {
    fs::path dir = fs::path(::testing::TempDir()) /
                   ("ia_logger_conc_" + std::to_string(::getpid()) + (async ? "_async" : "_direct"));
    fs::remove_all(dir);
    std::string name = (dir / "app.log").string();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    IndexRotatingLogger file(name, 64 * 1024, 100);  // rotates often, keeps everything
    auto writer = std::make_unique<AsyncLogSink>(file);
    Logger log("conc", Level::kInfo, true, async ? static_cast<LogSink&>(*writer) : file);

    std::atomic<bool> done{false};
    std::thread toggler([&] {
      while (!done.load()) {
        log.SetLevel(Level::kDebug);
        log.SetLevel(Level::kInfo);
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          log.Infow("entry", {{"t", t}, {"i", i}, {"pad", std::string(static_cast<size_t>(i % 50), 'p')}});
          log.Debugf("maybe {}", i);     // enabled or not, depending on the toggler
          if (i % 500 == 0) log.Sync();  // a flush in the middle of the stream
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    toggler.join();
    writer.reset();  // writes what is still queued
    ASSERT_TRUE(file.Close().ok());

    // Backups are numbered newest first: read the oldest file first.
    std::vector<fs::path> files;
    for (int n = 100; n >= 1; --n) {
      if (fs::exists(name + "." + std::to_string(n))) files.push_back(name + "." + std::to_string(n));
    }
    files.push_back(name);
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    for (const fs::path& p : files) {
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "torn line: " << line;
        if (j["msg"] != "entry") continue;
        int t = j["t"].get<int>();
        int i = j["i"].get<int>();
        EXPECT_EQ(i, next[t]) << "thread " << t << (async ? " async" : " direct");
        next[t] = i + 1;
        seen.insert({t, i});
      }
    }
    EXPECT_GT(files.size(), 2u);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread)) << async;
    fs::remove_all(dir);
  }
}

// The writer thread and Sync callers race for the queue (the writer lets a
// burst gather before it takes it): every line reaches the output once, in
// order, and a Sync returns only once all lines queued before it are out.
TEST(AsyncLogSink, SyncAndTheWriterTogetherWriteEveryLineOnceInOrder) {
  class Recorder : public LogSink {
   public:
    base::Error Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      return {};
    }
    base::Error Sync() override { return {}; }
    size_t Count() {
      std::lock_guard<std::mutex> lock(mu);
      return lines.size();
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  constexpr int kLines = 2000;
  for (int round = 0; round < 20; ++round) {
    Recorder out;
    {
      AsyncLogSink sink(out);
      std::thread syncer([&] {
        for (int i = 0; i < 50; ++i) (void)sink.Sync();
      });
      for (int i = 0; i < kLines; ++i) (void)sink.Write("line " + std::to_string(i));
      syncer.join();
      (void)sink.Sync();
      ASSERT_EQ(out.Count(), static_cast<size_t>(kLines)) << "round " << round;
    }
    ASSERT_EQ(out.lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(out.lines[i], "line " + std::to_string(i)) << round;
  }
}

}  // namespace
}  // namespace core
