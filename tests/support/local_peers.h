// Helpers for tests that start real peers (snmpd, snmpsim, net-snmp's tools)
// on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace test {

// The full path of an installed program, or empty when it is not installed.
inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A socket of `type` bound to 127.0.0.1 on a port the system picks; sets `port`.
inline int BindLoopback(int type, uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int BindLoopbackUdp(uint16_t& port) { return BindLoopback(SOCK_DGRAM, port); }

// The lowest port the system hands out to sockets bound to port 0.
inline uint16_t EphemeralPortsStart() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return static_cast<uint16_t>(low);
}

// A port of `type` on 127.0.0.1 that was free a moment ago. It is drawn below
// the ephemeral range: a slow peer (snmpsimd takes seconds to bind) could
// otherwise lose its port to any client socket opened in the meantime, by
// this test or one running beside it.
inline uint16_t FreePort(int type) {
  constexpr uint16_t kLowest = 20000;
  const uint16_t end = EphemeralPortsStart();
  thread_local std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; end > kLowest + 1000 && attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(kLowest, end - 1)(pick));
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  uint16_t port = 0;
  close(BindLoopback(type, port));
  return port;
}

inline uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }
inline uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

}  // namespace test
