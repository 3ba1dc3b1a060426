// ReportRecorder: collects, while it lives, every report that reaches the
// process-wide error hook as "component|message". Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "core/sentry.h"

namespace testsupport {

class ReportRecorder {
 public:
  ReportRecorder() {
    core::SetReportErrorHook([this](const base::Error& err, bool, std::string_view component) {
      base::MutexLock l(mu_);
      reports_.push_back(std::string(component) + "|" + err.message());
      return true;
    });
  }
  ~ReportRecorder() { core::SetReportErrorHook(nullptr); }
  ReportRecorder(const ReportRecorder&) = delete;
  ReportRecorder& operator=(const ReportRecorder&) = delete;

  std::vector<std::string> Reports() const {
    base::MutexLock l(mu_);
    return reports_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> reports_ IA_GUARDED_BY(mu_);
};

}  // namespace testsupport
