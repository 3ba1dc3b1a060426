// Real SNMP responders for integration tests: snmpsimd serving .snmprec files
// the test writes, and net-snmp's snmpd with a private configuration, each on
// a free loopback port, started as child processes and stopped by their pid.
// Also runs programs (snmpq, snmpbulkwalk, taskrun) and captures their output.
// Used from the test's main thread. Library target: ia_test_responders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/local_peers.h"
#include "tests/support/run_program.h"

namespace test {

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
  // True (and reaped) once the process has ended on its own.
  bool Exited();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with standard output and error sent to `logPath`.
Process Spawn(const std::vector<std::string>& argv, const std::string& logPath);

using test::RunProgram;
using test::RunResult;

// True once a GET of `oid` with `community` (v2c) answers on the port; false
// after `seconds`, or as soon as `server` (when given) has ended.
bool WaitForAnswer(uint16_t port, const std::string& community, const std::string& oid, int seconds,
                   Process* server = nullptr);

struct Responder {
  Process process;
  uint16_t port = 0;
  std::string log;
};

// Variation modules for StartSnmpsim; records whose tag carries ":testvar"
// (e.g. "2:testvar|6") go through them.
// Answers tooBig to any GETBULK whose repeaters times max-repetitions exceed
// `maxVarbinds`, as a device with a small message size does.
std::string TooBigVariationModule(int maxVarbinds);
// Drops the whole request (no answer at all), as an agent that stops
// answering halfway through a walk does.
std::string StallVariationModule();
// `records` with ":testvar" added to the tag of every record whose OID starts
// with `prefix`.
std::string WithVariation(const std::string& records, const std::string& prefix);

// snmpsimd over `dataDir` (files <community>.snmprec), with variation modules
// from `variationDir` when not empty. Every file's first OID must answer before
// it returns; an empty port means it did not come up. A daemon that ends
// before answering (its port was taken meanwhile) is started again on another.
Responder StartSnmpsim(const std::filesystem::path& workDir,
                       const std::map<std::string, std::string>& dataFiles,
                       const std::string& variationModule = "");

// snmpd with community `community`, SNMPv3 users `users` (user name and the
// createUser line without the keyword, e.g. {"u1", "u1 SHA-256 pass AES pass"})
// served read-only at level authPriv, and `extraConfig` appended to its
// configuration (e.g. "sysName demo\n").
Responder StartSnmpd(const std::filesystem::path& workDir, const std::string& community,
                     const std::vector<std::pair<std::string, std::string>>& users,
                     const std::string& extraConfig = "");

}  // namespace test
