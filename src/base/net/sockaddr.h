// Socket address conversions shared by TCP and UDP. Internal to base/net.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::net::internal {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};

// A numeric IPv4/IPv6 host (no brackets) and a port; an error for a name.
Result<SockAddr> NumericSockAddr(std::string_view host, uint16_t port);

// "ip:port" / "[ip]:port"; other families print their family name ("unix").
std::string SockAddrString(const sockaddr* sa, socklen_t len);

// The socket's own and peer addresses as text.
std::string LocalAddrOf(int fd);
std::string RemoteAddrOf(int fd);

}  // namespace larimo::net::internal
