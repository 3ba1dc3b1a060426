// The core's built-in methods, served by the thread context's own method
// repository on the test thread (the loop thread until a main loop runs).
#include "core/rpc_base_cmds.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pprof.h"
#include "core/thread_ctx.h"

namespace core {
namespace {

using jsonrpc::Json;
namespace fs = std::filesystem;

// The fixture is also the timer callback of its tests: GetTw names the wheel of the current
// context and OnEvent records the tick at which a timer fired. No main loop is started here, so
// time moves only when a test calls tick().
class BaseCmds : public ::testing::Test, public CHTimerOnEventAndTw {
 protected:
  void SetUp() override {
    // SetUp runs for each test, but the registration takes no context and holds for the whole
    // process, so the flag lets it happen once.
    static std::once_flag once;
    std::call_once(once, [] { RegisterBaseCmds(BuildInfo{}); });
    tctx = NewThreadCtx(0, SideJobMgrConf{.NumWorkers = 0});
    tctx->WithDummyVeth();
  }
  void TearDown() override { tctx->Delete(); }

  // The whole answer object, keys in the order they were written. Without the
  // token check (no api_sync_v2 has run), params may be anything.
  Json call(const std::string& method, const std::optional<std::string>& params = std::nullopt) {
    // The request is put together as text, so params can have a shape the method must refuse. With
    // params [1] the body reads {"jsonrpc":"2.0","method":"ctx_cnt","params":[1],"id":1}.
    std::string body = R"({"jsonrpc":"2.0","method":")" + method + "\"";
    if (params) body += ",\"params\":" + *params;
    jsonrpc::RpcReq req;
    req.flags = jsonrpc::kReqCheckVersion;
    req.reqData = body + ",\"id\":1}";
    return Json::parse(tctx->GetRpc().Mr().ServeBytes(std::move(req)).RespData);
  }

  void tick(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) tctx->GetTimerCtx().HandleTicksMainLoop(0);
  }
  TimerCtx& GetTw() override { return tctx->GetTimerCtx(); }
  void OnEvent(void*) override { firedAt.push_back(tctx->GetTickSim()); }

  std::unique_ptr<CThreadCtx> tctx;
  std::vector<uint64_t> firedAt;
};

// Returns a vector in iteration order, so comparing the result with a list checks the order of the
// keys as well as their names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST_F(BaseCmds, CounterMetaKeepsTheKeyOrderOfTheDatabases) {
  Json meta = call("ctx_cnt", R"({"meta":true})")["result"];
  ASSERT_TRUE(meta.contains("timerw")) << meta.dump();
  EXPECT_EQ(keys(meta["timerw"]), (std::vector<std::string>{"name", "meta", "BaseName", "Labels"}));
  EXPECT_EQ(keys(meta["timerw"]["meta"][0]),
            (std::vector<std::string>{"name", "help", "unit", "no_clear", "zero", "info", "skip_obs"}));
  EXPECT_EQ(meta["timerw"]["meta"][0]["name"], "activeTimer");
}

TEST_F(BaseCmds, CounterParams) {
  struct Case {
    const char* name;
    std::optional<std::string> params;
    int code;  // 0: answered with a result
  } cases[] = {
      {"absent params mean all false", std::nullopt, 0},
      {"null params", "null", 0},
      {"null members mean false", R"({"meta":null,"zero":null,"mask":null,"clear":null})", 0},
      {"a mask", R"({"mask":["timerw"],"zero":true})", 0},
      {"a member of the wrong type", R"({"meta":"yes"})", -32600},
      {"a mask that is not a list", R"({"mask":"timerw"})", -32600},
      {"params that are not an object", "[1]", -32600},
  };
  for (const Case& c : cases) {
    Json r = call("ctx_cnt", c.params);
    if (c.code == 0) {
      EXPECT_TRUE(r["result"].is_object()) << c.name << ": " << r.dump();
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << c.name << ": " << r.dump();
      EXPECT_FALSE(r["error"]["message"].get<std::string>().empty()) << c.name;
    }
  }
  // The mask selects whole databases by name: of all those in the context, just the named one
  // comes back.
  Json masked = call("ctx_cnt", R"({"mask":["timerw"],"zero":true})")["result"];
  EXPECT_EQ(keys(masked), (std::vector<std::string>{"timerw"}));
}

TEST_F(BaseCmds, ClearingTheCountersLeavesTheTimerWheelAlone) {
  CHTimerAcc chained;
  chained.SetCB(this, nullptr);
  const uint64_t start = tctx->GetTickSim();
  // Due at start + 2000. The clear below comes after 1000 ticks, while the timer is halfway and
  // still linked in the wheel.
  chained.StartTicks(2000);
  tick(1000);
  ASSERT_EQ(tctx->GetTimerCtx().ActiveTimers(), 1u);
  EXPECT_EQ(call("ctx_cnt", R"({"clear":true})")["result"], true);
  EXPECT_EQ(tctx->GetTickSim(), start + 1000);
  EXPECT_EQ(tctx->GetTimerCtx().ActiveTimers(), 1u);
  // Runs on to start + 2500, which is 500 ticks past the due time. The single entry in firedAt
  // shows that the clear did not drop the timer, shift it or make it fire twice.
  tick(1500);
  EXPECT_EQ(firedAt, (std::vector<uint64_t>{start + 2000}));
  EXPECT_EQ(tctx->GetTimerCtx().ActiveTimers(), 0u);
  // Counts that are not live state are cleared.
  Json values = call("ctx_cnt", R"({"zero":true,"mask":["timerw"]})")["result"]["timerw"];
  // The tick count runs on across the clear: 1000 ticks before it and 1500 after it give start +
  // 2500. Had the clear reset it, 1500 would be left.
  EXPECT_EQ(values["ticks"], start + 2500);
  EXPECT_EQ(values["activeTimer"], 0);
}

TEST_F(BaseCmds, CounterMethodsAndTheMethodTableRefuseOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fixture has threads running
  // Runs fn on a fresh thread and waits for it, so the thread check has to end the process before
  // the join can return.
  auto offLoop = [&](std::function<void()> fn) { std::thread(std::move(fn)).join(); };
  EXPECT_DEATH(offLoop([&] { (void)GeneralCounters(*tctx, *tctx->GetCounterDbVec(), std::nullopt); }),
               "outside the main loop thread");
  EXPECT_DEATH(offLoop([&] { call("ping"); }), "outside the main loop thread");
}

// Runs in a private working directory, since the profile methods write there.
class ProfileFiles : public BaseCmds {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Tests within one process can share the name because TearDown removes the directory.
    dir = fs::temp_directory_path() / ("rpc-base-cmds-" + std::to_string(getpid()));
    fs::create_directories(dir);
    old = fs::current_path();
    fs::current_path(dir);
    BaseCmds::SetUp();
  }
  void TearDown() override {
    // The context goes first, while its working directory still exists. The process then steps
    // back to the old directory before this one is deleted.
    BaseCmds::TearDown();
    fs::current_path(old);
    fs::remove_all(dir);
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir, old;
};

TEST_F(ProfileFiles, AnExistingNameIsNeverOverwritten) {
  const std::string before = "sixteen bytes!!\n";
  std::ofstream("taken.prof") << before;
  // A link whose target is missing. A plain existence check follows the link and reports nothing
  // there, so this case needs a create that refuses the link itself, with "File exists" as the
  // error.
  fs::create_symlink("/nonexistent/target.prof", "dangling.prof");
  for (const char* method : {"debug_heap_profile", "debug_cpu_profile_start"}) {
    for (const char* name : {"taken.prof", "dangling.prof"}) {
      Json r = call(method, std::string(R"({"filename":")") + name + "\"}");
      EXPECT_EQ(r["error"]["code"], -32603) << method << " " << name << ": " << r.dump();
      EXPECT_EQ(r["error"]["message"],
                std::string("could not create file '") + name + "', err: open " + name + ": File exists")
          << method;
    }
  }
  std::stringstream after;
  after << std::ifstream("taken.prof").rdbuf();
  EXPECT_EQ(after.str(), before);
  EXPECT_FALSE(fs::exists("/nonexistent/target.prof"));
  // The two names prepared above are all that is left: a refused call leaves no partial or
  // temporary file behind.
  EXPECT_EQ(files(), (std::set<std::string>{"taken.prof", "dangling.prof"}));
}

// In the program linked with tcmalloc, started with heap sampling on.
TEST_F(ProfileFiles, EachHeapProfileIsOneFileOfTheLiveHeap) {
  // Looks up a tcmalloc symbol at run time. Null means the allocator is not in this program; the
  // method must then answer with an error, and the rest of the test is skipped.
  if (dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv") == nullptr) {
    Json r = call("debug_heap_profile", R"({"filename":"heap.prof"})");
    EXPECT_EQ(r["error"]["message"],
              "could not write memory profile: heap profiling needs the program linked with tcmalloc");
    GTEST_SKIP() << "test program is not linked with tcmalloc";
  }
  ASSERT_NE(std::getenv(kHeapSampleEnv), nullptr) << "the test runs with heap sampling on";
  // 64 MiB allocated before the first profile is asked for, and still live.
  std::vector<char> live(size_t{64} << 20, 'x');
  for (const char* name : {"heap1.prof", "heap2.prof"}) {
    ASSERT_EQ(call("debug_heap_profile", std::string(R"({"filename":")") + name + "\"}")["result"], true)
        << name;
    std::ifstream in(name);
    std::string header;
    std::getline(in, header);
    // "heap profile: <objects>: <bytes> [...]": the live bytes include the block.
    unsigned long long objects = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(header.c_str(), "heap profile: %llu: %llu", &objects, &bytes), 2) << header;
    // Sampling only estimates the live bytes, so the bound is half the block: 33554432 of its
    // 67108864 bytes.
    EXPECT_GE(bytes, live.size() / 2) << header;
  }
  // Nothing keeps profiling: more allocation writes no more files.
  auto running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running(), 0);
  // Allocates 32 blocks of 64 MiB, 2 GiB in all. Each swap hands the previous block to the
  // temporary, which frees it, so at most two blocks are live at once.
  for (int i = 0; i < 32; i++) std::vector<char>(size_t{64} << 20, 'y').swap(live);
  EXPECT_EQ(files(), (std::set<std::string>{"heap1.prof", "heap2.prof"}));
}

}  // namespace
}  // namespace core
