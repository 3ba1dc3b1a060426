// Runs the built inventory-agent binary as a child process for a test: in a
// directory of its own, with an identity file, a configuration file, a free
// RPC port and the environment the test gives, its log in the directory.
//
//   AgentProcess agent;
//   ASSERT_TRUE(agent.Start({.dir = dir, .identityFile = id, .configFile = cfg}).ok());
//   nlohmann::json reply = agent.Rpc("get_config");
//   agent.Signal(SIGTERM);
//   int status = agent.Wait();        // exit code, or 128 + signal
//
// The destructor stops a process still running (SIGKILL by pid) and reaps it.
// One object per agent; not for use from several threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace inventory_agent::testing {

struct AgentOptions {
  std::filesystem::path dir;
  std::string identityFile;
  std::string configFile;
  std::vector<std::string> env{};  // "NAME=value"
};

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent and waits until its RPC port answers.
  base::Error Start(const AgentOptions& opts);
  // The whole JSON-RPC response (with "result" or "error"); an empty object
  // when the agent did not answer. `params` absent: the request carries none.
  nlohmann::json Rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt);
  // The same for a method that needs the API token: fetched once with
  // api_sync_v2 and added to the params as "api_h".
  nlohmann::json RpcWithToken(const std::string& method, nlohmann::json params = nlohmann::json::object());
  void Signal(int sig);
  // Waits for the process to end: its exit code, or 128 + the signal.
  int Wait();
  bool Running() const { return pid_ > 0; }

  pid_t pid() const { return pid_; }
  uint16_t rpcPort() const { return rpcPort_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Every line of the log file (JSON objects).
  std::vector<std::string> LogLines() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t rpcPort_ = 0;
  std::string apiToken_;
};

// Writes `text` to `dir`/`name` and returns the path.
std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& text);

// An agentConfig section whose four endpoints are backend-sim's on 127.0.0.1:`simPort`,
// fetching every 30 s (the shortest aligned poll) and pushing every 30 s.
nlohmann::json AgentConfigFor(int simPort);

// A periodic task of the test collector: `collections` collections that
// append their trace lines to `traceFile`, with `credentials` as its auth.
nlohmann::json TestTask(const std::string& id, int cadenceSec, const std::string& traceFile,
                        const nlohmann::json& credentials = nullptr, int collections = 1);

// One counter of a get_counters result ({db: {name: value}}); 0 when absent.
int64_t Count(const nlohmann::json& counters, const std::string& db, const std::string& name);

// A fresh directory for one test.
std::filesystem::path MakeTestDir(const std::string& name);

}  // namespace inventory_agent::testing
