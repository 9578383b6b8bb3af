/*
 * Turns the system's address structures into UdpAddr values and classifies them by their leading
 * bytes. An IPv4 address fills only the first four bytes of the array, so the classifiers look at
 * the v6 flag before they read the rest. The lists that getifaddrs and getaddrinfo allocate are
 * freed here, after the wanted bytes are copied out. The functions share no state.
 */
#include "base/net/ifaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/net/addr.h"

namespace larimo::net {

Result<std::vector<UdpAddr>> InterfaceIPs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError(errno, "route ip+net: netlinkrib");
  std::vector<UdpAddr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    UdpAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      a.v6 = true;
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

bool IsLoopback(const UdpAddr& a) {
  if (!a.v6) return a.ip[0] == 127;
  for (int i = 0; i < 15; i++) {
    if (a.ip[i] != 0) return false;
  }
  return a.ip[15] == 1;
}

bool IsGlobalUnicast(const UdpAddr& a) {
  if (IsLoopback(a)) return false;
  if (!a.v6) {
    const uint8_t* p = a.ip.data();
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return false;  // unspecified
    if (p[0] == 169 && p[1] == 254) return false;                        // link-local
    if (p[0] >= 224 && p[0] <= 239) return false;                        // multicast
    if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) return false;
    return true;
  }
  bool zero = true;
  // Stays true only if all sixteen bytes are zero, which is the unspecified address.
  for (uint8_t b : a.ip) zero = zero && b == 0;
  if (zero) return false;
  if (a.ip[0] == 0xff) return false;                              // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  if (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

Result<UdpAddr> ResolveUDPAddr(std::string_view hostport) {
  if (auto a = UdpAddr::Parse(hostport); a.ok()) return a;
  LARIMO_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(hostport));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string host(hp.host);
  const std::string service = std::to_string(hp.port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup {}: {}", host, gai_strerror(rc));
  Result<UdpAddr> out = Errorf("lookup {}: no such host", host);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      // Going back through Parse gives a resolved address the same form as one typed as numbers.
      out = UdpAddr::Parse(fmt::format("{}:{}", text, hp.port));
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                sizeof text);
      out = UdpAddr::Parse(fmt::format("[{}]:{}", text, hp.port));
    } else {
      continue;
    }
    break;
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace larimo::net
