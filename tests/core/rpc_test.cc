/*
 * Tests the JSON-RPC server over loopback HTTP: a client's request arrives on the server thread,
 * is handed to the main loop thread to run, and the answer travels back. The RpcServer fixture
 * runs both threads for a full thread context, while the RpcTransport tests drive CHttpJsonRPC2
 * without one. After api_sync_v2 has run, checked methods demand its token, so tests call sync()
 * first and wrap their params in withToken(). TearDown uses the same token to end the loop.
 */
#include "core/rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compress/gzip.h"
#include "core/http_cmds.h"
#include "core/logger.h"
#include "core/rpc_base_cmds.h"
#include "core/thread_ctx.h"

namespace core {
namespace {

using jsonrpc::Json;

// The method and path tables belong to the process, and registering a path such as /ping twice is
// fatal, so every test goes through this one call. The build values given here come back word for
// word in the get_version answer checked in ApiTokenFlow.
void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBaseCmds(BuildInfo{.version = "1.2.3",
                               .commit = "abc123",
                               .date = "2024-01-02",
                               .time = "03:04:05",
                               .user = "builder",
                               .toolchain = "gcc"});
    RegisterHttpCmds();
  });
}

// A thread context with its RPC server and main loop running.
class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    registerOnce();
    tctx = NewThreadCtx(0, SideJobMgrConf{2, 100});
    tctx->WithDummyVeth();
    port = tctx->GetRpcPort();
    tctx->StartRpcThread();
    // MainLoop returns only after a shutdown, so it gets a thread of its own.
    loop = std::thread([this] { tctx->MainLoop(); });
  }
  void TearDown() override {
    // Not joinable means the test has already ended the loop itself, and nobody would be left to
    // answer a shutdown call.
    if (loop.joinable()) {
      // The loop thread owns the token now; ask it for an orderly end.
      Json r = call("shutdown", Json{{"api_h", token}, {"time", 0}});
      EXPECT_EQ(r["result"], true) << r.dump();
      loop.join();
    }
    // Must follow the join: the loop thread uses the context until MainLoop returns.
    tctx->Delete();
  }

  httplib::Result post(const std::string& body, const std::string& path = "/rpc") {
    httplib::Client c("127.0.0.1", port);
    return c.Post(path.c_str(), body, "application/json");
  }
  // Without params the member is left out altogether, which the token check treats differently
  // from an empty object. A transport failure comes back as {"http":-1} and a status other than
  // 200 as, say, {"http":404}, so the caller's comparison fails with a visible reason instead of a
  // parse exception.
  Json call(const std::string& method, const std::optional<Json>& params = std::nullopt, int id = 1) {
    Json req{{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
    if (params) req["params"] = *params;
    auto res = post(req.dump());
    if (!res || res->status != 200) return Json{{"http", res ? res->status : -1}};
    return Json::parse(res->body);
  }
  // api_sync_v2 with the client API of this program; remembers the token.
  void sync() {
    // The version has to equal the server's own 1:1; ApiTokenFlow shows 1:2 being refused.
    Json r = call("api_sync_v2", Json{{"name", "Pelmar"}, {"major", 1}, {"minor", 1}});
    token = r["result"]["api_h"];
  }
  Json withToken(Json params = Json::object()) {
    params["api_h"] = token;
    return params;
  }

  std::unique_ptr<CThreadCtx> tctx;
  uint16_t port = 0;
  std::thread loop;
  std::string token;
};

TEST_F(RpcServer, AnswersProtocolCasesOverHttp) {
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"empty body", "", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"empty batch", "[]", "[]"},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"get_version","id":1})",
       R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":1})"},
      {"batch with an unknown method",
       R"([{"jsonrpc":"2.0","method":"debug_print","params":{},"id":1},{"jsonrpc":"2.0","method":"nope","id":2}])",
       R"([{"jsonrpc":"2.0","result":true,"id":1},{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2}])"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    // Compared as text, not as parsed JSON, so the order of the members and the absence of an id
    // in the first answer are checked too.
    EXPECT_EQ(res->body, c.answer) << c.name;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << c.name;
  }
}

TEST_F(RpcServer, PlainPathsAndUnknownPaths) {
  httplib::Client c("127.0.0.1", port);
  // Paths match in full and by case: a trailing slash, capitals or an extra segment each lead to
  // the 404 page.
  for (const char* path : {"/nope", "/rpc/", "/RPC", "/helloworld/x"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found") << path;
  }
  // DELETE is an unusual choice on purpose of coverage: the path answers whatever the HTTP method,
  // not just GET.
  auto hello = c.Delete("/helloworld");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "Hello World!");

  auto ping = post(R"({"ping": 7})", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
  ASSERT_EQ(ping->body.back(), '\n');
  Json j = Json::parse(ping->body);
  EXPECT_EQ(j["pong"], 7);
  EXPECT_TRUE(j["ticks"].is_number_unsigned());
  EXPECT_NE(j["timestamp"].get<std::string>().find(" m=+"), std::string::npos) << j;

  for (const char* bad : {"", "{", R"({"ping":"x"})"}) {
    auto res = post(bad, "/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->body.back(), '\n');
  }
}

TEST_F(RpcServer, ApiTokenFlow) {
  const Json refused = {{"code", -32602}, {"message", "Method with not a valid API"}};
  // No token yet: params without api_h pass, absent params do not.
  EXPECT_EQ(call("ping", Json::object())["result"]["ts"].is_number(), true);
  EXPECT_EQ(call("ping")["error"], refused);

  // This call fails on the version, yet it counts as the first sync: from here on a token exists
  // and the check is active.
  Json mismatch = call("api_sync_v2", Json{{"name", "Pelmar"}, {"major", 1}, {"minor", 2}});
  EXPECT_EQ(mismatch["error"]["code"], -32600);
  EXPECT_EQ(mismatch["error"]["message"],
            "Server API Pelmar:(1:1) does not match the client API Pelmar:(1:2)");

  sync();
  ASSERT_EQ(token.size(), 10u);
  for (char ch : token) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << token;
  std::string first = token;
  sync();
  EXPECT_EQ(token, first);  // fixed by the first call, even a failing one

  // The same request that passed at the top of the test is now refused, because its params carry
  // no token.
  EXPECT_EQ(call("ping", Json::object())["error"], refused);
  EXPECT_EQ(call("ping", Json{{"api_h", "wrongtoken"}})["error"], refused);
  EXPECT_TRUE(call("ping", withToken())["result"]["ts"].is_number());
  // The methods exempt from the check.
  Json version = call("get_version");
  EXPECT_EQ(
      version["result"].dump(),
      R"({"built_by":"builder","build_date":"2024-01-02","build_time":"03:04:05","build_commit":"abc123","build_version":"1.2.3","toolchain_version":"gcc"})");
}

TEST_F(RpcServer, GzipBodyGetsGzipAnswer) {
  sync();
  Json req{{"jsonrpc", "2.0"}, {"method", "debug_print"}, {"params", withToken()}, {"id", 5}};
  // The post sends no Content-Encoding header, so the server can recognise the compression only
  // from the bytes of the body, and it answers in kind.
  auto res = post(compress::GzipCompress(req.dump()));
  ASSERT_TRUE(res);
  ASSERT_TRUE(compress::GzipIsCompressed(res->body));
  EXPECT_EQ(*compress::GzipUncompress(res->body), R"({"jsonrpc":"2.0","result":true,"id":5})");

  // The length is given because the literal contains NUL bytes and would otherwise end after the
  // third byte. A gzip header takes ten bytes, so nine cannot be a gzip stream and the answer is a
  // parse error.
  auto nine = post(std::string("\x1f\x8b\x08\0\0\0\0\0\0", 9));
  ASSERT_TRUE(nine);
  EXPECT_EQ(Json::parse(nine->body)["error"]["code"], -32700);
}

TEST_F(RpcServer, ConcurrentClientsGetTheirOwnAnswers) {
  sync();
  constexpr int kClients = 8, kCalls = 40;
  // Atomic because all client threads add to them; they are compared only after every thread has
  // been joined.
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      httplib::Client cl("127.0.0.1", port);
      // Clients with an even number keep one connection for all their calls and the others
      // reconnect, so both kinds compete for the loop at once.
      cl.set_keep_alive(c % 2 == 0);
      for (int i = 0; i < kCalls; i++) {
        // Unique over all 320 calls, since i stays below 1000: call 7 of client 3 has id 3007. An
        // answer delivered to the wrong client therefore shows up as a mismatch.
        int id = c * 1000 + i;
        Json req{{"jsonrpc", "2.0"}, {"method", "ping"}, {"params", withToken()}, {"id", id}};
        auto res = cl.Post("/rpc", req.dump(), "application/json");
        if (!res || res->status != 200) {
          failures++;
          continue;
        }
        if (Json::parse(res->body)["id"] != id) mismatches++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(RpcServer, ShutdownZeroEndsTheLoopAfterAnswering) {
  sync();
  Json r = call("shutdown", withToken(Json{{"time", 0}}));
  EXPECT_EQ(r["result"], true) << r;
  // Joining here also settles TearDown, which finds the thread no longer joinable and sends no
  // second shutdown.
  loop.join();  // returns: the loop ended after handing the answer back
  EXPECT_TRUE(tctx->MarkedForShutdown());

  // Bad params are refused with the decoder's text.
  // (Checked on a fresh server: this one no longer serves.)
}

TEST_F(RpcServer, ShutdownRefusesBadParams) {
  sync();
  for (const Json& params : {withToken(Json{{"time", -1}}), withToken(Json{{"time", "soon"}})}) {
    Json r = call("shutdown", params);
    EXPECT_EQ(r["error"]["code"], -32600) << r;
  }
  // Neither refused call may have started a shutdown; TearDown still needs a running loop to
  // answer its own request.
  EXPECT_FALSE(tctx->MarkedForShutdown());
}

TEST_F(RpcServer, LoggerLevels) {
  sync();
  // The logger has to exist before the cases run, since setting a level does not create one:
  // no-such-svc is answered with an error.
  GetOrCreateLogger("rpc-test-svc", Level::kInfo);
  struct Case {
    Json params;
    Json expect;  // result or error
  } cases[] = {
      {withToken(Json{{"service", "rpc-test-svc"}, {"level", "WARN"}}), true},
      {withToken(Json{{"service", "rpc-test-svc"}, {"level", "verbose"}}),
       Json{{"code", -32602}, {"message", "unrecognized level: \"verbose\""}}},
      {withToken(Json{{"service", "no-such-svc"}, {"level", "debug"}}),
       Json{{"code", -32600}, {"message", "can't find logger for service no-such-svc"}}},
      {withToken(Json{{"service", 5}}),
       Json{{"code", -32600}, {"message", "jsonrpc: code: -32602, message: Invalid params, data: <nil>"}}},
  };
  for (const auto& c : cases) {
    Json r = call("logger_set_level", c.params);
    EXPECT_EQ(r.contains("result") ? r["result"] : r["error"], c.expect) << c.params;
  }
  // The cases ran in order on one logger. The first set it to warn, and the refused ones after it
  // must have left that level alone.
  EXPECT_EQ(GetLogger("rpc-test-svc")->GetLevel(), Level::kWarn);
  Json info = call("logger_get_info", withToken())["result"];
  EXPECT_NE(info.dump().find(R"({"service":"rpc-test-svc","level":"warn"})"), std::string::npos) << info;
  // An empty level means info.
  call("logger_set_level", withToken(Json{{"service", "rpc-test-svc"}, {"level", ""}}));
  EXPECT_EQ(GetLogger("rpc-test-svc")->GetLevel(), Level::kInfo);
}

// Runs in a private working directory, since the profile methods write there.
class RpcProfiles : public RpcServer {
 protected:
  // The directory is entered before the server starts, so a bare file name in a request resolves
  // inside it.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("rpc-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    RpcServer::SetUp();
    // The CPU profiler's SIGPROF would interrupt this thread's HTTP reads.
    sigset_t set;
    // Blocked only after RpcServer::SetUp has started its threads. A new thread inherits the mask
    // of its creator, so blocking earlier would keep SIGPROF from the server and loop threads as
    // well.
    sigemptyset(&set);
    sigaddset(&set, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &set, &oldMask);
    sync();
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    // The server is stopped before the directory is left and deleted, so no method can still be
    // writing a file there.
    RpcServer::TearDown();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir, old;
  sigset_t oldMask;
};

TEST_F(RpcProfiles, FileNamesMustBeBare) {
  const Json notBare = {{"code", -32600}, {"message", "filename param must be only filename, without path"}};
  for (const char* method : {"debug_heap_profile", "debug_cpu_profile_start"}) {
    // The names "." and ".." contain no slash but still denote directories, so looking for a
    // separator alone would let them through.
    for (const char* name : {"dir/heap.prof", "/tmp/heap.prof", "../heap.prof", ".", "..", ""}) {
      EXPECT_EQ(call(method, withToken(Json{{"filename", name}}))["error"], notBare) << method << " " << name;
    }
    EXPECT_EQ(call(method, withToken(Json{{"filename", 3}}))["error"]["code"], -32602) << method;
  }
  // A symbolic link in the directory is not followed.
  std::filesystem::create_symlink("/tmp/elsewhere.prof", "link.prof");
  Json r = call("debug_heap_profile", withToken(Json{{"filename", "link.prof"}}));
  EXPECT_EQ(r["error"]["code"], -32603) << r;
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // system's error text after it open.
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("could not create file 'link.prof', err: ", 0), 0u)
      << r;
}

TEST_F(RpcProfiles, HeapProfileIntoTheWorkingDirectory) {
  Json r = call("debug_heap_profile", withToken(Json{{"filename", "heap.prof"}}));
  // Checked before looking at the answer: the file is created first and the profiler asked
  // afterwards, so it exists even when the call reports an error.
  ASSERT_TRUE(std::filesystem::exists(dir / "heap.prof"));
  if (r.contains("error")) {
    // Without tcmalloc in the program there is no heap profiler to ask.
    EXPECT_EQ(r["error"]["message"],
              "could not write memory profile: heap profiling needs the program linked with tcmalloc");
    GTEST_SKIP() << "test program is not linked with tcmalloc";
  }
  EXPECT_EQ(r["result"], true);
  EXPECT_GT(std::filesystem::file_size(dir / "heap.prof"), 0u);
}

TEST_F(RpcProfiles, CpuProfileStartStop) {
  // Stopping with no profile running is answered as a success, so a client may send stop without
  // knowing the state.
  EXPECT_EQ(call("debug_cpu_profile_stop", withToken())["result"], true);  // none running
  EXPECT_EQ(call("debug_cpu_profile_start", withToken(Json{{"filename", "cpu.prof"}}))["result"], true);
  Json second = call("debug_cpu_profile_start", withToken(Json{{"filename", "cpu2.prof"}}));
  EXPECT_EQ(
      second["error"],
      (Json{{"code", -32603}, {"message", "could not start CPU profile: cpu profiling already in use"}}));
  // The refused start must leave no empty file behind for the name it was given.
  EXPECT_FALSE(std::filesystem::exists(dir / "cpu2.prof"));
  // The profiling timer advances with CPU time, so the test spins for 300 ms; sleeping would give
  // it next to nothing to sample.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  EXPECT_EQ(call("debug_cpu_profile_stop", withToken())["result"], true);
  EXPECT_GT(std::filesystem::file_size(dir / "cpu.prof"), 0u);
}

TEST_F(RpcServer, DebugMethods) {
  sync();
  std::string stacks = call("debug_stack", withToken())["result"];
  // The stack text is capped at 64 KiB, 65536 bytes.
  EXPECT_LE(stacks.size(), 65536u);
  EXPECT_NE(stacks.find("[rpc-server]"), std::string::npos) << stacks.substr(0, 2000);
  // Thread names stand in brackets, and at least three threads are alive here: the test's, the
  // server's and the loop's.
  EXPECT_GE(std::count(stacks.begin(), stacks.end(), '['), 3);
  EXPECT_EQ(call("debug_gc", withToken())["result"], true);
  Json meta = call("ctx_cnt", withToken(Json{{"meta", true}}))["result"];
  for (const char* db :
       {"timerw", "timerw time skew", "Async Handler Mgr", "Release Error Tracker", "CThreadCtx"}) {
    EXPECT_TRUE(meta.contains(db)) << db << " in " << meta.dump().substr(0, 500);
  }
  EXPECT_TRUE(call("get_plugin_names", withToken())["result"].is_array());
}

// The transport alone, with a small loop standing in for the main loop.
TEST(RpcTransport, GracefulShutdownAbandonsRequestsNobodyServes) {
  registerOnce();
  CHttpJsonRPC2 rpc;
  rpc.Init(0, nullptr);
  std::thread server([&] { rpc.StartRxThread(); });
  std::atomic<bool> serve{true};
  base::Chan<RpcReq> requests = rpc.GetC();
  std::thread mainLoop([&] {
    while (serve) {
      // Takes a request if one is waiting and never blocks, so the thread notices within about a
      // millisecond that serve has become false.
      if (auto req = requests.TryTake()) rpc.HandleOnMainLoop(std::move(*req));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  httplib::Client c("127.0.0.1", rpc.Port());
  auto ok = c.Post("/rpc", R"({"jsonrpc":"2.0","method":"nope","id":1})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Json::parse(ok->body)["error"]["code"], -32601);

  serve = false;
  mainLoop.join();
  int pendingStatus = 0;
  std::thread client([&] {
    httplib::Client c2("127.0.0.1", rpc.Port());
    auto res = c2.Post("/rpc", "[]", "application/json");
    pendingStatus = res ? res->status : -1;
  });
  // Gives the client time to connect and queue its request; Delete has to find it already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  rpc.Delete();
  auto took = std::chrono::steady_clock::now() - start;
  server.join();
  client.join();
  // The waiting client gets an answer rather than a dropped connection, which would have left -1
  // here.
  EXPECT_EQ(pendingStatus, 503);
  EXPECT_FALSE(requests.TryTake()) << "an abandoned request is left for a main loop to run";
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RpcTransport, SecondListenerOnThePortEndsTheProcess) {
  // In this style the child process runs the test again from its start, so it binds a first
  // listener of its own and the second one collides with that.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  registerOnce();
  CHttpJsonRPC2 first;
  first.Init(0, nullptr);
  uint16_t port = first.Port();
  EXPECT_EXIT(
      {
        CHttpJsonRPC2 second;
        second.Init(port, nullptr);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(RpcTransport, DoublePathRegistrationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Needed even if an earlier test has registered already: the child process starts with an empty
  // path table, and /ping must be in it for the second registration to be refused.
  registerOnce();
  EXPECT_DEATH(RegisterHttpPath("/ping", nullptr), "http path /ping already registered");
}

}  // namespace
}  // namespace core
