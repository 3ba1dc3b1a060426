// IndexRotatingLogger: the log file writer with numbered backups.
//
// Writes go to the live file until the next write would take it past the
// size limit; the file is then rotated first: name.<backups> is removed,
// name.<n> becomes name.<n+1> for n = backups-1..1, name becomes name.1, and a
// fresh name is opened. Backup 1 is the newest. A single write larger than
// the limit lands alone in a fresh file.
//
// Thread contract: Write, Sync and Close may be called from any thread; one
// mutex serialises them (and the rotation), so whole writes never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "core/logger.h"

namespace core {

class IndexRotatingLogger : public LogSink {
 public:
  // `maxBytes` is the limit of the live file; the file is not opened yet.
  IndexRotatingLogger(std::string filename, int64_t maxBytes, int maxBackups);
  ~IndexRotatingLogger() override;
  IndexRotatingLogger(const IndexRotatingLogger&) = delete;
  IndexRotatingLogger& operator=(const IndexRotatingLogger&) = delete;

  // Opens (creating the directories and the file) now; an error when that fails.
  base::Error Open();

  // Appends `bytes`; returns the count written.
  base::Result<size_t> WriteBytes(std::string_view bytes);
  base::Error Write(std::string_view line) override;  // line plus line feed
  // The lines with their line feeds, in as few writes as the rotation allows.
  base::Error WriteLines(std::span<const std::string> lines) override;
  base::Error WriteBlock(std::string_view lines) override;
  base::Error Sync() override;
  base::Error Close();

  const std::string& Filename() const { return filename_; }

 private:
  base::Error openOrCreate() IA_REQUIRES(mu_);
  base::Error rotate() IA_REQUIRES(mu_);
  // Rotates first when `bytes` does not fit; then appends them.
  base::Error append(std::string_view bytes) IA_REQUIRES(mu_);
  bool fits(size_t bytes) const IA_REQUIRES(mu_) {
    return currentSize_ + static_cast<int64_t>(bytes) <= maxBytes_ || currentSize_ == 0;
  }

  const std::string filename_;
  const int64_t maxBytes_;
  const int maxBackups_;
  base::Mutex mu_;
  int fd_ IA_GUARDED_BY(mu_) = -1;
  int64_t currentSize_ IA_GUARDED_BY(mu_) = 0;
};

// A writer with a limit of `maxSizeMB` MiB, opened at once; the process ends
// with the error when the file cannot be opened.
std::unique_ptr<IndexRotatingLogger> NewIndexRotatingLogger(std::string filename, int maxSizeMB,
                                                            int maxBackups);

}  // namespace core
