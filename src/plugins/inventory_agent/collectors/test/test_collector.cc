/*
 * Builds a trace record for each collection, appends it to a file as a JSON line and returns the
 * same JSON as the response data. NewTestCollector decodes the params and fills in the default
 * path; Collect then takes a sequence number and one clock reading, encodes the record and writes
 * it. An encoding or file error turns into a failed response instead. The sequence counter is the
 * one piece of state that collectors in the process share.
 */
#include "plugins/inventory_agent/collectors/test/test_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/time_format.h"

namespace inventory_agent::collectors::test {
namespace {

// Counts across all test collectors in the process. Numbers start at 1 after each process start,
// and a collection that fails still uses one up, so the file can show gaps.
std::atomic<uint64_t> gSeq{0};

struct TraceLine {
  uint64_t Seq = 0;
  std::string Timestamp{};
  int64_t TimestampMs = 0;
  std::string CollectionId{};
  std::string CollectionName{};
  std::string Label{};
  friend auto JsonFields(base::JsonTag<TraceLine>) {
    return base::Fields(base::Field("seq", &TraceLine::Seq), base::Field("ts", &TraceLine::Timestamp),
                        base::Field("tsMs", &TraceLine::TimestampMs),
                        base::Field("collectionId", &TraceLine::CollectionId),
                        base::Field("collectionName", &TraceLine::CollectionName),
                        base::Field("label", &TraceLine::Label, base::kOmitEmpty));
  }
};

base::Error appendLine(const std::string& path, const std::string& line) {
  // O_APPEND makes each write land at the current end of file, so concurrent workers do not
  // overwrite each other. The mode applies only when the file is created; an existing file keeps
  // its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int writeErrno = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("write {}: {}", path, std::strerror(writeErrno));
  // The part already written stays in the file.
  if (static_cast<size_t>(n) != line.size()) return base::Errorf("write {}: short write", path);
  return {};
}

class TestCollector final : public tasks::Collector {
 public:
  TestCollector(const tasks::CollectFactoryParams& p, TestParams params)
      : id_(p.Ci.Id), name_(p.Ci.Name), time_(p.Time), params_(std::move(params)) {}

  tasks::CollectOutcome Collect(const base::Context&) override {
    // One reading serves both timestamps and the response time, so they agree.
    auto now = time_.Now();
    TraceLine line{.Seq = gSeq.fetch_add(1) + 1,
                   .Timestamp = base::FormatRFC3339Nano(now),
                   .TimestampMs = base::UnixMilli(now),
                   .CollectionId = id_,
                   .CollectionName = name_,
                   .Label = params_.Label};
    tasks::CollectOutcome out;
    // Set before anything can fail, so failed outcomes carry the id and time as well.
    out.Response.Id = id_;
    out.Response.Time = line.TimestampMs;
    auto text = base::EncodeJson(line);
    if (!text.ok())
      return failed(std::move(out), "test collector: marshal failed: " + text.error().message());
    // The newline goes to the file only; the response data is the bare JSON object.
    if (base::Error err = appendLine(params_.OutputFile, *text + "\n"); !err.ok()) {
      return failed(std::move(out), "test collector: file write failed: " + err.message());
    }
    out.Response.Status = tasks::kStatusOK;
    out.Response.Data = std::move(*text);
    return out;
  }

 private:
  static tasks::CollectOutcome failed(tasks::CollectOutcome out, std::string message) {
    out.Response.Status = tasks::kStatusFailed;
    out.Response.Error = tasks::ErrorResponse{594, std::move(message)};
    return out;
  }

  std::string id_, name_;
  // Held by reference, so the time source must outlive the collector.
  const base::TimeSource& time_;
  TestParams params_;
};

}  // namespace

base::Result<std::unique_ptr<tasks::Collector>> NewTestCollector(const tasks::CollectFactoryParams& p) {
  TestParams params;
  if (!p.Ci.Params.empty()) {
    if (base::Error err = base::DecodeJson(p.Ci.Params.text(), params); !err.ok()) {
      return base::Wrapf(err, "test collector: failed to parse params: {}", err);
    }
  }
  // An empty "outputFile" counts the same as a missing one.
  if (params.OutputFile.empty()) params.OutputFile = kDefaultOutputFile;
  return std::unique_ptr<tasks::Collector>(new TestCollector(p, std::move(params)));
}

void RegisterTestCollector(tasks::CollectorRegistry& registry) {
  // The null last argument means that this collector brings no counters, unlike the url collector.
  registry.Register(kType, NewTestCollector, nullptr);
}

}  // namespace inventory_agent::collectors::test
