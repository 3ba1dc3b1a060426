// backend-sim: a stand-in for the agent's cloud backend, for tests and demos.
//
//   backend-sim [--host 127.0.0.1] [--port 0] [--identity-file id.json]
//               [--config-file doc.json] [--records-file records.jsonl]
//
// Prints "backend-sim listening on HOST:PORT" once it accepts connections, and
// stops on SIGTERM or SIGINT. The four backend calls live under any base path:
//   .../unified-inventory/api/v2/inventory/remote-collection/config/{agentId}
//   .../unified-inventory/api/v2/inventory/remote-collection/stats/{agentId}
//   .../unified-inventory/api/v1/inventory/sentry/{agentId}
//   .../unified-inventory/api/v2/inventory/remote-collection/data/{agentId}
// The configuration call takes "Bearer <JWT>" or Basic with the identity's
// agent id and token; the others only the JWT. The served document carries the
// current JWT in agentConfig.common.jwtToken. Control API (loopback tool, JSON):
//   GET/POST /sim/config       the served document
//   GET/POST /sim/jwt          {"jwt": "..."}; POST {} rotates, {"handout": false}
//   POST /sim/faults           {"endpoint":"config","statuses":[503,503,200],
//                               "delayMs":0,"body":"normal|truncated|nonjson|empty|deep|echo"}
//                              or {"endpoint":..., "steps":[{"status":..}, ..]};
//                              "hold": true keeps the last step for every later
//                              call (a storm or an outage) until cleared
//   DELETE /sim/faults         clears every fault (?endpoint=data: that one's)
//   GET/DELETE /sim/records    what was received (?endpoint=config to filter)
//   GET /sim/stats             {"connections": accepted TCP connections, "requests": {...}}
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "tools/backend_sim/sim_state.h"

namespace backend_sim {
namespace {

struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string identityFile;
  std::string configFile;
  std::string recordsFile;
};

int Usage(const std::string& why) {
  std::cerr << "backend-sim: " << why << "\n"
            << "usage: backend-sim [--host H] [--port P] [--identity-file F] [--config-file F] "
               "[--records-file F]\n";
  return 2;
}

// Counts every accepted connection: the server hands each one to its queue.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(SimState& state, size_t threads) : state_(state), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    state_.CountConnection();
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  SimState& state_;
  httplib::ThreadPool pool_;
};

void Reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Delayed answers wait here; stopping the server ends every wait at once, so
// a long programmed delay never holds up the shutdown.
struct StopFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  void Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
  }
  void Set() {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }
};
StopFlag g_stop;

void ServeAnswer(const Answer& a, httplib::Response& res) {
  if (a.delayMs > 0) g_stop.Wait(std::chrono::milliseconds(a.delayMs));
  res.status = a.status;
  if (a.body.empty() && !a.truncate) return;
  if (!a.truncate) {
    res.set_content(a.body, a.contentType.c_str());
    return;
  }
  // Announce the whole body, send half of it, then drop the connection.
  auto body = std::make_shared<std::string>(a.body.empty() ? std::string(64, ' ') : a.body);
  res.set_content_provider(body->size(), a.contentType.c_str(),
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0) sink.write(body->data(), body->size() / 2);
                             return false;
                           });
}

void AddBackendRoute(httplib::Server& svr, SimState& state, Endpoint e, const std::string& tail) {
  svr.Post("(.*)" + tail + "/([^/]+)", [&state, e](const httplib::Request& req, httplib::Response& res) {
    Incoming in{e, req.method, req.path, req.matches[2], {}, req.body};
    for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
    ServeAnswer(state.Handle(in), res);
  });
}

std::optional<std::vector<FaultStep>> ParseSteps(const nlohmann::json& j) {
  std::vector<FaultStep> steps;
  auto stepFrom = [](const nlohmann::json& s, FaultStep base) {
    if (s.contains("status")) base.status = s["status"].get<int>();
    if (s.contains("delayMs")) base.delayMs = s["delayMs"].get<int>();
    if (s.contains("body")) base.body = s["body"].get<std::string>();
    return base;
  };
  FaultStep common = stepFrom(j, FaultStep{});
  common.status = 0;
  if (j.contains("statuses")) {
    for (const auto& st : j["statuses"]) {
      FaultStep step = common;
      step.status = st.get<int>();
      steps.push_back(step);
    }
  } else if (j.contains("steps")) {
    for (const auto& st : j["steps"]) steps.push_back(stepFrom(st, common));
  } else {
    return std::nullopt;
  }
  for (const auto& st : steps) {
    if (st.body != "normal" && st.body != "truncated" && st.body != "nonjson" && st.body != "empty" &&
        st.body != "deep" && st.body != "echo") {
      return std::nullopt;
    }
  }
  return steps;
}

void AddControlRoutes(httplib::Server& svr, SimState& state) {
  svr.Get("/sim/config", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, nlohmann::json::parse(state.ConfigDocument().dump()));
  });
  svr.Post("/sim/config", [&](const httplib::Request& req, httplib::Response& res) {
    auto doc = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (doc.is_discarded()) return Reply(res, 400, {{"error", "document is not JSON"}});
    state.SetConfigDocument(std::move(doc));
    Reply(res, 200, {{"status", "ok"}});
  });
  svr.Get("/sim/jwt", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, {{"jwt", state.Jwt()}});
  });
  svr.Post("/sim/jwt", [&](const httplib::Request& req, httplib::Response& res) {
    auto j = nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!j.is_object()) return Reply(res, 400, {{"error", "body must be an object"}});
    if (j.contains("handout") && j["handout"].is_boolean()) state.SetJwtHandout(j["handout"].get<bool>());
    if (!j.contains("handout") || j.contains("jwt")) {
      state.SetJwt(j.contains("jwt") && j["jwt"].is_string() ? j["jwt"].get<std::string>() : "");
    }
    Reply(res, 200, {{"jwt", state.Jwt()}});
  });
  svr.Post("/sim/faults", [&](const httplib::Request& req, httplib::Response& res) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    std::optional<Endpoint> e;
    std::optional<std::vector<FaultStep>> steps;
    try {
      if (j.is_object() && j.contains("endpoint")) e = ParseEndpoint(j["endpoint"].get<std::string>());
      if (e) steps = ParseSteps(j);
    } catch (const nlohmann::json::exception&) {
      steps.reset();
    }
    if (!e || !steps) {
      return Reply(
          res, 400,
          {{"error", "want {endpoint: config|stats|sentry|data, statuses|steps, delayMs, body, hold}"}});
    }
    bool hold = j.contains("hold") && j["hold"].is_boolean() && j["hold"].get<bool>();
    state.SetFaults(*e, std::move(*steps), hold);
    Reply(res, 200, {{"status", "ok"}});
  });
  svr.Delete("/sim/faults", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("endpoint")) {
      state.ClearFaults();
    } else if (auto e = ParseEndpoint(req.get_param_value("endpoint"))) {
      state.ClearFaults(*e);
    } else {
      return Reply(res, 400, {{"error", "unknown endpoint"}});
    }
    Reply(res, 200, {{"status", "ok"}});
  });
  svr.Get("/sim/records", [&](const httplib::Request& req, httplib::Response& res) {
    std::optional<Endpoint> filter;
    if (req.has_param("endpoint")) {
      filter = ParseEndpoint(req.get_param_value("endpoint"));
      if (!filter) return Reply(res, 400, {{"error", "unknown endpoint"}});
    }
    Reply(res, 200, state.Records(filter));
  });
  svr.Delete("/sim/records", [&](const httplib::Request&, httplib::Response& res) {
    state.ClearRecords();
    Reply(res, 200, {{"status", "ok"}});
  });
  svr.Get("/sim/stats",
          [&](const httplib::Request&, httplib::Response& res) { Reply(res, 200, state.Stats()); });
}

int Run(const Flags& flags) {
  std::string agentId, agentToken;
  if (!flags.identityFile.empty()) {
    auto text = base::ReadFile(flags.identityFile);
    auto j = text.ok() ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!j.is_object() || !j.contains("agent_id") || !j.contains("agent_token") ||
        !j["agent_token"].is_string()) {
      std::cerr << "backend-sim: identity file " << flags.identityFile
                << " must hold agent_id and agent_token\n";
      return 1;
    }
    agentId = j["agent_id"].is_string() ? j["agent_id"].get<std::string>() : j["agent_id"].dump();
    agentToken = j["agent_token"].get<std::string>();
  }
  SimState state(agentId, agentToken, flags.recordsFile);
  if (!flags.configFile.empty()) {
    auto text = base::ReadFile(flags.configFile);
    auto doc = text.ok() ? nlohmann::ordered_json::parse(*text, nullptr, false) : nlohmann::ordered_json();
    if (!text.ok() || doc.is_discarded()) {
      std::cerr << "backend-sim: config file " << flags.configFile << " is missing or not JSON\n";
      return 1;
    }
    state.SetConfigDocument(std::move(doc));
  }

  httplib::Server svr;
  svr.new_task_queue = [&state] { return new CountingQueue(state, 64); };
  svr.set_tcp_nodelay(true);  // headers and body go out in separate writes
  svr.set_keep_alive_max_count(1u << 30);
  svr.set_keep_alive_timeout(120);
  AddBackendRoute(svr, state, Endpoint::kConfig,
                  "/unified-inventory/api/v2/inventory/remote-collection/config");
  AddBackendRoute(svr, state, Endpoint::kStats,
                  "/unified-inventory/api/v2/inventory/remote-collection/stats");
  AddBackendRoute(svr, state, Endpoint::kSentry, "/unified-inventory/api/v1/inventory/sentry");
  AddBackendRoute(svr, state, Endpoint::kData, "/unified-inventory/api/v2/inventory/remote-collection/data");
  AddControlRoutes(svr, state);

  int port = flags.port == 0 ? svr.bind_to_any_port(flags.host)
                             : (svr.bind_to_port(flags.host, flags.port) ? flags.port : -1);
  if (port < 0) {
    std::cerr << "backend-sim: cannot listen on " << flags.host << ":" << flags.port << "\n";
    return 1;
  }

  // SIGTERM / SIGINT stop the server from a thread of its own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // A stop before the listening loop runs would do nothing (and the loop
  // would then run for ever), so the stopper waits for the loop to be up.
  std::atomic<bool> listenEnded{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    g_stop.Set();
    while (!listenEnded && !svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    svr.stop();
  });
  std::printf("backend-sim listening on %s:%d\n", flags.host.c_str(), port);
  std::fflush(stdout);
  bool ok = svr.listen_after_bind();
  listenEnded = true;
  if (!ok) kill(getpid(), SIGTERM);  // release the stopper thread
  stopper.join();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace backend_sim

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  backend_sim::Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return backend_sim::Usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--host") {
      flags.host = value;
    } else if (arg == "--port") {
      try {
        flags.port = std::stoi(value);
      } catch (const std::exception&) {
        return backend_sim::Usage("bad port " + value);
      }
      if (flags.port < 0 || flags.port > 65535) return backend_sim::Usage("bad port " + value);
    } else if (arg == "--identity-file") {
      flags.identityFile = value;
    } else if (arg == "--config-file") {
      flags.configFile = value;
    } else if (arg == "--records-file") {
      flags.recordsFile = value;
    } else {
      return backend_sim::Usage("unknown flag " + arg);
    }
  }
  return backend_sim::Run(flags);
}
