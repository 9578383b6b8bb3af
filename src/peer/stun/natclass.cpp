#include "peer/stun/natclass.h"

#include <fmt/core.h>

#include "base/net/ifaddr.h"
#include "peer/stun/stun.h"

namespace larimo::peer::stun {

namespace {

struct Answer {
  net::UdpAddr mapped;
  std::optional<net::UdpAddr> other;
};

// One test: the request, repeated until an answer with its tid arrives or time runs out.
// No answer is an empty optional, not an error.
Result<std::optional<Answer>> Test(net::PacketConn& pc, const net::UdpAddr& to, bool changeIP,
                                   bool changePort, const NATOptions& o) {
  const Tid tid = RandomTid();
  LARIMO_ASSIGN_OR_RETURN(auto req, ChangeRequest(tid, changeIP, changePort, o.software));
  if (o.debug) {
    o.debug(fmt::format("test to {} change ip={} port={}", to.String(), changeIP, changePort));
  }
  const MonoTime end = std::chrono::steady_clock::now() + o.testTimeout;
  std::vector<uint8_t> buf(2048);
  while (std::chrono::steady_clock::now() < end) {
    LARIMO_RETURN_IF_ERROR(pc.WriteTo(req, to));
    const MonoTime retry = std::min(end, std::chrono::steady_clock::now() + o.retryInterval);
    (void)pc.SetReadDeadline(retry);
    for (;;) {
      auto got = pc.ReadFrom(buf);
      if (!got.ok()) {
        if (Is(got.error(), ErrTimeout)) break;
        if (Is(got.error(), ErrShortBuffer)) continue;
        (void)pc.SetReadDeadline({});
        return got.error();
      }
      auto p = ParsePacket(Bytes(buf.data(), got->first), {});
      if (!p.ok() || p->tid != tid || p->cls != kClassSuccess) continue;
      (void)pc.SetReadDeadline({});
      if (!p->addr) return std::optional<Answer>(Answer{net::UdpAddr{}, p->other});
      if (o.debug)
        o.debug(fmt::format("answer from {}: {}", got->second.String(), p->addr->String()));
      return std::optional<Answer>(Answer{*p->addr, p->other});
    }
  }
  (void)pc.SetReadDeadline({});
  return std::optional<Answer>();
}

// Whether the server saw this socket's own address: no translation on the way.
bool Untranslated(const net::PacketConn& pc, const net::UdpAddr& mapped) {
  const net::UdpAddr local = pc.LocalAddr();
  if (mapped.port != local.port) return false;
  if (local.ip != net::UdpAddr{}.ip) return mapped.ip == local.ip && mapped.v6 == local.v6;
  auto ips = net::InterfaceIPs();
  if (!ips.ok()) return false;
  for (const auto& ip : *ips) {
    if (ip.ip == mapped.ip && ip.v6 == mapped.v6) return true;
  }
  return false;
}

}  // namespace

std::string_view NATClassName(int c) {
  switch (c) {
    case kNATUnexpected:
      return "unexpected response from the STUN server";
    case kNATNone:
      return "not behind a NAT";
    case kNATBlocked:
      return "UDP blocked";
    case kNATFull:
      return "full-cone NAT";
    case kNATSymmetric:
      return "symmetric NAT";
    case kNATRestricted:
      return "restricted NAT";
    case kNATPortRestricted:
      return "port-restricted NAT";
    case kNATSymmetricUDPFirewall:
      return "symmetric UDP firewall";
    default:
      return "the test failed";
  }
}

Result<NATResult> DiscoverNAT(net::PacketConn& pc, const net::UdpAddr& server,
                              const NATOptions& opts) {
  NATResult r;
  LARIMO_ASSIGN_OR_RETURN(auto first, Test(pc, server, false, false, opts));
  if (!first) {
    r.nat = kNATBlocked;
    return r;
  }
  // Without its other address the server cannot run the remaining tests.
  if (first->mapped == net::UdpAddr{} || !first->other) {
    r.nat = kNATUnexpected;
    return r;
  }
  r.mapped = first->mapped;
  const net::UdpAddr other = *first->other;
  LARIMO_ASSIGN_OR_RETURN(auto second, Test(pc, server, true, true, opts));
  if (Untranslated(pc, first->mapped)) {
    r.nat = second ? kNATNone : kNATSymmetricUDPFirewall;
    return r;
  }
  if (second) {
    r.nat = kNATFull;
    return r;
  }
  // The mapping towards another IP, asked on the server's own port: the other address's
  // port has just sent to the NAT unasked (test II), and a NAT may have noted that.
  net::UdpAddr otherIP = server;
  otherIP.ip = other.ip;
  otherIP.v6 = other.v6;
  LARIMO_ASSIGN_OR_RETURN(auto again, Test(pc, otherIP, false, false, opts));
  if (!again || again->mapped == net::UdpAddr{}) {
    r.nat = kNATUnexpected;
    return r;
  }
  if (again->mapped != first->mapped) {
    r.nat = kNATSymmetric;
    return r;
  }
  LARIMO_ASSIGN_OR_RETURN(auto third, Test(pc, server, false, true, opts));
  r.nat = third ? kNATRestricted : kNATPortRestricted;
  return r;
}

}  // namespace larimo::peer::stun
