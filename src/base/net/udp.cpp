#include "base/net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net/addr.h"
#include "base/net/sockaddr.h"

namespace larimo::net {
namespace {

using internal::Dir;
using internal::SockAddr;

const uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

UdpAddr FromSockAddr(const sockaddr_storage& ss) {
  UdpAddr a;
  if (ss.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip.data(), &v4->sin_addr, 4);
    a.port = ntohs(v4->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.port = ntohs(v6->sin6_port);
    if (std::memcmp(v6->sin6_addr.s6_addr, kV4MappedPrefix, 12) == 0) {
      std::memcpy(a.ip.data(), v6->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(a.ip.data(), v6->sin6_addr.s6_addr, 16);
      a.v6 = true;
    }
  }
  return a;
}

// The destination in the socket's own family (IPv4 mapped into IPv6 where needed).
Result<SockAddr> ToSockAddr(const UdpAddr& a, int family) {
  SockAddr out;
  if (family == AF_INET) {
    if (a.v6) return Errorf("write udp: IPv6 address {} on an IPv4 socket", a.String());
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    std::memcpy(&v4->sin_addr, a.ip.data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(a.port);
  if (a.v6) {
    std::memcpy(v6->sin6_addr.s6_addr, a.ip.data(), 16);
  } else {
    std::memcpy(v6->sin6_addr.s6_addr, kV4MappedPrefix, 12);
    std::memcpy(v6->sin6_addr.s6_addr + 12, a.ip.data(), 4);
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

}  // namespace

// ---- UdpAddr ----

Result<UdpAddr> UdpAddr::Parse(std::string_view text) {
  LARIMO_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(text));
  std::string host = hp.host.empty() ? "0.0.0.0" : hp.host;
  auto sa = internal::NumericSockAddr(host, hp.port);
  if (!sa) return Errorf("address {}: not an IP address", text);
  return FromSockAddr(sa->ss);
}

UdpAddr UdpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  UdpAddr out;
  out.ip[0] = a;
  out.ip[1] = b;
  out.ip[2] = c;
  out.ip[3] = d;
  out.port = port;
  return out;
}

std::string UdpAddr::IPString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string UdpAddr::String() const { return JoinHostPort(IPString(), port); }

// ---- UdpConn ----

UdpConn::UdpConn(std::unique_ptr<internal::PollFd> pfd, int family)
    : pfd_(std::move(pfd)), family_(family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(pfd_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ = FromSockAddr(ss);
  }
}

UdpConn::~UdpConn() = default;

Result<std::pair<size_t, UdpAddr>> UdpConn::ReadFrom(MutableBytes buf) {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  for (;;) {
    LARIMO_RETURN_IF_ERROR(pfd_->Check(Dir::kRead));
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(pfd_->fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) return std::pair<size_t, UdpAddr>(static_cast<size_t>(n), FromSockAddr(from));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LARIMO_RETURN_IF_ERROR(pfd_->Wait(Dir::kRead, POLLIN));
      continue;
    }
    // An ICMP error for an earlier datagram is reported on the next read; it says nothing
    // about the datagrams still to come, so keep reading.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    if (pfd_->closed()) return ErrClosed;
    return ErrnoError(errno, fmt::format("read udp {}", local_.String()));
  }
}

Status UdpConn::WriteTo(Bytes data, const UdpAddr& addr) {
  LARIMO_ASSIGN_OR_RETURN(SockAddr to, ToSockAddr(addr, family_));
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  for (;;) {
    LARIMO_RETURN_IF_ERROR(pfd_->Check(Dir::kWrite));
    ssize_t n = ::sendto(pfd_->fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         to.get(), to.len);
    if (n >= 0) {
      if (static_cast<size_t>(n) != data.size()) return ErrShortWrite;
      return Ok();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LARIMO_RETURN_IF_ERROR(pfd_->Wait(Dir::kWrite, POLLOUT));
      continue;
    }
    if (pfd_->closed()) return ErrClosed;
    return ErrnoError(errno, fmt::format("write udp {}->{}", local_.String(), addr.String()));
  }
}

Status UdpConn::Close() { return pfd_->Close(); }

Status UdpConn::SetReadDeadline(MonoTime t) { return pfd_->SetDeadline(Dir::kRead, t); }
Status UdpConn::SetWriteDeadline(MonoTime t) { return pfd_->SetDeadline(Dir::kWrite, t); }

Status UdpConn::SetTTL(int ttl) {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  int rc = family_ == AF_INET6
               ? setsockopt(pfd_->fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
               : setsockopt(pfd_->fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  if (rc != 0) return ErrnoError(errno, "setsockopt TTL");
  if (family_ == AF_INET6) {
    // IPv4 datagrams from an IPv6 socket follow IP_TTL; failure here is not fatal.
    setsockopt(pfd_->fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  return Ok();
}

int UdpConn::Fd() const { return pfd_->FdOrInvalid(); }

Result<std::shared_ptr<UdpConn>> ListenUDP(std::string_view addr) {
  auto ctx = [&](const Error& e) { return Wrapf(e, "listen udp {}", addr); };
  auto local = UdpAddr::Parse(addr);
  if (!local) return ctx(local.error());
  int family = local->v6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ctx(ErrnoError(errno, "socket"));
  if (family == AF_INET6) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  auto sa = ToSockAddr(*local, family);
  if (::bind(fd, sa->get(), sa->len) != 0) {
    Error e = ErrnoError(errno);
    ::close(fd);
    return ctx(e);
  }
  return std::shared_ptr<UdpConn>(new UdpConn(internal::PollFd::Adopt(fd), family));
}

}  // namespace larimo::net
