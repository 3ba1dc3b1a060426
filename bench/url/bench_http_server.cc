// The local server of the URL collector benchmark: GET /small answers 512
// bytes, GET /big 10 MiB, both from memory with a Content-Length, over
// keep-alive connections (one thread per connection, up to 96).
//
//   url_bench_server     prints "listening PORT", stops on SIGTERM
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <string>

int main() {
  static httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server.set_tcp_nodelay(true);  // headers and body go out in two writes
  const std::string small(512, 's'), big(size_t{10} << 20, 'b');
  server.Get("/small",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(small, "text/plain"); });
  server.Get("/big",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  signal(SIGTERM, [](int) { server.stop(); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
