// interface_metrics over the real engine session against a recorded 8-port
// switch (data/switch8.snmprec: 64-bit and 32-bit counters, a port without
// ifXTable rows, a missing duplex row, a wrong-typed speed), three runs in a
// row: the first sample, a second one after the counters moved (with a
// falling counter and a changed discontinuity time among them), a third
// after the device restarted, and a fourth that fails because the device
// stopped answering. Every published response (status, error and the data
// text exactly as sent) and every snapshot must match data/switch8.golden
// byte for byte, sample times and query times aside.
//
// After a deliberate change of the documents, IA_WRITE_GOLDEN=<file> writes
// what the runs produce to <file> for review.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "snmp/snmprec.h"
#include "tests/plugins/inventory_agent/collectors/snmp/interface_metrics/run_params.h"
#include "tests/support/instant_time.h"
#include "tests/support/snmp/client_factories.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

std::string dataFile(const std::string& name) {
  std::ifstream in(std::string(std::getenv("IA_SOURCE_DIR")) +
                   "/tests/plugins/inventory_agent/collectors/snmp/interface_metrics/data/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A v2c agent answering GETs from a table; names it lacks answer NoSuchInstance.
class Device {
 public:
  explicit Device(const std::vector<::snmp::Varbind>& recording) {
    for (const ::snmp::Varbind& vb : recording) mib_[vb.name] = vb.value;
  }
  testsupport::snmp::Peer peer() {
    return [this](const testsupport::snmp::Bytes& request) {
      if (silent_) return std::vector<testsupport::snmp::Delivery>{};
      ::snmp::Pdu pdu = testsupport::snmp::EchoAnswer(request);
      for (::snmp::Varbind& vb : pdu.varbinds) {
        auto it = mib_.find(vb.name);
        vb.value = it == mib_.end() ? ::snmp::Value::Exception(::snmp::Type::kNoSuchInstance) : it->second;
      }
      return std::vector<testsupport::snmp::Delivery>{{{}, testsupport::snmp::EncodeV2c("public", pdu)}};
    };
  }
  ::snmp::Value& at(const std::string& oid) { return mib_.at(*::snmp::Oid::Parse(oid)); }
  std::map<::snmp::Oid, ::snmp::Value>& mib() { return mib_; }
  void stopAnswering() { silent_ = true; }

 private:
  std::map<::snmp::Oid, ::snmp::Value> mib_;
  bool silent_ = false;
};

// The published text with the values that change from run to run (the
// sample time, the query's duration and its start and end) masked in place;
// everything else is kept byte for byte.
std::string stable(std::string text) {
  for (std::string_view key : {"sampleTimestampMs", "queryTimeMs", "startedAt", "completedAt"}) {
    const std::string member = "\"" + std::string(key) + "\":";
    for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at)) {
      at += member.size();
      size_t end = at;
      if (text[end] == '"') {
        end = text.find('"', end + 1) + 1;
      } else {
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      }
      text.replace(at, end - at, "0");
    }
  }
  return text;
}

// One published response as a line: status, error and data.
std::string published(const tasks::CollectionItemResponse& r) {
  std::string line = r.Status;
  if (r.Error) line += " " + std::to_string(r.Error->Code) + " " + r.Error->Message;
  return line + " " + stable(r.Data) + "\n";
}

class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rec = ::snmp::ParseSnmprec(dataFile("switch8.snmprec"), "switch8.snmprec");
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    device_ = std::make_unique<Device>(*rec);
    saved_ = NewRunnerClientFromParams;
    NewRunnerClientFromParams =
        [this](const SnmpCollectParams& p) -> base::Result<std::unique_ptr<RunnerClient>> {
      auto cfg = ClientConfigFromParams(p);
      if (!cfg.ok()) return cfg.error();
      return testsupport::snmp::ScriptedClientFactory(device_->peer(), clock_)(*cfg);
    };
  }
  void TearDown() override { NewRunnerClientFromParams = saved_; }

  // One run with the previous run's snapshot; appends its response and, when
  // it succeeded, its snapshot to out_.
  void run() {
    SnmpCollectParams p = RunParams("127.0.0.1", {5, 3, 1, 9, 2, 4, 6, 7, 8, 3});
    p.PrevState = state_;
    tasks::CollectOutcome o = RunInterfaceMetrics(base::Context::Background(), p);
    ASSERT_TRUE(o.Err.ok()) << o.Err.message();
    out_ += published(o.Response);
    if (o.Response.Status != "OK") return;
    ASSERT_NE(SnapshotFrom(o.State), nullptr);
    out_ += stable(StateJson(*SnapshotFrom(o.State)).dump()) + "\n";
    state_ = o.State;
  }

  testsupport::InstantTime clock_;
  std::unique_ptr<Device> device_;
  tasks::CollectorState state_;
  std::string out_;
  RunnerClientFromParamsFn saved_;
};

TEST_F(Golden, FourRunsOverARecordedSwitch) {
  run();

  // A minute later: every counter moved by an amount of its own...
  device_->at("1.3.6.1.2.1.1.3.0").uint += 6000;
  uint64_t step = 1;
  for (auto& [oid, v] : device_->mib()) {
    if (v.type == ::snmp::Type::kCounter32 || v.type == ::snmp::Type::kCounter64) v.uint += 37 * step++;
  }
  // ...but port 2's 64-bit octets in fell (a reset), port 5's 32-bit errors
  // out wrapped, and port 6's counters were discontinued.
  device_->at("1.3.6.1.2.1.31.1.1.1.6.2").uint = 12;
  device_->at("1.3.6.1.2.1.2.2.1.20.5").uint = 3;
  device_->at("1.3.6.1.2.1.31.1.1.1.19.6") = ::snmp::Value::TimeTicks(4500);
  run();

  // The device restarted.
  device_->at("1.3.6.1.2.1.1.3.0").uint = 100;
  run();

  device_->stopAnswering();
  run();

  if (const char* path = std::getenv("IA_WRITE_GOLDEN")) std::ofstream(path) << out_;
  EXPECT_EQ(out_, dataFile("switch8.golden"));
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::interface_metrics
