// The backend client over TLS, HTTP/2 and a forward proxy, against backend-sim
// behind nghttpx and tinyproxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <sstream>

#include "base/base64.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "tests/integration/http/http_peers.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace inventory_agent::common {
namespace {

using test::http::PeerProcess;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The identity file, the Basic header and the search for leaked secrets all use this one value.
constexpr const char* kToken = "agent-t0ken-xyz";

class BackendClientHttpTest : public ::testing::Test {
 protected:
  // A missing openssl skips the test, while any other failure to make the certificates fails it.
  // The non-loopback address goes into the good certificate because the proxy test connects to the
  // front by that address.
  void SetUp() override {
    auto pki = test::http::TestPki::Create(test::http::NonLoopbackIPv4());
    if (!pki.ok() && base::Is(pki.error(), test::http::kMissingProgram))
      GTEST_SKIP() << pki.error().message();
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = *pki;
    identity_ = testing::WriteIdentityFile("42", kToken);
  }

  // backend-sim on `host`, its port in sim.port().
  void StartSim(PeerProcess& sim, const std::string& host = "127.0.0.1") {
    // Port 0 lets the simulator choose a free port, and `true` makes Start read that port from its
    // first output line.
    ASSERT_TRUE(sim.Start({testing::BackendSimProcess::BinaryPath(), "--host", host, "--port", "0",
                           "--identity-file", identity_},
                          true)
                    .ok());
  }
  // Starts nghttpx in front of `backendPort`; skips when it is not installed.
  bool StartFront(PeerProcess& front, const test::http::CertPair& cert, int backendPort,
                  const std::string& backendHost = "127.0.0.1") {
    // A fresh directory for each front keeps the lines of an earlier one out of the count.
    accessLog_ = test::http::MakeTempDir() + "/access.log";
    auto err = test::http::StartHttp2Front(front, cert, backendPort, accessLog_, backendHost);
    // GTEST_SKIP in a helper would leave only the helper, so the reason is kept in skip_ and the
    // caller skips on false. Any other error is recorded by EXPECT_TRUE first, and the test then
    // counts as failed even though the caller skips.
    if (base::Is(err, test::http::kMissingProgram)) {
      skip_ = err.message();
      return false;
    }
    EXPECT_TRUE(err.ok()) << err.message();
    return err.ok();
  }
  void InitTrusting(CloudHttpClient& client) {
    // The variable is set only around Init, so the client has to take up the CA there. Clients set
    // up later with a plain Init do not see the test CA, which the untrusting certificate case
    // depends on.
    setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
    ASSERT_TRUE(client.Init("tcp").ok());
    unsetenv("SSL_CERT_FILE");
  }

  // The four backend calls as the modules make them.
  static std::vector<HttpRequest> BackendCalls(const std::string& base, const std::string& jwt) {
    // The config path appears twice, first with Basic and then with Bearer authorization, so four
    // paths give five requests. BadCertificatesAreClearTlsErrors uses entry 0, so the order
    // matters.
    struct Call {
      std::string path, body, auth;
    } calls[] = {
        {"/control/unified-inventory/api/v2/inventory/remote-collection/config/42",
         R"({"configVersion":"Boot","tasksVersion":"Boot"})", BasicAuthorization("42", kToken)},
        {"/control/unified-inventory/api/v2/inventory/remote-collection/config/42",
         R"({"configVersion":"Boot","tasksVersion":"Boot"})", "Bearer " + jwt},
        {"/control/unified-inventory/api/v2/inventory/remote-collection/stats/42",
         R"([{"name":"a","value":1}])", "Bearer " + jwt},
        {"/control/unified-inventory/api/v1/inventory/sentry/42", R"({"agentId":"42","eventType":"error"})",
         "Bearer " + jwt},
        {"/data/unified-inventory/api/v2/inventory/remote-collection/data/42", R"({"id":"t","data":[]})",
         "Bearer " + jwt},
    };
    std::vector<HttpRequest> out;
    for (const auto& c : calls) {
      HttpRequest req;
      req.url = base + c.path;
      req.body = c.body;
      req.SetHeader("Content-Type", "application/json");
      req.SetHeader("X-Timestamp", "2026-12-21T04:00:00Z");
      req.SetHeader("Authorization", c.auth);
      out.push_back(std::move(req));
    }
    return out;
  }
  // Asks the simulator directly over plain HTTP, past the TLS front, so this request does not show
  // up in the front's access log. A failed request or a reply without `jwt` gives an empty string,
  // which callers must check for.
  static std::string Jwt(int simPort, const std::string& host = "127.0.0.1") {
    CloudHttpClient c;
    EXPECT_TRUE(c.Init("tcp").ok());
    auto r = c.Do(base::Context::Background(),
                  {.method = "GET",
                   .url = "http://" + host + ":" + std::to_string(simPort) + "/sim/jwt",
                   .headers = {},
                   .body = {}});
    return r.ok() ? nlohmann::json::parse(r->body).value("jwt", "") : "";
  }

  test::http::TestPki pki_;
  std::string identity_, accessLog_, skip_;
};

// Sends each call through the front with one client, dumping requests and responses to a captured
// log. Then it reads two records: the captured log for credentials, and the front's access log for
// protocol and connection count.
TEST_F(BackendClientHttpTest, EveryCallWorksOverHttp2OnOneConnectionAndTraceShowsNoCredential) {
  PeerProcess sim, front;
  StartSim(sim);
  if (!StartFront(front, pki_.good, sim.port())) GTEST_SKIP() << skip_;
  CloudHttpClient client;
  InitTrusting(client);
  std::string jwt = Jwt(sim.port());
  ASSERT_FALSE(jwt.empty());

  test::LogCapture logs;
  SetBackendTraceEnabled(true);
  core::Logger& log = LoggerCreate("configFetcher", true);
  auto calls = BackendCalls("https://127.0.0.1:" + std::to_string(front.port()), jwt);
  for (const HttpRequest& req : calls) {
    DumpRequest("CONFIG-FETCHER-REQUEST", &req, &log);
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200) << req.url << " " << r->body;
    EXPECT_EQ(r->proto, "HTTP/2") << req.url;
    DumpResponse("CONFIG-FETCHER-RESPONSE", &*r, &log);
  }
  SetBackendTraceEnabled(false);
  // One response line per call proves that tracing was on; with an empty log the search for
  // secrets below would pass without testing anything.
  EXPECT_EQ(logs.LinesContaining("Incoming HTTP Response").size(), calls.size());
  // Cuts off the six characters of "Basic " so that the encoded credential is found even where it
  // is logged without its scheme.
  std::string basic = BasicAuthorization("42", kToken).substr(6);
  EXPECT_THAT(logs.FindSecrets({kToken, jwt, basic}), IsEmpty());

  front.Stop();  // flushes the access log
  std::istringstream lines(test::http::ReadFile(accessLog_));
  std::set<std::string> clientPorts;
  size_t n = 0;
  // Each line holds a client port and the negotiated protocol. Five lines such as "51234 h2" give
  // n = 5 and a set of one port, while a second connection would add another port.
  for (std::string port, alpn; lines >> port >> alpn; ++n) {
    clientPorts.insert(port);
    EXPECT_EQ(alpn, "h2");
  }
  EXPECT_EQ(n, calls.size());
  EXPECT_EQ(clientPorts.size(), 1u);  // the connection was reused
}

TEST_F(BackendClientHttpTest, BadCertificatesAreClearTlsErrors) {
  PeerProcess sim;
  StartSim(sim);
  // Each certificate has a single defect, so the expected message can come from that defect alone.
  // The first case uses the good certificate and leaves the test CA out instead. The texts are
  // those of the TLS and HTTP libraries and have to follow their wording.
  struct Case {
    const test::http::CertPair* cert;
    bool trustCa;
    std::string want;
  } cases[] = {
      {&pki_.good, false, "unable to get local issuer certificate"},
      {&pki_.untrusted, true, "self-signed certificate"},
      {&pki_.expired, true, "certificate has expired"},
      {&pki_.wrongHost, true, "no alternative certificate subject name matches"},
  };
  for (const auto& c : cases) {
    // A new front and a new client for each case keep connections and trust settings from carrying
    // over to the next.
    PeerProcess front;
    if (!StartFront(front, *c.cert, sim.port())) GTEST_SKIP() << skip_;
    CloudHttpClient client;
    if (c.trustCa) {
      InitTrusting(client);
    } else {
      ASSERT_TRUE(client.Init("tcp").ok());
    }
    // Entry 0 carries Basic authorization, so the token "j" is never sent. The handshake is
    // expected to fail before any request goes out.
    auto r = client.Do(base::Context::Background(),
                       BackendCalls("https://127.0.0.1:" + std::to_string(front.port()), "j")[0]);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

TEST_F(BackendClientHttpTest, CallsGoThroughTheProxyFromTheEnvironment) {
  std::string ip = test::http::NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "no address besides loopback: proxies are bypassed for loopback targets";
  PeerProcess sim, front, proxy;
  // The simulator listens on the non-loopback address, because a loopback target would bypass the
  // proxy.
  StartSim(sim, ip);
  std::string proxyLog = test::http::MakeTempDir() + "/proxy.log";
  auto err = test::http::StartForwardProxy(proxy, proxyLog);
  if (base::Is(err, test::http::kMissingProgram)) GTEST_SKIP() << err.message();
  ASSERT_TRUE(err.ok()) << err.message();
  if (!StartFront(front, pki_.good, sim.port(), ip)) GTEST_SKIP() << skip_;
  // Fetched before the proxy variables are set, so the token request does not go through the proxy
  // under test.
  std::string jwt = Jwt(sim.port(), ip);
  ASSERT_FALSE(jwt.empty());

  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The variables are removed again before the first call, so the client must read them in Init.
  setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
  CloudHttpClient client;
  InitTrusting(client);
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");

  // The plain URL goes to the simulator and the proxy forwards each POST itself. The https URL
  // goes to the front through a CONNECT tunnel, in which client and front can still agree on
  // HTTP/2.
  for (std::string base : {"http://" + ip + ":" + std::to_string(sim.port()),
                           "https://" + ip + ":" + std::to_string(front.port())}) {
    for (const HttpRequest& req : BackendCalls(base, jwt)) {
      auto r = client.Do(base::Context::Background(), req);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200) << req.url;
      EXPECT_EQ(r->proto, base.starts_with("https") ? "HTTP/2" : "HTTP/1.1");
    }
  }
  // The proxy is a separate process and may write its log after the response has arrived, so the
  // file is read again until both kinds of entry are there.
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::string log = test::http::ReadFile(proxyLog);
    return log.find("CONNECT " + ip) != std::string::npos &&
           log.find("POST http://" + ip) != std::string::npos;
  })) << test::http::ReadFile(proxyLog);
}

}  // namespace
}  // namespace inventory_agent::common
