// The state behind backend-sim: the identity it accepts, the JWT it hands out,
// the configuration document it serves, the faults programmed per endpoint and
// the record of every request it received.
//
// Handle() answers one backend call; the control API (main.cc) reads and sets
// the rest. Every member function is thread-safe (one mutex; the server runs
// many connection threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace backend_sim {

enum class Endpoint { kConfig, kStats, kSentry, kData };
const char* EndpointName(Endpoint e);
std::optional<Endpoint> ParseEndpoint(const std::string& name);

// One programmed answer. status 0 (or 200) means "answer normally"; any other
// status is sent instead of the normal answer. delayMs waits before answering;
// body "truncated" announces the full length and sends half, "nonjson" sends a
// text that is not JSON, "empty" sends no body, "deep" sends JSON nested
// kDeepLevels deep, "echo" sends back the credentials under secret names
// (EchoBody).
struct FaultStep {
  int status = 0;
  int delayMs = 0;
  std::string body = "normal";
};

struct Incoming {
  Endpoint endpoint;
  std::string method;
  std::string path;
  std::string agentId;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  int delayMs = 0;
  bool truncate = false;  // send half of `body` under its full Content-Length
};

class SimState {
 public:
  static constexpr size_t kMaxRecords = 20000;
  static constexpr size_t kDeepLevels = 20000;

  SimState(std::string agentId, std::string agentToken, const std::string& recordsPath);

  Answer Handle(const Incoming& in);

  void SetConfigDocument(nlohmann::ordered_json doc);
  nlohmann::ordered_json ConfigDocument() const;

  std::string Jwt() const;
  void SetJwt(std::string jwt);  // empty: a fresh random one
  void SetJwtHandout(bool on);

  // `holdLast`: the last step answers every later call until the faults of
  // `e` are set again or cleared (a storm or an outage of unknown length).
  void SetFaults(Endpoint e, std::vector<FaultStep> steps, bool holdLast = false);
  void ClearFaults();
  void ClearFaults(Endpoint e);

  nlohmann::json Records(std::optional<Endpoint> filter);
  void ClearRecords();

  void CountConnection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  nlohmann::json Stats() const;

  static std::string NewJwt(const std::string& subject);
  static std::string EchoBody(const std::string& authorization, const std::string& agentToken,
                              const std::string& jwt);

 private:
  // "jwt", "agent", "invalid" or "none".
  std::string Authenticate(const Incoming& in, bool allowAgent) const;
  // `parsed` null: a data body the quick scan vouched for (json_scan.h).
  std::string Validate(const Incoming& in, const nlohmann::json* parsed) const;
  std::string ServedDocument() const;
  // `answer`: the body form sent ("normal", "truncated", ...; see FaultStep).
  // `body`: the request body parsed (discarded when it is not JSON); absent
  // when the quick scan vouched for it, which leaves the parse to Records().
  void Record(const Incoming& in, const std::string& authKind, int status, const std::string& answer,
              std::optional<nlohmann::json> body);
  void WriteRecordLine(const nlohmann::json& rec, std::string_view bodyJson);

  const std::string agentId_;
  const std::string agentToken_;
  std::atomic<uint64_t> connections_{0};

  mutable base::Mutex mu_;
  std::string jwt_;
  bool handout_ = true;
  nlohmann::ordered_json document_;
  std::map<Endpoint, std::deque<FaultStep>> faults_;
  std::map<Endpoint, bool> holdLast_;
  struct StoredRecord {
    nlohmann::json rec;        // "body" is missing while unparsedBody is set
    std::string unparsedBody;  // a vouched-for data body not yet read
  };
  std::deque<StoredRecord> records_;  // the newest kMaxRecords
  std::map<Endpoint, uint64_t> counts_;
  std::ofstream recordsFile_;
  uint64_t seq_ = 0;
};

}  // namespace backend_sim
