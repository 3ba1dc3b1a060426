// Starts backend-sim on a free loopback port for a test and stops it by pid.
//
//   BackendSimProcess sim;
//   ASSERT_TRUE(sim.Start({.identityFile = path}).ok());
//   sim.BaseUrl();                      // "http://127.0.0.1:PORT"
//   sim.Control("POST", "/sim/faults", R"({"endpoint":"config","statuses":[503]})");
//
// The destructor sends SIGTERM and reaps the process. One object per test;
// not for use from several threads at once.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace inventory_agent::testing {

struct BackendSimOptions {
  std::string identityFile;
  std::string configFile;
  std::string recordsFile;
};

class BackendSimProcess {
 public:
  BackendSimProcess() = default;
  ~BackendSimProcess();
  BackendSimProcess(const BackendSimProcess&) = delete;
  BackendSimProcess& operator=(const BackendSimProcess&) = delete;

  // The backend-sim binary this build made.
  static std::string BinaryPath();

  base::Error Start(const BackendSimOptions& opts = {});
  void Stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One call to the control API; the answer's body parsed as JSON.
  base::Result<nlohmann::json> Control(const std::string& method, const std::string& path,
                                       const std::string& body = "");
  // The JWT the sim hands out now; empty when the control API did not answer.
  std::string Jwt();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes `text` to a fresh file under the test's temporary directory.
std::string WriteTempFile(const std::string& name, const std::string& text);

// Writes an identity file (numeric `agentId`, `agentToken`) for Start's
// identityFile and returns its path.
std::string WriteIdentityFile(const std::string& agentId, const std::string& agentToken);

}  // namespace inventory_agent::testing
