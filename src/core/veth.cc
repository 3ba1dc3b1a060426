/*
 * Puts one counter record into the vector that GetCdbv hands out, and makes both receive entry
 * points end the process.
 */
#include "core/veth.h"

#include "core/die.h"

namespace core {

DummyVeth::DummyVeth() : cdb_(NewCCounterDb("Dummy Veth")), cdbv_(NewCCounterDbVec("Dummy Veth")) {
  cdbv_->Add(cdb_);
}

void DummyVeth::OnRxStream(std::any) { fatal("OnRxStream() should not be used in DummyVeth"); }

void DummyVeth::StartRxThread() { fatal("StartRxThread() should not be used in DummyVeth"); }

}  // namespace core
