// Network address texts: "host:port", "ip:port", ":port" and "[v6]:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::net {

struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  uint16_t port = 0;
};

// Splits "host:port", "[v6]:port" or ":port". A port must be a decimal number 0..65535; a
// bare IPv6 address needs its brackets.
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, uint16_t port);

// True when `host` is a numeric IPv4 or IPv6 address.
bool IsNumericIP(std::string_view host);

}  // namespace larimo::net
