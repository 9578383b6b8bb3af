// Direct and reverse TCP paths between two devices, on the LAN (slot 0, the local
// addresses) and over public IPv4 (slot 1, the external addresses).
//
// Direct: this device dials the far device's local port with "/transport/plexon_directly".
// Reverse: this device asks the far device, through the service's relay, to dial this
// device's local port with "/transport/plexon_reverse", and takes the connection from the
// connection bus. Either way the first message is a keyed header under the server key, the
// rest is enciphered under the user's transfer key, and this device is the client of the
// multiplexer session on it. LAN links in addition open one raw connection per stream
// ("/transport/nat_directly", or "/transport/nat_reverse" asked on a stream of the link),
// falling back to a multiplexed stream.
//
// The far side's route handlers are members of Transport (transport.h).
#pragma once

#include <string>

#include "transport/client.h"

namespace larimo::transport {

// The path functions a race starts (race channels 0 to 3), and the IPv6 ones that end at
// once (4 and 5).
void localToRemoteByInnerTcp(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                             const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);
void remoteToLocalByInnerTcp(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                             const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);
void localToRemoteByIpv4(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                         const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);
void remoteToLocalByIpv4(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                         const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);
void localToRemoteByIpv6(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                         const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);
void remoteToLocalByIpv6(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                         const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);

// Builds a direct link to `target` and delivers its dialer on `out` (a LAN dialer with
// `lan`). Ends without delivering on any failure.
void requestDirectly(const std::shared_ptr<transportClient>& c, const std::string& serverKey,
                     const std::string& transKey, const std::string& target, bool lan,
                     const std::shared_ptr<DialerChan>& out);
// Asks the far device to dial `addr` (this device's) and delivers the link's dialer.
void requestReverse(const std::shared_ptr<transportClient>& c, const std::string& addr, bool lan,
                    const std::shared_ptr<DialerChan>& out);

// A random version-4 UUID; an error when the random source fails.
Result<std::string> newV4UUID();

}  // namespace larimo::transport
