// Helpers for tests that start real peers (snmpd, snmpsim, net-snmp's tools)
// on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeUdpPort() {
  uint16_t port = 0;
  close(BindLoopbackUdp(port));
  return port;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeTcpPort() {
  uint16_t port = 0;
  close(BindLoopback(SOCK_STREAM, port));
  return port;
}

}  // namespace test
