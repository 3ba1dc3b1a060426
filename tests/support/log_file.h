// A log file for tests that read back what every logger wrote, e.g. to scan
// it for secrets. Call LogToTempFile once, before the code under test logs
// (a namespace-scope constant does that); ReadLogFile may run at any time,
// from any thread.
//
//   const std::string kLogPath = testsupport::LogToTempFile("secrets_test");
//   ...
//   EXPECT_EQ(testsupport::ReadLogFile(kLogPath).find(token), std::string::npos);
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace testsupport {

// Sends every logger's lines to a fresh "<prefix>_<pid>.log" in the temporary
// directory and returns its path.
inline std::string LogToTempFile(std::string_view prefix) {
  std::string path = std::filesystem::temp_directory_path() /
                     (std::string(prefix) + "_" + std::to_string(getpid()) + ".log");
  std::filesystem::remove(path);
  core::SetLoggerOutput(path, 10, 1);
  return path;
}

// All that the loggers wrote to `path` so far.
inline std::string ReadLogFile(const std::string& path) {
  core::SyncLoggers();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
