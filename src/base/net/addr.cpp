/*
 * Splits and joins address texts without resolving names or checking that the host is a real
 * address. Splitting cuts at the last colon, strips the brackets, then parses the port; joining
 * adds the brackets back whenever the host has a colon.
 */
#include "base/net/addr.h"

#include <arpa/inet.h>

#include <charconv>

namespace larimo::net {

Result<HostPort> SplitHostPort(std::string_view s) {
  auto bad = [&](std::string_view why) { return Errorf("address {}: {}", s, why); };
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // Catches "[::1]" without a port, whose last colon leaves "[:" as the host. A lone "[" fails
    // too, so the size is at least 2 when the brackets are cut off.
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return bad("unexpected '[' in address");
    }
  } else {
    // For "::1:80" the host would be "::1", and nothing tells whether 80 is a port or part of the
    // address.
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return bad("unexpected '[' in address");
    }
  }
  if (port.empty()) return bad("missing port in address");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing must consume the whole port: "8a" stops early, "-1" does not parse as unsigned, and
  // 65536 is out of range.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + 8);
    out += '[';
    out += host;
    out += ']';
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

bool IsNumericIP(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace larimo::net
