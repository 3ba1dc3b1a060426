/*
 * Builds client factories for tests, over either a shared fake agent state or a scripted peer.
 * Each returned lambda makes a new client per call from the configuration it is given, and
 * asRunner turns the result into the interface type or passes the error on.
 */
#include "tests/support/snmp/client_factories.h"

namespace testsupport::snmp {

namespace iasnmp = inventory_agent::collectors::snmp;

namespace {

base::Result<std::unique_ptr<iasnmp::RunnerClient>> asRunner(
    base::Result<std::unique_ptr<iasnmp::Client>> c) {
  if (!c.ok()) return c.error();
  return std::unique_ptr<iasnmp::RunnerClient>(std::move(*c));
}

}  // namespace

iasnmp::ClientFactory FakeAgentFactory(std::shared_ptr<iasnmp::testing::AgentState> agent,
                                       const base::TimeSource& time) {
  // `time` is captured by reference, while the shared_ptr keeps the agent state alive as long as
  // the factory.
  return [agent = std::move(agent), &time](const iasnmp::ClientConfig& cfg) {
    return asRunner(
        iasnmp::NewClientWithSession(cfg, std::make_unique<iasnmp::testing::FakeAgent>(agent), time));
  };
}

iasnmp::ClientFactory ScriptedClientFactory(Peer peer, const base::TimeSource& time) {
  return [peer = std::move(peer), &time](const iasnmp::ClientConfig& cfg) {
    ::snmp::SessionEnv env;
    env.time = &time;
    env.dial = ScriptedDialer(peer, time);
    return asRunner(iasnmp::NewClient(cfg, env));
  };
}

}  // namespace testsupport::snmp
