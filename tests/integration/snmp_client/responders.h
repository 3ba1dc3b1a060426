// Real SNMP responders for the client's integration tests: snmpsimd serving
// .snmprec files the test writes, and net-snmp's snmpd with a private
// configuration, each on a free loopback port, started as child processes and
// stopped by their pid. Also runs programs (snmpq, snmpbulkwalk) and captures
// their output. Used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/local_peers.h"
#include "tests/support/run_program.h"

namespace snmp_client_it {

// A fresh directory under /tmp, removed when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process, killed (SIGTERM, then SIGKILL) and reaped when destroyed.
class Process {
 public:
  Process() = default;
  Process(pid_t pid) : pid_(pid) {}  // NOLINT
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The full path of an installed program, or empty.
using test::FindProgram;
using test::FreeUdpPort;

// Starts `argv` with standard output and error sent to `logPath`.
Process Spawn(const std::vector<std::string>& argv, const std::string& logPath);

using test::RunProgram;
using test::RunResult;

// True once a GET of `oid` with `community` (v2c) answers on the port.
bool WaitForAnswer(uint16_t port, const std::string& community, const std::string& oid, int seconds);

struct Responder {
  Process process;
  uint16_t port = 0;
  std::string log;
};

// snmpsimd over `dataDir` (files <community>.snmprec), with variation modules
// from `variationDir` when not empty. Every file's first OID must answer before
// it returns; an empty port means it did not come up.
Responder StartSnmpsim(const std::filesystem::path& workDir,
                       const std::map<std::string, std::string>& dataFiles,
                       const std::string& variationModule = "");

// snmpd with community `community`, SNMPv3 users `users` (lines for createUser
// without the keyword, e.g. "u1 SHA-256 pass AES pass") served read-only.
Responder StartSnmpd(const std::filesystem::path& workDir, const std::string& community,
                     const std::vector<std::pair<std::string, std::string>>& users);

}  // namespace snmp_client_it
