#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/pprof.h"

namespace core {
namespace {

// A port nothing listens on right now.
int freePort() {
  httplib::Server probe;
  int port = probe.bind_to_any_port("127.0.0.1");
  return port;
}

TEST(PprofServer, ServesProfilesOnLoopback) {
  int port = freePort();
  ASSERT_GT(port, 0);
  setenv("PPROF_HTTP_PORT", std::to_string(port).c_str(), 1);
  unsetenv("PPROF_HTTP_ADDR");
  StartPprofServerFromEnv();
  httplib::Client c("127.0.0.1", port);
  httplib::Result threads = c.Get("/debug/pprof/threads");
  for (int i = 0; !threads && i < 100; i++) {  // the server thread may not listen yet
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads = c.Get("/debug/pprof/threads");
  }
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  EXPECT_NE(threads->body.find("[pprof-server]"), std::string::npos);
  EXPECT_EQ(c.Get("/debug/pprof/profile?seconds=0")->status, 400);
  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_TRUE(heap->status == 200 || heap->body.find("tcmalloc") != std::string::npos) << heap->body;
}

}  // namespace
}  // namespace core
