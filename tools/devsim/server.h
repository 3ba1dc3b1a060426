// Server: the worker threads that receive requests for every simulated device and send the
// answers, with each device's latency, jitter, loss and silence applied in user space.
//
// Every worker owns one UDP socket bound to 0.0.0.0:<port> with SO_REUSEPORT (the kernel spreads
// clients over them), learns each datagram's destination address with IP_PKTINFO, answers as
// the device at that address from the same address with sendmsg, and holds delayed answers in
// its own timer queue. So any number of devices on 127.x.y.z needs one socket per thread.
//
// Threads: Start() and Stop() from one controlling thread; Publish() from that thread swaps in a
// new fleet that the workers pick up before their next datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "fleet.h"

namespace devsim {

struct ServerTotals {
  uint64_t requests = 0;  // answered with a response
  uint64_t varbinds = 0;
  uint64_t reports = 0;
  uint64_t dropped = 0;  // lost on purpose, sent to a silent device or to no device
};

class Server {
 public:
  // Binds `threads` sockets to `port` (0: one the system picks) and starts the workers.
  static base::Result<std::unique_ptr<Server>> Start(uint16_t port, int threads,
                                                     std::shared_ptr<const Fleet> fleet);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  void Publish(std::shared_ptr<const Fleet> fleet);
  // Stops and joins the workers; the totals are final afterwards.
  void Stop();
  ServerTotals Totals() const;

 private:
  struct Worker;
  Server() = default;
  std::shared_ptr<const Fleet> current(uint64_t& generation);
  void run(Worker& w);

  uint16_t port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  base::Mutex mu_;
  std::shared_ptr<const Fleet> fleet_ IA_GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};
};

}  // namespace devsim
