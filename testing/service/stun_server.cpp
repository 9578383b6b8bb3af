/*
 * Answers STUN binding requests on a set of UDP sockets, with one thread per socket. Open binds
 * the sockets, wraps each in the AES connection and starts the threads, which share one Sockets
 * record and run Serve until their socket is closed. In the classic layout a thread may answer
 * through another thread's socket, so writes are locked per socket.
 */
#include "testing/service/stun_server.h"

#include <fmt/core.h>

#include <mutex>
#include <thread>

#include "conn/aes_stun_conn.h"
#include "peer/stun/stun.h"
#include "platform/settings/settings.h"

namespace larimo::service {

namespace {

// The sockets of one server. In the classic layout socket i is (IP i/2, port i%2), and an
// answer leaves from the socket a CHANGE-REQUEST names.
struct Sockets {
  std::vector<net::PacketConnPtr> pcs;
  std::vector<net::UdpAddr> addrs;
  std::vector<std::unique_ptr<std::mutex>> writeMu;  // one writer per socket at a time
  bool classic = false;
};

void Serve(const std::shared_ptr<Sockets>& s, size_t i) {
  std::vector<uint8_t> buf(conn::kStunPayloadMax);
  const net::PacketConnPtr& pc = s->pcs[i];
  for (;;) {
    auto r = pc->ReadFrom(buf);
    if (!r.ok()) {
      // A datagram too large for the buffer is skipped; any other read error ends the thread,
      // which is how Close stops it.
      if (Is(r.error(), ErrShortBuffer)) continue;
      return;
    }
    auto p = peer::stun::ParsePacket(Bytes(buf.data(), r->first), {});
    if (!p.ok() || p->cls != peer::stun::kClassRequest || p->method != peer::stun::kMethodBinding) {
      continue;
    }
    size_t from = i;
    std::optional<net::UdpAddr> other;
    if (s->classic) {
      const size_t ip = i / 2, port = i % 2;
      // Flipping both halves of the index gives the opposite corner: for socket 1 (IP 0, port 1)
      // that is socket 2 (IP 1, port 0). With only kChangeIP set, socket 1's answer leaves from 1
      // * 2 + 1 = 3.
      other = s->addrs[(1 - ip) * 2 + (1 - port)];
      const size_t toIP = (p->change & peer::stun::kChangeIP) ? 1 - ip : ip;
      const size_t toPort = (p->change & peer::stun::kChangePort) ? 1 - port : port;
      from = toIP * 2 + toPort;
    }
    auto resp = peer::stun::BindResponse(p->tid, r->second, {}, false, other);
    if (!resp.ok()) continue;
    std::lock_guard lock(*s->writeMu[from]);
    (void)s->pcs[from]->WriteTo(*resp, r->second);
  }
}

}  // namespace

Result<std::unique_ptr<StunServer>> StunServer::Start(const std::vector<std::string>& addrs) {
  return Open(addrs, false);
}

Result<std::unique_ptr<StunServer>> StunServer::StartClassic(const std::string& ip1,
                                                             const std::string& ip2, uint16_t port1,
                                                             uint16_t port2) {
  // Port 0 takes the ports the first IP's sockets get for both IPs.
  LARIMO_ASSIGN_OR_RETURN(auto a, net::ListenUDP(fmt::format("{}:{}", ip1, port1)));
  LARIMO_ASSIGN_OR_RETURN(auto b, net::ListenUDP(fmt::format("{}:{}", ip1, port2)));
  // The real ports replace 0 here, and both sockets are closed so that Open can bind the same
  // addresses. The list below must keep its order, IP first and then port, since Serve computes
  // positions from it.
  port1 = a->LocalAddr().port;
  port2 = b->LocalAddr().port;
  (void)a->Close();
  (void)b->Close();
  return Open({fmt::format("{}:{}", ip1, port1), fmt::format("{}:{}", ip1, port2),
               fmt::format("{}:{}", ip2, port1), fmt::format("{}:{}", ip2, port2)},
              true);
}

Result<std::unique_ptr<StunServer>> StunServer::Open(const std::vector<std::string>& addrs,
                                                     bool classic) {
  std::unique_ptr<StunServer> s(new StunServer);
  const auto& settings = platform::GetSettings();
  auto socks = std::make_shared<Sockets>();
  socks->classic = classic;
  for (const std::string& a : addrs) {
    LARIMO_ASSIGN_OR_RETURN(auto sock, net::ListenUDP(a));
    s->socks_.push_back(sock);
    socks->addrs.push_back(sock->LocalAddr());
    socks->pcs.push_back(conn::NewAESStunConnWithKey(sock, settings.stunKey, settings.stunIV));
    socks->writeMu.push_back(std::make_unique<std::mutex>());
  }
  // Threads start only once the vectors are complete: Serve reads them without a lock, and a later
  // push_back could move their storage.
  for (size_t i = 0; i < socks->pcs.size(); i++) {
    s->threads_.emplace_back([socks, i] { Serve(socks, i); });
  }
  return s;
}

StunServer::~StunServer() { Close(); }

std::vector<net::UdpAddr> StunServer::Addrs() const {
  std::vector<net::UdpAddr> out;
  for (const auto& s : socks_) out.push_back(s->LocalAddr());
  return out;
}

void StunServer::Close() {
  for (const auto& s : socks_) (void)s->Close();
  // Joined, not only waited for: a thread's OpenSSL state goes with the thread's exit.
  for (auto& t : threads_) {
    // A second call, such as the destructor's after an explicit Close, finds nothing left to join.
    if (t.joinable()) t.join();
  }
}

}  // namespace larimo::service
