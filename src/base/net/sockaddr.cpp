/*
 * Converts between numeric IP text and the kernel's socket address structures. Parsing tries IPv4,
 * then IPv6, and asks no resolver. The two descriptor helpers query the kernel and format the
 * answer through SockAddrString; a failed query gives the text "unknown" instead of an error.
 */
#include "base/net/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/net/addr.h"

namespace larimo::net::internal {

Result<SockAddr> NumericSockAddr(std::string_view host, uint16_t port) {
  SockAddr out;
  // The longest IPv6 text is shorter than this, so only input that cannot be numeric is refused
  // before the copy.
  if (host.size() > 64) return Errorf("invalid IP address {}", host);
  std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return Errorf("invalid IP address {}", host);
}

std::string SockAddrString(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(v4->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv6 socket that also takes IPv4 sees such peers as ::ffff: addresses. The last four
    // bytes hold the IPv4 address, which is printed in its plain form.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr a4;
      std::memcpy(&a4, &v6->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &a4, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, ntohs(v6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) return "unix";
  return "unknown";
}

std::string LocalAddrOf(int fd) {
  SockAddr a;
  // The length goes in as the room available and comes back as the size of the address.
  a.len = sizeof a.ss;
  if (getsockname(fd, a.get(), &a.len) != 0) return "unknown";
  return SockAddrString(a.get(), a.len);
}

std::string RemoteAddrOf(int fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  if (getpeername(fd, a.get(), &a.len) != 0) return "unknown";
  return SockAddrString(a.get(), a.len);
}

}  // namespace larimo::net::internal
