// A UDP relay that spoils the traffic it carries: loss, reordering and duplication, the
// faults the kernel here cannot make (it has no netem). The first address that sends to the
// relay becomes its client; its datagrams go to the target from a socket of the relay's
// own, and the target's answers go back to the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/udp.h"
#include "base/signal.h"

namespace larimo::netlab {

struct Impairment {
  int lossPercent = 0;     // datagrams dropped
  int reorderPercent = 0;  // datagrams held back and sent after the next one
  int dupPercent = 0;      // datagrams sent twice
  uint64_t seed = 1;       // the same seed spoils the same datagrams
};

// Sets a UDP socket's receive and send buffers (bytes), as the UDP path between devices
// does; failures are ignored.
void SetBuffers(net::UdpConn& c, int rcv, int snd);

// Runs two tasks ("impair-relay") until Close or destruction.
class ImpairRelay {
 public:
  // Listens on `listenAddr` ("127.0.0.1:0") and relays to `target`.
  static Result<std::unique_ptr<ImpairRelay>> Start(const std::string& listenAddr,
                                                    net::UdpAddr target, Impairment imp);
  ~ImpairRelay();
  ImpairRelay(const ImpairRelay&) = delete;
  ImpairRelay& operator=(const ImpairRelay&) = delete;

  // Where clients send.
  net::UdpAddr Addr() const { return front_->LocalAddr(); }
  void Close();

  uint64_t dropped() const { return dropped_; }
  uint64_t reordered() const { return reordered_; }
  uint64_t duplicated() const { return duplicated_; }

 private:
  ImpairRelay() = default;
  void Pump(net::UdpConn& in, net::UdpConn& out, bool toTarget, uint64_t seed);

  std::shared_ptr<net::UdpConn> front_, back_;
  net::UdpAddr target_;
  Impairment imp_;
  std::atomic<bool> haveClient_{false};
  net::UdpAddr clientAddr_;
  std::mutex clientMu_;
  std::atomic<uint64_t> dropped_{0}, reordered_{0}, duplicated_{0};
  Signal stop_;
  int running_ = 0;
  std::mutex runMu_;
  std::condition_variable runCv_;
};

}  // namespace larimo::netlab
