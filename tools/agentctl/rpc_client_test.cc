// RpcClient against servers that answer in place of an agent: the agent's own
// answer shapes, the token hand-shake, and hostile answers (endless, huge,
// silent, not JSON), each of which must end the call with a clear error.
#include "tools/agentctl/rpc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

namespace agentctl {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// An HTTP server on a free loopback port whose "/rpc" and "/ping" answers the
// test chooses; stopped and joined by the destructor.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(const httplib::Request&, httplib::Response&)> rpc) {
    server_.Post("/rpc", std::move(rpc));
    server_.Post("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"timestamp":"t","pong":1,"ticks":4200})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers like the agent: api_sync_v2 hands out "tok"; other methods echo the
// request's params when they carry that token, and refuse them otherwise.
void agentLike(const httplib::Request& req, httplib::Response& res) {
  Json r = Json::parse(req.body);
  Json answer = {{"jsonrpc", "2.0"}, {"id", r["id"]}};
  if (r["method"] == "api_sync_v2") {
    answer["result"] = {{"api_h", "tok"}};
  } else if (r.contains("params") && r["params"].value("api_h", "") == "tok") {
    answer["result"] = r["params"];
  } else {
    answer["error"] = {{"code", -32600}, {"message", "Method with not a valid API"}};
  }
  res.set_content(answer.dump(), "application/json");
}

TEST(RpcClient, TokenIsFetchedOnceAndSentWhereNeeded) {
  std::atomic<int> syncs{0};
  FakeServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("api_sync_v2") != std::string::npos) ++syncs;
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    agentLike(req, res);
  });
  RpcClient rpc({.port = server.port()});
  base::Result<Json> plain = rpc.Call("get_version");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "get_version: the agent answered error -32600: Method with not a valid API");
  for (int i = 0; i < 2; ++i) {
    base::Result<Json> r = rpc.Call("logger_set_level", {{"service", "tasks"}}, kNeedsToken);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["service"], "tasks");
  }
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(*rpc.Ticks(), 4200u);
}

TEST(RpcClient, HostileAnswersEndTheCallWithAnError) {
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&)> rpc;
    std::string error;
  };
  // The silent server holds its answer until the client has given up.
  std::promise<void> gaveUp;
  std::shared_future<void> released = gaveUp.get_future().share();
  const std::vector<Case> cases = {
      {"not JSON", [](auto&, auto& res) { res.set_content("Hello World!", "text/plain"); }, "not JSON"},
      {"empty body", [](auto&, auto& res) { res.set_content("", "application/json"); }, "not JSON"},
      {"status 500",
       [](auto&, auto& res) {
         res.status = 500;
         res.set_content("oops\x1b[2J", "text/plain");
       },
       "the agent answered HTTP status 500: oops?[2J"},
      {"wrong id", [](auto&, auto& res) { res.set_content(R"({"jsonrpc":"2.0","id":99,"result":1})", "x"); },
       "not for request 1"},
      {"too large",
       [](auto&, auto& res) { res.set_content(std::string(kMaxAnswerBytes + 1, ' '), "application/json"); },
       "larger than"},
      {"endless",
       [](auto&, auto& res) {
         res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
           std::string block(64 << 10, '[');
           return sink.write(block.data(), block.size());
         });
       },
       "larger than"},
      {"silent",
       [released](auto&, auto& res) {
         released.wait();
         res.set_content("{}", "application/json");
       },
       "did not answer within 200 ms"},
  };
  for (const Case& c : cases) {
    FakeServer server(c.rpc);
    // Only the silent server meets the time-out; the others must fail on their own.
    auto timeout = std::chrono::milliseconds(c.name == "silent" ? 200 : 60000);
    RpcClient rpc({.port = server.port(), .timeout = timeout});
    base::Result<Json> r = rpc.Call("get_counters");
    if (c.name == "silent") gaveUp.set_value();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace agentctl
