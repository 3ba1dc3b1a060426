// Client factories for tests of anything that takes a ClientFactory (the collectors): clients
// over the in-memory agent, or real engine sessions over a scripted transport and a simulated
// clock. Both build the client with NewClientWithSession / NewClient, so settings are checked
// and counted exactly as in production.
#pragma once

#include <memory>

#include "base/time_source.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "tests/support/snmp/fake_agent.h"
#include "tests/support/snmp/scripted_transport.h"

namespace testsupport::snmp {

// Every client talks to the one agent state (the test keeps the shared_ptr to inspect it); its
// rate limit and statistics run on `time`, which must outlive the clients.
inventory_agent::collectors::snmp::ClientFactory FakeAgentFactory(
    std::shared_ptr<inventory_agent::collectors::snmp::testing::AgentState> agent,
    const base::TimeSource& time = base::RealTimeSource());

// Every client gets an engine session over its own ScriptedTransport to `peer`; retransmission
// timeouts and engine time run on `time`, which must outlive the clients.
inventory_agent::collectors::snmp::ClientFactory ScriptedClientFactory(Peer peer,
                                                                       const base::TimeSource& time);

}  // namespace testsupport::snmp
