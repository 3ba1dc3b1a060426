/*
 * Runs the backend simulator as a child process for tests and talks to it over HTTP on the
 * loopback address. Start launches it and learns its port from the first output line, so Control
 * and Jwt work only after Start has succeeded. Stop, also called by the destructor, ends the
 * child. The free functions at the end write input files whose paths can be handed to Start.
 */
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "tests/support/spawn.h"

namespace inventory_agent::testing {

std::string BackendSimProcess::BinaryPath() {
  if (const char* p = std::getenv("IA_BACKEND_SIM")) return p;
  return IA_BACKEND_SIM_PATH;
}

BackendSimProcess::~BackendSimProcess() { Stop(); }

base::Error BackendSimProcess::Start(const BackendSimOptions& opts) {
  // Port 0 lets the system pick a free port, so simulators running in parallel don't collide.
  std::vector<std::string> args = {BinaryPath(), "--port", "0"};
  auto add = [&](const char* flag, const std::string& v) {
    if (!v.empty()) {
      args.push_back(flag);
      args.push_back(v);
    }
  };
  add("--identity-file", opts.identityFile);
  add("--config-file", opts.configFile);
  add("--records-file", opts.recordsFile);
  // The first line names the bound port.
  std::string line;
  if (base::Error err = test::Spawn(std::move(args), pid_, &line); !err.ok()) return err;
  size_t colon = line.rfind(':');
  if (line.rfind("backend-sim listening on ", 0) != 0 || colon == std::string::npos) {
    // The child was already spawned, so it has to be ended and reaped before the error is
    // returned.
    Stop();
    return base::Errorf("backend-sim did not start: {:?}", line);
  }
  port_ = std::atoi(line.c_str() + colon + 1);
  return {};
}

void BackendSimProcess::Stop() {
  // Besides making repeated calls harmless, this keeps kill from getting 0 or -1, which would
  // signal a whole group of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

base::Result<nlohmann::json> BackendSimProcess::Control(const std::string& method, const std::string& path,
                                                        const std::string& body) {
  httplib::Client cli("127.0.0.1", port_);
  // Any method other than GET and DELETE is sent as POST, and only POST carries the body.
  httplib::Result res = method == "GET"      ? cli.Get(path.c_str())
                        : method == "DELETE" ? cli.Delete(path.c_str())
                                             : cli.Post(path.c_str(), body, "application/json");
  if (!res) return base::Errorf("control {} {}: {}", method, path, httplib::to_string(res.error()));
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into an error.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status != 200 || j.is_discarded()) {
    return base::Errorf("control {} {}: status {} body {}", method, path, res->status, res->body);
  }
  return j;
}

std::string BackendSimProcess::Jwt() {
  auto answer = Control("GET", "/sim/jwt");
  return answer.ok() ? answer->value("jwt", "") : "";
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  const char* dir = std::getenv("TEST_TMPDIR");
  std::string base = dir != nullptr ? dir : "/tmp";
  char tmpl[512];
  std::snprintf(tmpl, sizeof tmpl, "%s/ia-test-XXXXXX", base.c_str());
  // mkdtemp rewrites the X's in place to give each call its own directory; if it fails, the file
  // goes straight into the base directory.
  std::string d = mkdtemp(tmpl) != nullptr ? tmpl : base;
  std::string path = d + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned.
  std::ofstream(path) << text;
  return path;
}

std::string WriteIdentityFile(const std::string& agentId, const std::string& agentToken) {
  // The id is pasted in as raw JSON, so 42 becomes a number and a string id would need its own
  // quotes. The token is quoted and escaped by dump().
  return WriteTempFile("identity.json", R"({"agent_id": )" + agentId + R"(, "agent_token": )" +
                                            nlohmann::json(agentToken).dump() + "}");
}

}  // namespace inventory_agent::testing
