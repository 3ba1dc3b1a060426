/*
 * Forks and executes the agent, then talks to it by JSON-RPC over HTTP and by signals, and
 * collects its output from files in the test directory. Start must come first: it sets the
 * directory and port that the RPC and output readers use. pid_ carries the life of the child:
 * above 0 it is still to be reaped, and -1 means there is none, which makes Signal a no-op and
 * Wait return at once. The free functions build the configuration and tasks that tests feed to the
 * agent, and read its counters.
 */
#include "tests/integration/agent/agent_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/local_peers.h"

namespace inventory_agent::testing {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before a caller hands the path to another process.
std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name) << text;
  return (dir / name).string();
}

nlohmann::json AgentConfigFor(int simPort) {
  nlohmann::json target = {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", simPort}, {"basePath", ""}};
  return {{"configFetcher", {{"targetUrl", target}, {"pollInterval", "30s"}}},
          {"statsPusher", {{"targetUrl", target}, {"sendInterval", "30s"}}},
          {"sentry", {{"targetUrl", target}}},
          {"featuresConfig", {{"tasksConfig", {{"publisher", {{"targetUrl", target}}}}}}}};
}

nlohmann::json TestTask(const std::string& id, int cadenceSec, const std::string& traceFile,
                        const nlohmann::json& credentials, int collections) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < collections; ++i) {
    // Collection ids derive from the task id: "v2c" with two collections gives "v2c-c0" and
    // "v2c-c1", while both carry the label "v2c".
    std::string cid = id + "-c" + std::to_string(i);
    items.push_back({{"id", cid},
                     {"name", cid},
                     {"type", "test"},
                     {"params", {{"outputFile", traceFile}, {"label", id}}}});
  }
  nlohmann::json task = {{"taskId", id},
                         {"taskName", "task " + id},
                         {"taskType", "periodic"},
                         {"cadenceSec", cadenceSec},
                         {"target", {{"host", "127.0.0.1"}, {"port", 161}, {"protocol", "udp"}}},
                         {"collectionTaskList", items}};
  // Null credentials leave the "auth" key out altogether rather than sending it as null.
  if (!credentials.is_null()) task["auth"] = {{"type", "snmp"}, {"credentials", credentials}};
  return task;
}

int64_t Count(const nlohmann::json& counters, const std::string& db, const std::string& name) {
  // The const operator[] needs an existing key and value() throws on a non-object, so both are
  // checked first. An empty reply from an agent that is not up yet thus counts as 0, and callers
  // can poll.
  if (!counters.is_object() || !counters.contains(db) || !counters[db].is_object()) return 0;
  const nlohmann::json& v = counters[db].value(name, nlohmann::json());
  return v.is_number() ? v.get<int64_t>() : 0;
}

std::filesystem::path MakeTestDir(const std::string& name) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::filesystem::path dir =
      std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("ia-" + name + "-" + std::to_string(getpid()));
  // The pid keeps test processes running in parallel apart. A second call with the same name in
  // one process wipes the first directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// SIGKILL cannot be caught, so the Wait that follows does not hang on an agent that ignores
// signals.
AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

base::Error AgentProcess::Start(const AgentOptions& opts) {
  dir_ = opts.dir;
  rpcPort_ = test::FreeTcpPort();
  std::vector<std::string> args = {
      IA_AGENT_BINARY,          "-ov-identity-file", opts.identityFile,
      "-config-file",           opts.configFile,     "-rpc-port",
      std::to_string(rpcPort_), "-logger",           (dir_ / "agent.log").string()};
  pid_ = fork();
  if (pid_ < 0) return base::Errorf("fork failed");
  if (pid_ == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    // putenv keeps the pointer instead of copying, which works here because the child's copy of
    // opts.env lives until execv.
    for (const std::string& e : opts.env) putenv(const_cast<char*>(e.c_str()));
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(IA_AGENT_BINARY, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process, which must not run or be flushed twice.
    _exit(127);
  }
  bool up = testsupport::Eventually(
      [&] {
        int ws = 0;
        // An agent that has already ended will not answer, so the poll stops at once. The child is
        // reaped here, and pid_ = -1 tells the code below that "true" meant an exit and not an
        // answer.
        if (waitpid(pid_, &ws, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return Rpc("get_version").contains("result");
      },
      std::chrono::milliseconds(20));
  if (pid_ < 0) return base::Errorf("agent ended at start: {}", Stderr());
  // The child still runs here and pid_ stays set, so the destructor kills it.
  if (!up) return base::Errorf("agent RPC port {} did not answer", rpcPort_);
  return {};
}

nlohmann::json AgentProcess::Rpc(const std::string& method, const std::optional<nlohmann::json>& params) {
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (params) req["params"] = *params;
  httplib::Client cli("127.0.0.1", rpcPort_);
  cli.set_read_timeout(std::chrono::seconds(20));
  httplib::Result res = cli.Post("/rpc", req.dump(), "application/json");
  if (!res) return nlohmann::json::object();
  // With exceptions off, a body that is not JSON yields a discarded value, which is not an object
  // and so becomes the empty reply.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

nlohmann::json AgentProcess::RpcWithToken(const std::string& method, nlohmann::json params) {
  // The token is kept only once the agent has returned one; after a failed sync it stays empty and
  // the next call asks again.
  if (apiToken_.empty()) {
    nlohmann::json sync = Rpc("api_sync_v2", nlohmann::json{{"name", "Pelmar"}, {"major", 1}, {"minor", 0}});
    if (sync.contains("result")) apiToken_ = sync["result"].value("api_h", "");
  }
  params["api_h"] = apiToken_;
  return Rpc(method, params);
}

void AgentProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int AgentProcess::Wait() {
  if (pid_ <= 0) return -1;
  int ws = 0;
  waitpid(pid_, &ws, 0);
  // Cleared after reaping, because the system may give the pid to another process and a later
  // Signal or destructor would hit that one.
  pid_ = -1;
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  // SIGKILL is 9, so a killed agent gives 137; SIGTERM is 15, so one that dies of it gives 143
  // instead of its own exit code.
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

std::string AgentProcess::Stdout() const { return readAll(dir_ / "stdout.txt"); }
std::string AgentProcess::Stderr() const { return readAll(dir_ / "stderr.txt"); }

std::vector<std::string> AgentProcess::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "agent.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace inventory_agent::testing
