#include "plugins/inventory_agent/common/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "plugins/inventory_agent/common/http_transport.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"
#include "tests/support/eventually.h"

namespace inventory_agent::common {
namespace {

using inventory_agent::testing::BackendSimProcess;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start().ok());
    ASSERT_TRUE(client_.Init("tcp").ok());
  }

  HttpRequest DataPost(std::string jwt) const {
    HttpRequest req;
    req.url = sim_.BaseUrl() + "/data/unified-inventory/api/v2/inventory/remote-collection/data/1";
    req.SetHeader("Content-Type", "application/json");
    req.SetHeader("Authorization", "Bearer " + jwt);
    req.body = R"({"id":"t1","data":[]})";
    return req;
  }

  std::string Jwt() { return sim_.Jwt(); }
  void Fault(const std::string& faults) { ASSERT_TRUE(sim_.Control("POST", "/sim/faults", faults).ok()); }

  BackendSimProcess sim_;
  CloudHttpClient client_;
};

TEST(CloudHttpClientInitTest, AcceptsOnlyTcpNetworks) {
  for (const char* ok : {"tcp", "tcp4", "tcp6"}) {
    CloudHttpClient c;
    EXPECT_TRUE(c.Init(ok).ok()) << ok;
  }
  CloudHttpClient c;
  EXPECT_EQ(c.Init("udp").message(), "invalid network type 'udp'. Must be tcp, tcp4, or tcp6");
  auto r = c.Do(base::Context::Background(), HttpRequest{});
  EXPECT_FALSE(r.ok());
}

TEST_F(HttpClientTest, PostsAndReadsTheAnswer) {
  auto r = client_.Do(base::Context::Background(), DataPost(Jwt()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_EQ(r->body, R"({"status":"ok"})");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_TRUE(r->bodyError.ok());

  auto records = sim_.Control("GET", "/sim/records?endpoint=data");
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["body"]["id"], "t1");
  EXPECT_EQ((*records)[0]["headers"]["User-Agent"], CloudHttpClient::kUserAgent);
  EXPECT_FALSE((*records)[0]["headers"].contains("Expect"));
}

TEST_F(HttpClientTest, StatusesAreAnswersNotErrors) {
  Fault(R"({"endpoint":"data","statuses":[503,429]})");
  std::string jwt = Jwt();
  for (int want : {503, 429, 200}) {
    auto r = client_.Do(base::Context::Background(), DataPost(jwt));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, want);
  }
  auto r = client_.Do(base::Context::Background(), DataPost("wrong"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
}

TEST_F(HttpClientTest, DeadlineOfTheContextEndsTheRequest) {
  Fault(R"({"endpoint":"data","statuses":[200],"delayMs":5000})");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto r = client_.Do(ctx, DataPost(Jwt()));
  ASSERT_FALSE(r.ok());  // not the 200 that comes after the delay
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos);
  cancel();
}

TEST_F(HttpClientTest, CancellationEndsTheRequestAtOnce) {
  Fault(R"({"endpoint":"data","statuses":[200],"delayMs":5000})");
  std::string jwt = Jwt();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled once the request is in the sim's hands, waiting for its answer.
  std::thread canceller([this, cancel = cancel] {
    testsupport::Eventually([&] { return sim_.Control("GET", "/sim/records?endpoint=data")->size() == 1; });
    cancel();
  });
  auto r = client_.Do(ctx, DataPost(jwt));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().message();  // not the delayed 200
  // An already cancelled context sends nothing.
  auto again = client_.Do(ctx, DataPost(jwt));
  EXPECT_TRUE(base::Is(again.error(), base::kCanceled));
  EXPECT_EQ(sim_.Control("GET", "/sim/records?endpoint=data")->size(), 1u);
}

TEST_F(HttpClientTest, TruncatedBodyIsAnAnswerWithABodyError) {
  Fault(R"({"endpoint":"data","statuses":[200],"body":"truncated"})");
  auto r = client_.Do(base::Context::Background(), DataPost(Jwt()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->bodyError.ok());
  // The pool recovers: the next request gets a fresh connection.
  auto next = client_.Do(base::Context::Background(), DataPost(Jwt()));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_TRUE(next->bodyError.ok());
}

TEST_F(HttpClientTest, TransportFailuresAreErrors) {
  HttpRequest req = DataPost("x");
  sim_.Stop();
  auto r = client_.Do(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Post \"http://127.0.0.1:"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, Tcp6NeverDialsAnIPv4Address) {
  CloudHttpClient v4, v6;
  ASSERT_TRUE(v4.Init("tcp4").ok());
  ASSERT_TRUE(v6.Init("tcp6").ok());
  std::string jwt = Jwt();
  auto r4 = v4.Do(base::Context::Background(), DataPost(jwt));
  ASSERT_TRUE(r4.ok()) << r4.error().message();
  EXPECT_EQ(r4->status, 200);
  EXPECT_FALSE(v6.Do(base::Context::Background(), DataPost(jwt)).ok());
}

TEST_F(HttpClientTest, ConcurrentRequestsShareAFewConnections) {
  std::string jwt = Jwt();
  constexpr int kThreads = 8, kPerThread = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = client_.Do(base::Context::Background(), DataPost(jwt));
        if (r.ok() && r->status == 200) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  auto stats = sim_.Control("GET", "/sim/stats");
  // Each thread holds at most one connection at a time; the control calls add a few.
  EXPECT_LE(stats->at("connections").get<int>(), kThreads + 8) << stats->dump();
}

// Open descriptors of this process.
long OpenFds() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator{});
}

// A burst of concurrent requests leaves one pooled connection per request;
// they stay for the idle time-out and are closed at the first use of the
// pool after it, so the burst's descriptors do not stay for good.
TEST_F(HttpClientTest, IdleConnectionsCloseOnceTheyOutliveTheIdleTimeOut) {
  const std::string jwt = Jwt();
  // Each answer waits, so the burst's requests overlap.
  Fault(R"({"endpoint":"data","statuses":[200],"delayMs":300,"hold":true})");
  struct Case {
    std::chrono::seconds idleTimeout;
    bool kept;
  } cases[] = {{std::chrono::seconds(90), true}, {std::chrono::seconds(0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idleTimeout.count());
    HttpTransportSettings settings;
    settings.idleTimeout = c.idleTimeout;
    HttpTransport transport;
    transport.Init(settings);
    const long base = OpenFds();
    ASSERT_TRUE(transport.Do(base::Context::Background(), DataPost(jwt)).ok());
    const long perConnection = OpenFds() - base;
    ASSERT_GT(perConnection, 0);
    constexpr int kBurst = 4;
    std::vector<std::thread> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.emplace_back([&] { EXPECT_TRUE(transport.Do(base::Context::Background(), DataPost(jwt)).ok()); });
    }
    for (auto& t : burst) t.join();
    ASSERT_TRUE(transport.Do(base::Context::Background(), DataPost(jwt)).ok());
    if (c.kept) {
      EXPECT_GE(OpenFds() - base, kBurst * perConnection);
    } else {
      EXPECT_LE(OpenFds() - base, perConnection);
    }
  }
}

TEST_F(HttpClientTest, CloseDropsIdleConnections) {
  std::string jwt = Jwt();
  ASSERT_TRUE(client_.Do(base::Context::Background(), DataPost(jwt)).ok());
  ASSERT_TRUE(client_.Do(base::Context::Background(), DataPost(jwt)).ok());
  int before = sim_.Control("GET", "/sim/stats")->at("connections").get<int>();
  client_.Close();
  auto r = client_.Do(base::Context::Background(), DataPost(jwt));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(sim_.Control("GET", "/sim/stats")->at("connections").get<int>(),
            before + 2);  // +1 control, +1 fresh
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironmentAndLoopbackBypassesIt) {
  BackendSimProcess proxy;  // answers 404 to anything it is asked to forward
  ASSERT_TRUE(proxy.Start().ok());
  setenv("HTTP_PROXY", proxy.BaseUrl().c_str(), 1);
  CloudHttpClient viaProxy;
  ASSERT_TRUE(viaProxy.Init("tcp").ok());
  unsetenv("HTTP_PROXY");

  HttpRequest remote = DataPost("x");
  remote.url = "http://backend.invalid:8778/data/x";
  auto r = viaProxy.Do(base::Context::Background(), remote);
  ASSERT_TRUE(r.ok()) << r.error().message();  // the proxy answered for a name that does not resolve
  EXPECT_EQ(r->status, 404);
  auto direct = viaProxy.Do(base::Context::Background(), DataPost(Jwt()));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->status, 200);
}

}  // namespace
}  // namespace inventory_agent::common
