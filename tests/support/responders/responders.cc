/*
 * Runs SNMP daemons as child processes and reports one as usable only after it has answered a real
 * GET. Both starters write their files under the caller's work directory, take a free loopback
 * port, spawn the daemon and poll it with WaitForAnswer, which gives up early once Process::Exited
 * has reaped the child. Port 0 in the returned Responder means failure. The Process inside it owns
 * the pid, so destroying the Responder stops the daemon.
 */
#include "tests/support/responders/responders.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  path_ = mkdtemp(tmpl.data());
  // mkdtemp creates the directory with mode 0700. This widens it to 0755 (0777 without 0002 and
  // 0020), so that a daemon running as another user can enter it.
  fs::permissions(path_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first, since overwriting its pid would leave it running
    // with nobody to reap it. Clearing the source's pid then leaves one owner.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void Process::Stop() {
  // Also covers a failed fork: kill with pid 0 or -1 would signal a whole process group or every
  // process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about 5 s (50 polls of 100 ms) for a clean end. SIGKILL cannot be caught, so the
  // blocking waitpid after it only has to collect the child.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Process::Exited() {
  // waitpid with WNOHANG returns 0 while the child runs. Once it is reaped the pid is cleared,
  // because the system may reuse the number; a later call therefore returns false, and pid() > 0
  // tells a running child from an ended one.
  if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

namespace {

// The pointers borrow from `argv`, which must outlive the result; the closing null is the
// terminator execv requires.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // Built before the fork, so the child allocates no memory; in a threaded process another thread
  // could have held the allocator's lock at that moment.
  auto args = cArgs(argv);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and Exited then sees an ended child.
    _exit(127);
  }
  return Process(pid);
}

bool WaitForAnswer(uint16_t port, const std::string& community, const std::string& oid, int seconds,
                   Process* server) {
  namespace snmp = inventory_agent::collectors::snmp;
  snmp::ClientConfig cfg;
  cfg.Target = "127.0.0.1";
  cfg.Port = port;
  cfg.Community = community;
  cfg.Timeout = std::chrono::milliseconds(200);
  cfg.MaxOidsPerGetBatch = 1;
  cfg.MaxRepeatingOidsPerPdu = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The deadline is checked only between tries, so a call can overrun `seconds` by one try and its
  // sleep. Zero seconds returns false without a try.
  while (std::chrono::steady_clock::now() < until) {
    if (server != nullptr && server->Exited()) return false;
    auto c = snmp::NewClient(cfg);
    if (c.ok() && (*c)->Connect(base::Context::Background()).ok()) {
      auto got = (*c)->Get(base::Context::Background(), {oid});
      // An agent may answer before it serves the object, so noSuchObject and noSuchInstance count
      // as not ready yet.
      if (got.ok() && !got->empty() && (*got)[0].Type != snmp::kTypeNoSuchObject &&
          (*got)[0].Type != snmp::kTypeNoSuchInstance) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string TooBigVariationModule(int maxVarbinds) {
  // The limit is spliced into the Python comparison. With maxVarbinds 50, a GETBULK of 12
  // varbinds, 2 of them non-repeaters, and max-repetitions 10 gives 10 * 10 = 100 and raises; with
  // max-repetitions 5 it gives 50 and passes.
  return R"(
from pysnmp.proto.api import v2c
from pysnmp.smi.error import TooBigError

def init(**context):
    pass

def variate(oid, tag, value, **context):
    engine = context.get('snmpEngine')
    if engine is not None:
        pdu = engine.observer.getExecutionContext('rfc3412.receiveMessage:request')['pdu']
        if pdu.tagSet == v2c.GetBulkRequestPDU.tagSet:
            repeaters = len(v2c.apiBulkPDU.getVarBinds(pdu)) - v2c.apiBulkPDU.getNonRepeaters(pdu)
            if repeaters * v2c.apiBulkPDU.getMaxRepetitions(pdu) > )" +
         std::to_string(maxVarbinds) + R"(:
                raise TooBigError()
    return oid, tag, value

def shutdown(**context):
    pass
)";
}

std::string StallVariationModule() {
  return R"(
from snmpsim.error import NoDataNotification

def init(**context):
    pass

def variate(oid, tag, value, **context):
    raise NoDataNotification()

def shutdown(**context):
    pass
)";
}

std::string WithVariation(const std::string& records, const std::string& prefix) {
  std::istringstream in(records);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find('|');
    // The tag lies between the first two bars, so "1.3.6|2|6" becomes "1.3.6|2:testvar|6". Lines
    // with fewer than two bars pass through unchanged.
    const size_t tagEnd = bar == std::string::npos ? bar : line.find('|', bar + 1);
    if (line.starts_with(prefix) && tagEnd != std::string::npos) line.insert(tagEnd, ":testvar");
    out += line + "\n";
  }
  return out;
}

namespace {

// True once every data file's first OID answers; false as soon as the daemon ends.
bool answersAll(Responder& r, const std::map<std::string, std::string>& dataFiles) {
  for (const auto& [community, text] : dataFiles) {
    // The text before the first bar is the OID to ask for, and the file's name serves as the
    // community. Each file gets its own 120 s.
    if (!WaitForAnswer(r.port, community, text.substr(0, text.find('|')), 120, &r.process)) return false;
  }
  return true;
}

}  // namespace

Responder StartSnmpsim(const fs::path& workDir, const std::map<std::string, std::string>& dataFiles,
                       const std::string& variationModule) {
  Responder r;
  const std::string snmpsimd = FindProgram("snmpsimd");
  if (snmpsimd.empty()) return r;
  fs::create_directories(workDir / "data");
  fs::create_directories(workDir / "cache");
  fs::create_directories(workDir / "variation");
  for (const auto& [community, text] : dataFiles)
    std::ofstream(workDir / "data" / (community + ".snmprec")) << text;
  // The file name must match the ":testvar" suffix that WithVariation puts on tags.
  if (!variationModule.empty()) std::ofstream(workDir / "variation" / "testvar.py") << variationModule;
  std::vector<std::string> argv{snmpsimd,
                                "--data-dir=" + (workDir / "data").string(),
                                "--cache-dir=" + (workDir / "cache").string(),
                                "--variation-modules-dir=" + (workDir / "variation").string(),
                                "--max-varbinds=4096",
                                "--logging-method=null"};
  if (geteuid() == 0) {
    // snmpsimd refuses to keep root; it drops to nobody, who must own its cache.
    passwd* pw = getpwnam("nobody");
    group* gr = getgrnam("nogroup");
    if (pw == nullptr || gr == nullptr) return r;
    // Runs after all files and directories are written, so that each one changes owner. The
    // iterator does not visit `workDir` itself, hence the separate chown below.
    for (const auto& e : fs::recursive_directory_iterator(workDir))
      chown(e.path().c_str(), pw->pw_uid, gr->gr_gid);
    chown(workDir.c_str(), pw->pw_uid, gr->gr_gid);
    argv.push_back("--process-user=nobody");
    argv.push_back("--process-group=nogroup");
  }
  r.log = (workDir / "snmpsimd.log").string();
  // Reserves the last slot, which each attempt overwrites with its own endpoint.
  argv.emplace_back();
  for (int attempt = 0; attempt < 3; ++attempt) {
    r.port = FreeUdpPort();
    argv.back() = "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(r.port);
    // On a retry the port is chosen anew, as another process may have taken the previous one
    // before the daemon could bind it.
    r.process = Spawn(argv, r.log);
    if (answersAll(r, dataFiles)) return r;
    if (r.process.pid() > 0) break;  // running but silent: another port will not help
  }
  // The port may still hold the last attempt's number; callers recognise failure by 0.
  r.port = 0;
  return r;
}

Responder StartSnmpd(const fs::path& workDir, const std::string& community,
                     const std::vector<std::pair<std::string, std::string>>& users,
                     const std::string& extraConfig) {
  Responder r;
  const std::string snmpd = FindProgram("snmpd");
  if (snmpd.empty()) return r;
  fs::create_directories(workDir / "persist");
  r.port = FreeUdpPort();
  std::ofstream conf(workDir / "snmpd.conf");
  conf << "[snmp] persistentDir " << (workDir / "persist").string() << "\n"
       << "agentaddress udp:127.0.0.1:" << r.port << "\n"
       << "rocommunity " << community << " 127.0.0.1\n";
  for (const auto& [user, createLine] : users) {
    // For {"u1", "u1 SHA-256 pass AES pass"} this writes "createUser u1 SHA-256 pass AES pass" and
    // "rouser u1 priv".
    conf << "createUser " << createLine << "\nrouser " << user << " priv\n";
  }
  conf << extraConfig;
  // Flushes the configuration before the daemon is spawned to read it.
  conf.close();
  r.log = (workDir / "snmpd.log").string();
  r.process = Spawn({snmpd, "-C", "-c", (workDir / "snmpd.conf").string(), "-p",
                     (workDir / "snmpd.pid").string(), "-f", "-Lo", "-M", "/nonexistent"},
                    r.log);
  // The probe uses the community, so an answer says nothing about the SNMPv3 users.
  if (!WaitForAnswer(r.port, community, "1.3.6.1.2.1.1.5.0", 30, &r.process)) r.port = 0;
  return r;
}

}  // namespace test
