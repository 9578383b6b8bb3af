// The machine's interface addresses and name resolution for datagram peers.
#pragma once

#include <string_view>
#include <vector>

#include "base/net/packet_conn.h"

namespace larimo::net {

// The IP addresses of the machine's interfaces that are up, in the order the system lists
// them (ports 0).
Result<std::vector<UdpAddr>> InterfaceIPs();

// Classes of unicast addresses.
bool IsLoopback(const UdpAddr& a);
// Neither loopback, link-local, multicast, limited broadcast nor unspecified.
bool IsGlobalUnicast(const UdpAddr& a);

// Resolves "host:port" to a UDP address: a numeric host at once, a name through the
// system's resolver (the first address it gives).
Result<UdpAddr> ResolveUDPAddr(std::string_view hostport);

}  // namespace larimo::net
