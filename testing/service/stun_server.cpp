#include "testing/service/stun_server.h"

#include <thread>

#include "conn/aes_stun_conn.h"
#include "peer/stun/stun.h"
#include "platform/settings/settings.h"

namespace larimo::service {

namespace {

void Serve(const net::PacketConnPtr& pc) {
  std::vector<uint8_t> buf(conn::kStunPayloadMax);
  for (;;) {
    auto r = pc->ReadFrom(buf);
    if (!r.ok()) {
      if (Is(r.error(), ErrShortBuffer)) continue;
      return;
    }
    auto p = peer::stun::ParsePacket(Bytes(buf.data(), r->first), {});
    if (!p.ok() || p->cls != peer::stun::kClassRequest || p->method != peer::stun::kMethodBinding) {
      continue;
    }
    auto resp = peer::stun::BindResponse(p->tid, r->second, {}, false);
    if (resp.ok()) (void)pc->WriteTo(*resp, r->second);
  }
}

}  // namespace

Result<std::unique_ptr<StunServer>> StunServer::Start(const std::vector<std::string>& addrs) {
  std::unique_ptr<StunServer> s(new StunServer);
  const auto& settings = platform::GetSettings();
  for (const std::string& a : addrs) {
    LARIMO_ASSIGN_OR_RETURN(auto sock, net::ListenUDP(a));
    s->socks_.push_back(sock);
  }
  for (const auto& sock : s->socks_) {
    auto pc = conn::NewAESStunConnWithKey(sock, settings.stunKey, settings.stunIV);
    s->threads_.emplace_back([pc] { Serve(pc); });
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
    if (t.joinable()) t.join();
  }
}

}  // namespace larimo::service
