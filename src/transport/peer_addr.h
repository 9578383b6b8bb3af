// Addresses that another device names for this device to dial. They arrive in messages the
// service relays, so each must be a literal IP address and port of a single host this
// device may reach: never a name (whose look-up the peer would steer), never the
// unspecified, a multicast or the broadcast address, and loopback only where the deployment
// allows it (several devices on one machine).
#pragma once

#include <string_view>

#include "base/result.h"

namespace larimo::transport {

extern const Error& ErrPeerAddr;  // "peer address not allowed"

// Ok when `addr` ("ip:port" or "[ipv6]:port", port not 0) may be dialled.
Status CheckPeerAddr(std::string_view addr, bool allowLoopback);

}  // namespace larimo::transport
