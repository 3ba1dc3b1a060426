// Real HTTP peers on the loopback address for the HTTP client and URL
// collector tests: a small HTTP server (http_peer.py), TLS material made with
// openssl, nghttpx as an HTTP/2 TLS front, tinyproxy as a forward proxy. Every
// process is started by the test and stopped by pid.
//
//   auto pki = test::http::TestPki::Create();      // CA + server certificates
//   test::http::PeerProcess server;
//   ASSERT_TRUE(test::http::StartHttpPeer(server, "127.0.0.1", &pki->good).ok());
//   "https://127.0.0.1:" + std::to_string(server.port()) + "/echo"
//
// Missing programs make the Start functions fail with kMissingProgram; tests
// skip with its message then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace test::http {

extern const base::Error kMissingProgram;

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv; with `announcesPort` the first stdout line ("listening PORT",
  // "... listening on HOST:PORT") gives the port, otherwise `port` is the one the program was told and
  // Start waits until it accepts connections.
  base::Error Start(std::vector<std::string> argv, bool announcesPort, int port = 0);
  void Stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct CertPair {
  std::string cert, key;
};

// A certificate authority and server certificates, made with openssl in a
// fresh directory. `good` names 127.0.0.1, localhost and `extraIp`.
struct TestPki {
  std::string dir, caFile;
  CertPair good, expired, wrongHost, untrusted;
  static base::Result<TestPki> Create(const std::string& extraIp = "");
};

base::Error StartHttpPeer(PeerProcess& p, const std::string& host = "127.0.0.1",
                          const CertPair* tls = nullptr);
// nghttpx serving HTTP/2 (and HTTP/1.1) over TLS on every address in front of a
// plain HTTP server on backendHost:backendPort. Each line of `accessLog` reads
// "<client port> <ALPN protocol>", so tests can count client connections.
base::Error StartHttp2Front(PeerProcess& p, const CertPair& tls, int backendPort,
                            const std::string& accessLog, const std::string& backendHost = "127.0.0.1");
// tinyproxy on 127.0.0.1; `logFile` receives its connection log.
base::Error StartForwardProxy(PeerProcess& p, const std::string& logFile);

// An address of this machine other than loopback (proxies are bypassed for
// loopback targets); empty when there is none.
std::string NonLoopbackIPv4();
std::string MakeTempDir();
std::string ReadFile(const std::string& path);

}  // namespace test::http
