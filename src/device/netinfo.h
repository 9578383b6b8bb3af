// The steps of network discovery that decide something: reading the what-is-my-IP answer,
// choosing which external address of the port mapping to prove, and the address check
// through the service's TLS endpoint. The device service runs them (NetworkDiscovery).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "base/result.h"
#include "lib/nat/nat.h"

namespace larimo::device {

inline constexpr char kGetIpPath[] = "/dyndns/getip";

// The public IP in a what-is-my-IP answer: status 200, a body that, trimmed of blanks and
// then of line feeds, is an IP address. Errors "got ip failed" and "ip parse failed:<body>$".
Result<std::string> ParseGetIpAnswer(int status, std::string_view body);

struct ExternalChoice {
  std::string addr;  // "ip:port", empty when nothing fits
  bool update = false;
};
// Which external address to prove: the one on `externalIpv4` when it differs from
// `current`, else the last public one that differs, else the matched one unchanged.
ExternalChoice ChooseExternalAddr(std::string_view externalIpv4, std::string_view current,
                                  const std::vector<nat::Address>& addrs);

// Has the service dial `addr` back through its TLS endpoint; "OK" is success, any other
// status an error of that text.
Status CheckExternalTcpAddr(api::App& app, const std::string& addr);

}  // namespace larimo::device
