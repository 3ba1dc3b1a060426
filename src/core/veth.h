// The packet interface of a thread context.
//
// A VethIF may feed the main loop with received values (GetC) and publishes
// its counters. This program has no packet interface: it installs DummyVeth,
// which offers no queue (so the main loop never selects it), no counters
// records and port 0; calling its receive side ends the process.
// Thread contract: GetC and GetCdbv may be read from any thread; OnRxStream
// and OnRemove run on the main loop.
#pragma once

#include <any>
#include <cstdint>
#include <memory>

#include "base/chan.h"
#include "core/counters.h"

namespace core {

using VethChan = base::Chan<std::any>;

class VethIF {
 public:
  virtual ~VethIF() = default;
  // The receive queue; a default (never ready) channel when there is none.
  virtual VethChan GetC() const = 0;
  virtual std::shared_ptr<CCounterDbVec> GetCdbv() const = 0;
  virtual uint16_t GetListenPort() const = 0;
  virtual void OnRemove() = 0;
  // Main loop: one value taken from GetC().
  virtual void OnRxStream(std::any value) = 0;
  virtual void StartRxThread() = 0;
};

class DummyVeth final : public VethIF {
 public:
  DummyVeth();
  VethChan GetC() const override { return {}; }
  std::shared_ptr<CCounterDbVec> GetCdbv() const override { return cdbv_; }
  uint16_t GetListenPort() const override { return 0; }
  void OnRemove() override {}
  // Both end the process: a DummyVeth never receives.
  [[noreturn]] void OnRxStream(std::any value) override;
  [[noreturn]] void StartRxThread() override;

 private:
  std::shared_ptr<CCounterDb> cdb_;
  std::shared_ptr<CCounterDbVec> cdbv_;
};

}  // namespace core
