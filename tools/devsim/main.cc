// devsim: one process that plays a fleet of SNMP devices for tests and benchmarks.
//
//   devsim --config FILE.json [--threads N] [--ready-file PATH]
//
// Every device answers SNMPv2c and/or SNMPv3 on its own loopback address from a recording (see
// config.h for the file). SIGHUP re-reads the configuration and applies it to the running
// devices; SIGTERM or SIGINT stop the process, which then prints what it served. The ready file
// gets one JSON line ({"pid":..,"port":..,"devices":..,"reloads":..}) once every socket listens,
// rewritten after each reload. Communities and keys are never printed.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config.h"
#include "fleet.h"
#include "server.h"

namespace {

struct Options {
  std::string config;
  std::string readyFile;
  int threads = 0;
};

const char kUsage[] = "usage: devsim --config FILE.json [--threads N] [--ready-file PATH]\n";

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--config") {
      o.config = v;
    } else if (a == "--ready-file") {
      o.readyFile = v;
    } else if (a == "--threads") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > 256) return false;
      o.threads = static_cast<int>(n);
    } else {
      return false;
    }
  }
  return !o.config.empty();
}

// Writes the ready line through a temporary file, so a reader never sees half of it.
void writeReady(const std::string& path, uint16_t port, size_t devices, int reloads) {
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << fmt::format("{{\"pid\":{},\"port\":{},\"devices\":{},\"reloads\":{}}}\n", getpid(),
                                    port, devices, reloads);
  std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseArgs(argc, argv, opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (opt.threads == 0)
    opt.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));

  // The signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cfg = devsim::LoadConfig(opt.config);
  if (!cfg.ok()) {
    fmt::print(stderr, "devsim: {}\n", cfg.error());
    return 1;
  }
  auto fleet = devsim::Fleet::Build(*cfg, nullptr, devsim::Clock::now());
  if (!fleet.ok()) {
    fmt::print(stderr, "devsim: {}\n", fleet.error());
    return 1;
  }
  const size_t devices = (*fleet)->deviceCount();
  auto server = devsim::Server::Start(cfg->port, opt.threads, *fleet);
  if (!server.ok()) {
    fmt::print(stderr, "devsim: {}\n", server.error());
    return 1;
  }
  devsim::Server& srv = **server;
  fmt::print(stderr, "devsim: {} devices in {} groups on port {}, {} threads\n", devices, cfg->groups.size(),
             srv.port(), opt.threads);
  int reloads = 0;
  writeReady(opt.readyFile, srv.port(), devices, reloads);

  std::shared_ptr<const devsim::Fleet> running = *fleet;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0 || sig != SIGHUP) break;
    auto next = devsim::LoadConfig(opt.config);
    if (next.ok() && next->port != cfg->port)
      fmt::print(stderr, "devsim: reload: the port cannot change while running; keeping port {}\n",
                 srv.port());
    base::Result<std::shared_ptr<const devsim::Fleet>> built =
        next.ok() ? devsim::Fleet::Build(*next, running.get(), devsim::Clock::now())
                  : base::Result<std::shared_ptr<const devsim::Fleet>>(next.error());
    if (!built.ok()) {
      fmt::print(stderr, "devsim: reload failed, keeping the running devices: {}\n", built.error());
      continue;
    }
    running = *built;
    srv.Publish(running);
    ++reloads;
    fmt::print(stderr, "devsim: reloaded: {} devices in {} groups\n", running->deviceCount(),
               next->groups.size());
    writeReady(opt.readyFile, srv.port(), running->deviceCount(), reloads);
  }
  srv.Stop();
  const devsim::ServerTotals t = srv.Totals();
  fmt::print(stderr, "devsim: served {} requests, {} varbinds, {} reports; dropped {}\n", t.requests,
             t.varbinds, t.reports, t.dropped);
  return 0;
}
