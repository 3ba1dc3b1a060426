// taskrun: runs the tasks of a JSON file once, locally, through the agent's
// collector registry (every collector type the agent registers), and prints
// each collection's result as one JSON line on standard output.
//
//   taskrun [--runs N] [--interval 30s] [--timeout 5m] [--verbose] task.json
//
// The file holds one task object as the backend sends it, or a list of them.
// --runs repeats the tasks (collectors that keep state between runs, such as
// interface counters, get it back), waiting --interval between runs. Logs go
// to standard error, at debug level with --verbose (with the SNMP request and
// response traces, secrets masked). Exit status: 0 when every result is "OK",
// 1 when one is not, 2 for a bad command line or task file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/context.h"
#include "base/duration.h"
#include "core/logger.h"
#include "main/registration.h"
#include "run_task.h"

namespace {

namespace tasks = inventory_agent::tasks;

class StderrSink final : public core::LogSink {
 public:
  base::Error Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    return {};
  }
  base::Error Sync() override {
    std::fflush(stderr);
    return {};
  }
};

struct Options {
  int runs = 1;
  base::Duration interval = std::chrono::seconds(0);
  base::Duration timeout = std::chrono::minutes(5);
  bool verbose = false;
  std::string file;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "taskrun: %s\nusage: taskrun [--runs N] [--interval D] [--timeout D] [--verbose] task.json\n",
               why.c_str());
  return 2;
}

bool parseDuration(const char* text, base::Duration& out) {
  auto d = base::ParseDuration(text);
  if (!d.ok() || d->count() < 0) return false;
  out = *d;
  return true;
}

// Fills `o`; returns an error text for a bad command line.
std::string parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--runs" && hasValue) {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 1000) return "--runs must be a number from 1 to 1000";
      o.runs = static_cast<int>(n);
    } else if (a == "--interval" && hasValue) {
      if (!parseDuration(argv[++i], o.interval)) return "bad --interval duration";
    } else if (a == "--timeout" && hasValue) {
      if (!parseDuration(argv[++i], o.timeout)) return "bad --timeout duration";
    } else if (!a.empty() && a[0] == '-') {
      return "unknown or incomplete option " + a;
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      return "one task file only";
    }
  }
  return o.file.empty() ? "a task file is required" : "";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::string why = parseArgs(argc, argv, o); !why.empty()) return usage(why);
  std::ifstream in(o.file, std::ios::binary);
  if (!in) return usage("cannot read " + o.file);
  std::string text(taskrun::kMaxTaskFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto list = taskrun::ParseTaskFile(text);
  if (!list.ok()) return usage(list.error().message());

  agent_main::RegisterPlugins();
  StderrSink sink;
  core::Logger log("tasks", o.verbose ? core::Level::kDebug : core::Level::kWarn, false, sink);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o.timeout);

  bool allOk = true;
  std::map<std::string, taskrun::States> states;
  for (int run = 0; run < o.runs; ++run) {
    if (run > 0 && !ctx.Sleep(o.interval).ok()) break;
    for (const tasks::TaskConfig& task : *list) {
      for (const auto& r :
           taskrun::RunTaskOnce(ctx, task, tasks::GlobalCollectorRegistry(), log, states[task.Id])) {
        allOk = allOk && r.Status == tasks::kStatusOK;
        std::puts(taskrun::ResultLine(task.Id, r).c_str());
      }
    }
    std::fflush(stdout);
  }
  cancel();
  return allOk ? 0 : 1;
}
