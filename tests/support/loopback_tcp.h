// A raw TCP client for tests that speak HTTP byte by byte to a server on the
// loopback address: the bytes on the wire are exactly the test's, and reads
// give up after a time-out so that a server that never answers fails the test
// instead of hanging it. Header-only; used from one thread per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace test {

class LoopbackConn {
 public:
  LoopbackConn(uint16_t port, int readTimeoutSec) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{readTimeoutSec, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackConn() { close(fd_); }
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  bool connected() const { return connected_; }

  // False once the peer stopped reading (it answered early and closed).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (for requests that ask for
  // Connection: close).
  std::string readAll() {
    std::string out;
    while (readMore(out)) {
    }
    return out;
  }

  // The status of one HTTP/1.x answer on a kept-alive connection, reading its
  // body by Content-Length; 0 when no whole answer arrived.
  int readAnswer(std::string* body = nullptr) {
    std::string in;
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(in)) return 0;
    }
    size_t at = in.find("Content-Length: ");
    size_t want = at < end ? std::stoul(in.substr(at + 16)) : 0;
    while (in.size() < end + 4 + want) {
      if (!readMore(in)) return 0;
    }
    if (body != nullptr) *body = in.substr(end + 4, want);
    return in.rfind("HTTP/1.", 0) == 0 ? std::stoi(in.substr(9, 3)) : 0;
  }

 private:
  bool readMore(std::string& into) {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
};

}  // namespace test
