// UsmAgent: an authoritative SNMPv3 engine with one user, as a ScriptedTransport peer.
//
// Just enough USM to exercise a session: engine-id discovery, digest and privacy checks, the
// time window with notInTimeWindow and unknownEngineID reports, and answers that echo the
// context name as each varbind's value. Knobs let a test reboot it, move its clock, replace the
// engine, or make it answer with a clock outside the window (as a replay from an earlier boot
// would). Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "snmp/message.h"
#include "snmp/session.h"
#include "snmp/usm.h"
#include "snmp/usm_authority.h"
#include "tests/support/snmp/scripted_transport.h"

namespace testsupport::snmp {

class UsmAgent {
 public:
  explicit UsmAgent(::snmp::V3Params user);

  void setEngine(std::string id);
  void reboot() { ++boots_, time_ = 0; }
  void advanceClock(int32_t seconds) { time_ += seconds; }
  // Answers (not reports) carry these boots and time instead of the agent's own.
  void answerWithClock(int32_t boots, int32_t time) {
    answerBoots_ = boots;
    answerTime_ = time;
    fixedAnswerClock_ = true;
  }
  int32_t boots() const { return boots_; }
  int32_t time() const { return time_; }

  int requests = 0;     // scoped PDUs answered
  int timeReports = 0;  // notInTimeWindow reports sent

  std::vector<Delivery> operator()(const Bytes& request);

 private:
  std::vector<Delivery> report(const ::snmp::V3Header& req, ::snmp::UsmCheck check);
  Bytes encodeMessage(int32_t msgId, uint8_t flags, const ::snmp::Pdu& pdu, const std::string& context,
                      int32_t boots, int32_t time);

  ::snmp::V3Params user_;
  std::string engine_;
  std::unique_ptr<::snmp::UsmKeys> keys_;
  int32_t boots_ = 7;
  int32_t time_ = 1000;
  bool fixedAnswerClock_ = false;
  int32_t answerBoots_ = 0;
  int32_t answerTime_ = 0;
  ::snmp::AuthoritativeEncoder encoder_;
};

}  // namespace testsupport::snmp
