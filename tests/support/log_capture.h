// LogCapture: the log lines written by any logger while it lives, for tests
// that check what was logged and that no secret reached the log.
//
//   test::LogCapture capture;
//   module.DoSomething();
//   EXPECT_THAT(capture.FindSecrets({token, community}), IsEmpty());
//
// Lines arrive from any thread; the accessors return copies.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "core/logger.h"

namespace test {

class LogCapture {
 public:
  LogCapture()
      : tap_([this](std::string_view line) {
          base::MutexLock lock(mu_);
          lines_.emplace_back(line);
        }) {}

  std::vector<std::string> Lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }

  std::vector<std::string> LinesContaining(std::string_view text) const {
    std::vector<std::string> out;
    for (std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  // The secrets that appear in clear in some line; empty when none leaked.
  // Empty secrets are skipped (they would match everything).
  std::vector<std::string> FindSecrets(std::initializer_list<std::string_view> secrets) const {
    std::vector<std::string> leaked;
    std::vector<std::string> lines = Lines();
    for (std::string_view secret : secrets) {
      if (secret.empty()) continue;
      for (const std::string& line : lines) {
        if (line.find(secret) != std::string::npos) {
          leaked.emplace_back(secret);
          break;
        }
      }
    }
    return leaked;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ IA_GUARDED_BY(mu_);
  core::ScopedLogTap tap_;  // last: removed first, before the lines go
};

}  // namespace test
