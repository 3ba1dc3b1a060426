#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/index_rotating_logger.h"
#include "core/logger.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Many threads log through one rotating file while the level changes under
// them: every line must stay whole and none may be lost.
TEST(LoggerConcurrency, LinesFromManyThreadsStayWholeAcrossRotations) {
  fs::path dir = fs::path(::testing::TempDir()) / ("ia_logger_conc_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string name = (dir / "app.log").string();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  IndexRotatingLogger file(name, 64 * 1024, 100);  // rotates often, keeps everything
  Logger log("conc", Level::kInfo, true, file);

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
        log.Debugf("maybe {}", i);  // enabled or not, depending on the toggler
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  toggler.join();
  ASSERT_TRUE(file.Close().ok());

  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "torn line: " << line;
      if (j["msg"] == "entry") seen.insert({j["t"].get<int>(), j["i"].get<int>()});
    }
  }
  EXPECT_GT(files, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace core
