/*
 * Starts the profiling HTTP server from environment variables and fetches its heap, CPU and thread
 * pages over loopback. The server shares the process with the test, so its signals and threads are
 * the test's as well.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // The address was zeroed, so it asks for port 0 and the kernel picks a free one; getsockname
  // then reads which. If either call fails the result stays -1, which the caller's check for a
  // positive port catches.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

TEST(PprofServer, ServesProfilesOnLoopback) {
  int port = freePort();
  ASSERT_GT(port, 0);
  setenv("PPROF_HTTP_PORT", std::to_string(port).c_str(), 1);
  unsetenv("PPROF_HTTP_ADDR");
  StartPprofServerFromEnv();
  httplib::Client c("127.0.0.1", port);
  auto heap = c.Get("/debug/pprof/heap");
  for (int i = 0; !heap && i < 100; i++) {  // the server thread may not listen yet
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    heap = c.Get("/debug/pprof/heap");
  }
  ASSERT_TRUE(heap);
  // Without tcmalloc there is no heap profile to serve, so another status also passes if the body
  // names tcmalloc.
  EXPECT_TRUE(heap->status == 200 || heap->body.find("tcmalloc") != std::string::npos) << heap->body;
  auto badSeconds = c.Get("/debug/pprof/profile?seconds=0");
  ASSERT_TRUE(badSeconds);
  EXPECT_EQ(badSeconds->status, 400);
  httplib::Result threads = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  EXPECT_NE(threads->body.find("[pprof-server]"), std::string::npos);

  // The profiler's SIGPROF reaches every thread of this process; the client
  // thread blocks it so that its reads are not interrupted.
  int cpuStatus = 0;
  size_t cpuBytes = 0;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto cpu = c.Get("/debug/pprof/profile?seconds=1");
    // -1 marks a request that got no response, which no HTTP status can be confused with.
    cpuStatus = cpu ? cpu->status : -1;
    cpuBytes = cpu ? cpu->body.size() : 0;
  }).join();
  EXPECT_EQ(cpuStatus, 200);
  EXPECT_GT(cpuBytes, 0u);
}

}  // namespace
}  // namespace core
