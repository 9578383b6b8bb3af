/*
 * Relays UDP between one client and a target through two sockets, spoiling datagrams on the way.
 * Start opens both sockets and runs one Pump per direction, each reading from one socket and
 * writing to the other. The two share the client's address, which the target-bound Pump learns and
 * the other needs for answers. Close closes the sockets, so that the reads fail, and waits for
 * both Pumps to leave.
 */
#include "testing/netlab/impair.h"

#include <sys/socket.h>

#include <optional>
#include <random>
#include <vector>

#include "base/task.h"

namespace larimo::netlab {

void SetBuffers(net::UdpConn& c, int rcv, int snd) {
  (void)setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  (void)setsockopt(c.Fd(), SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
}

Result<std::unique_ptr<ImpairRelay>> ImpairRelay::Start(const std::string& listenAddr,
                                                        net::UdpAddr target, Impairment imp) {
  std::unique_ptr<ImpairRelay> r(new ImpairRelay);
  LARIMO_ASSIGN_OR_RETURN(r->front_, net::ListenUDP(listenAddr));
  const std::string host = listenAddr.substr(0, listenAddr.rfind(':'));
  LARIMO_ASSIGN_OR_RETURN(r->back_, net::ListenUDP(host + ":0"));
  // Bursts of a full window must not overflow the relay's own queues.
  for (auto* c : {r->front_.get(), r->back_.get()}) SetBuffers(*c, 4 << 20, 4 << 20);
  r->target_ = target;
  r->imp_ = imp;
  // Set before the tasks start, so Close also waits for one that has not run yet.
  r->running_ = 2;
  ImpairRelay* self = r.get();
  Go("impair-relay", [self] { self->Pump(*self->front_, *self->back_, true, self->imp_.seed); });
  Go("impair-relay",
     [self] { self->Pump(*self->back_, *self->front_, false, self->imp_.seed * 7919 + 1); });
  return r;
}

ImpairRelay::~ImpairRelay() { Close(); }

void ImpairRelay::Close() {
  stop_.Set();
  (void)front_->Close();
  (void)back_->Close();
  std::unique_lock lk(runMu_);
  runCv_.wait(lk, [this] { return running_ == 0; });
}

void ImpairRelay::Pump(net::UdpConn& in, net::UdpConn& out, bool toTarget, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pct(0, 99);
  std::vector<uint8_t> buf(64 * 1024);
  std::optional<std::vector<uint8_t>> held;
  for (;;) {
    auto r = in.ReadFrom(buf);
    if (!r.ok()) break;
    net::UdpAddr to;
    if (toTarget) {
      std::lock_guard lk(clientMu_);
      if (!haveClient_) {
        clientAddr_ = r->second;
        haveClient_ = true;
      }
      if (r->second != clientAddr_) continue;
      to = target_;
    } else {
      if (r->second != target_) continue;
      std::lock_guard lk(clientMu_);
      if (!haveClient_) continue;
      to = clientAddr_;
    }
    const Bytes d(buf.data(), r->first);
    // Draws run from 0 to 99, so 0 percent never drops and 100 drops each datagram.
    if (pct(rng) < imp_.lossPercent) {
      dropped_++;
      continue;
    }
    // One datagram is held at a time: with 1 held, 2 goes out first and then 1. If 2 is lost, 1
    // waits for the next that passes; if none follows, it is never sent.
    if (!held && pct(rng) < imp_.reorderPercent) {
      held.emplace(d.begin(), d.end());
      reordered_++;
      continue;
    }
    (void)out.WriteTo(d, to);
    if (pct(rng) < imp_.dupPercent) {
      (void)out.WriteTo(d, to);
      duplicated_++;
    }
    if (held) {
      (void)out.WriteTo(*held, to);
      held.reset();
    }
  }
  // Notifying under the lock keeps Close from returning, and the relay from being destroyed,
  // before notify_all is done.
  std::lock_guard lk(runMu_);
  running_--;
  runCv_.notify_all();
}

}  // namespace larimo::netlab
