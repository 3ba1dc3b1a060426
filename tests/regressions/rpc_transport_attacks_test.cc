// Attacks on the loopback control interface that once succeeded: a browser
// page driving /rpc, bodies that grew without bound when chunked or
// compressed, refusals without a body, and idle connections that kept a fresh
// client waiting. Each test speaks raw HTTP over a socket, so that the bytes
// on the wire are exactly the attack's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "compress/gzip.h"
#include "core/http_cmds.h"
#include "core/rpc_base_cmds.h"
#include "core/thread_ctx.h"
#include "tests/support/loopback_tcp.h"

namespace core {
namespace {

using jsonrpc::Json;

constexpr size_t kBodyLimit = size_t{64} << 20;

// Reads give up after 10 s so that a server that never answers fails the test
// instead of hanging it.
struct Conn : test::LoopbackConn {
  explicit Conn(uint16_t port) : test::LoopbackConn(port, 10) {}
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string head;
};

Answer parse(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

std::string request(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body,
                    bool withLength = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class RpcAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      RegisterBaseCmds(BuildInfo{});
      RegisterHttpCmds();
    });
    tctx_ = NewThreadCtx(0, SideJobMgrConf{2, 100});
    tctx_->WithDummyVeth();
    port_ = tctx_->GetRpcPort();
    host_ = "Host: 127.0.0.1:" + std::to_string(port_);
    tctx_->StartRpcThread();
    loop_ = std::thread([this] { tctx_->MainLoop(); });
  }
  void TearDown() override {
    // No token was ever fixed, so shutdown passes without one.
    Answer a = exchange(request("POST", "/rpc", {host_, "Content-Type: application/json"},
                                R"({"jsonrpc":"2.0","method":"shutdown","params":{"time":0},"id":1})"));
    EXPECT_EQ(a.status, 200) << a.body;
    loop_.join();
    tctx_->Delete();
  }

  Answer exchange(const std::string& bytes) {
    Conn c(port_);
    c.send(bytes);
    return parse(c.readAll());
  }
  Answer rpc(const std::vector<std::string>& headers, const std::string& method = "ping") {
    return exchange(request("POST", "/rpc", headers,
                            R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{},"id":7})"));
  }

  std::unique_ptr<CThreadCtx> tctx_;
  uint16_t port_ = 0;
  std::string host_;
  std::thread loop_;
};

// A page in a browser on this host sends an Origin header, or (DNS rebinding)
// a Host header naming the attacker's domain; a form or text/plain body needs
// no preflight. None of these may reach a method. Clients that are not
// browsers send none of them and keep working.
TEST_F(RpcAttacks, BrowserPagesCannotDriveTheRpc) {
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    const char* bodyHas;  // in the refusal's text
  } cases[] = {
      {"foreign origin, text/plain",
       {host_, "Origin: http://evil.example", "Content-Type: text/plain"},
       403,
       "Origin"},
      {"foreign origin, json", {host_, "Origin: http://evil.example", json}, 403, "Origin"},
      {"null origin", {host_, "Origin: null", json}, 403, "Origin"},
      {"loopback origin", {host_, "Origin: http://127.0.0.1:" + std::to_string(port_), json}, 403, "Origin"},
      {"rebound host name", {"Host: evil.example:" + std::to_string(port_), json}, 403, "Host"},
      {"host name ending in localhost", {"Host: localhost.evil.example", json}, 403, "Host"},
      {"host address outside loopback", {"Host: 10.0.0.1", json}, 403, "Host"},
      {"text/plain", {host_, "Content-Type: text/plain"}, 415, "application/json"},
      {"form", {host_, "Content-Type: application/x-www-form-urlencoded"}, 415, "application/json"},
      {"multipart", {host_, "Content-Type: multipart/form-data; boundary=x"}, 415, "application/json"},
      {"json look-alike", {host_, "Content-Type: application/jsonp"}, 415, "application/json"},
      // What curl, the project's tools and tests send.
      {"json", {host_, json}, 200, ""},
      {"json with charset", {host_, "Content-Type: application/json; charset=utf-8"}, 200, ""},
      {"json in capitals", {host_, "Content-Type: Application/JSON"}, 200, ""},
      {"no content type", {host_}, 200, ""},
      {"localhost", {"Host: localhost:" + std::to_string(port_), json}, 200, ""},
      {"LOCALHOST without port", {"Host: LOCALHOST", json}, 200, ""},
      {"other loopback address", {"Host: 127.9.8.7:1", json}, 200, ""},
      {"IPv6 loopback", {"Host: [::1]:" + std::to_string(port_), json}, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = rpc(c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.head;
    if (c.status == 200) {
      EXPECT_TRUE(Json::parse(a.body)["result"].contains("ts")) << c.name << ": " << a.body;
    } else {
      EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << c.name << ": " << a.body;
    }
  }
  // The plain paths are closed to pages as well; the shutdown that one page
  // load once ran is refused, and the loop still runs (TearDown stops it).
  EXPECT_EQ(exchange(request("GET", "/helloworld", {host_, "Origin: http://evil.example"}, "")).status, 403);
  EXPECT_EQ(rpc({host_, "Origin: http://evil.example", "Content-Type: text/plain"}, "shutdown").status, 403);
  EXPECT_FALSE(tctx_->MarkedForShutdown());
}

// One limit for every body, as received and as decoded; a refusal says so.
TEST_F(RpcAttacks, OneBodyLimitHoweverTheBodyIsFramedOrEncoded) {
  // Declared too large: refused before the body is read.
  {
    Conn c(port_);
    c.send("POST /rpc HTTP/1.1\r\n" + host_ +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n");
    Answer a = parse(c.readAll());
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_NE(a.body.find("body"), std::string::npos) << a.body;
  }
  // Chunked, past the limit.
  {
    Conn c(port_);
    c.send("POST /rpc HTTP/1.1\r\n" + host_ + "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    for (size_t sent = 0; sent <= kBodyLimit && c.send(chunk); sent += 0x100000) {
    }
    c.send("0\r\n\r\n");
    Answer a = parse(c.readAll());
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_NE(a.body.find("body"), std::string::npos) << a.body;
  }
  // Content-Encoding gzip that inflates past the limit from a small body.
  std::string bomb = compress::GzipCompress(std::string(kBodyLimit + (1 << 20), '['));
  ASSERT_LT(bomb.size(), 1u << 20);
  for (const char* path : {"/rpc", "/ping"}) {
    Answer a = exchange(request("POST", path, {host_, "Content-Encoding: gzip"}, bomb));
    EXPECT_EQ(a.status, 413) << path << ": " << a.head;
    EXPECT_NE(a.body.find("body"), std::string::npos) << a.body;
  }
  // Within the limit a gzip-encoded body is decoded for the method.
  Answer ok = exchange(
      request("POST", "/rpc", {host_, "Content-Encoding: gzip"},
              compress::GzipCompress(R"({"jsonrpc":"2.0","method":"debug_print","params":{},"id":3})")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","result":true,"id":3})");
  // A coding the server cannot decode, or a broken gzip stream.
  Answer br = exchange(request("POST", "/rpc", {host_, "Content-Encoding: br"}, "xx"));
  EXPECT_EQ(br.status, 415);
  EXPECT_NE(br.body.find("Content-Encoding"), std::string::npos) << br.body;
  Answer broken = exchange(request("POST", "/rpc", {host_, "Content-Encoding: gzip"}, bomb.substr(0, 1000)));
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("gzip"), std::string::npos) << broken.body;
}

// Refusals that came from the HTTP library's own rules rather than the
// transport's: a separate form limit with an empty body, a POST without
// Content-Length, methods outside the common few.
TEST_F(RpcAttacks, EveryMethodAndEveryFramingReachesTheRepository) {
  const std::string call = R"({"jsonrpc":"2.0","method":"debug_print","params":{},"id":1})";
  Answer form = exchange(request("POST", "/rpc", {host_, "Content-Type: application/x-www-form-urlencoded"},
                                 std::string(9000, 'a')));
  EXPECT_EQ(form.status, 415);
  EXPECT_FALSE(form.body.empty());

  Answer noLength = exchange(request("POST", "/rpc", {host_}, "", false));
  EXPECT_EQ(noLength.status, 200) << noLength.head;
  EXPECT_EQ(noLength.body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");

  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "PROPFIND", "BREW", "M-SEARCH"}) {
    Answer a = exchange(request(method, "/rpc", {host_, "Content-Type: application/json"}, call));
    EXPECT_EQ(a.status, 200) << method << ": " << a.head;
    EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","result":true,"id":1})") << method;
  }
  Answer unknown = exchange(request("BREW", "/nope", {host_}, ""));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found");
}

// The server once had 30 threads, each held by a connection until it sent a
// request or timed out: a thousand idle connections kept a fresh client
// waiting for half a minute, and stalled requests kept it waiting for ever.
TEST_F(RpcAttacks, IdleAndStalledConnectionsDoNotKeepAFreshClientWaiting) {
  constexpr int kIdle = 1000, kStalled = 100;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * (kIdle + kStalled) && lim.rlim_max >= 2 * (kIdle + kStalled)) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2 * (kIdle + kStalled))
    GTEST_SKIP() << "needs " << 2 * (kIdle + kStalled) << " descriptors";

  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kIdle + kStalled; i++) {
    held.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(held.back()->connected()) << i;
    // Stalled: a request cut off in its headers, or in its body.
    if (i >= kIdle)
      held.back()->send(i % 2 ? "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"
                              : "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{");
  }
  for (int i = 0; i < 3; i++) {
    Answer a = rpc({host_, "Content-Type: application/json"});
    ASSERT_EQ(a.status, 200) << "fresh client " << i << " was not answered";
    EXPECT_TRUE(Json::parse(a.body)["result"].contains("ts")) << a.body;
    Answer ping = exchange(request("POST", "/ping", {host_}, R"({"ping":5})"));
    ASSERT_EQ(ping.status, 200);
    EXPECT_EQ(Json::parse(ping.body)["pong"], 5);
  }
}

}  // namespace
}  // namespace core
