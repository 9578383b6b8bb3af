// The classic NAT-type discovery: binding requests to a STUN server that has two addresses
// and two ports, with CHANGE-REQUEST asking it to answer from the other IP and port, tell
// how the NAT in front of this socket maps and filters UDP.
//
//   test I    plain request            -> the mapped address and the server's other address
//   test II   change IP and port       -> does an unknown source get in?
//   test I'   plain request to other IP -> is the mapping the same towards another address?
//   test III  change port only         -> does another port of a known IP get in?
//
// Runs on the caller's task; uses the packet connection for the whole run (the caller
// closes it).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/net/packet_conn.h"
#include "base/result.h"
#include "base/time.h"

namespace larimo::peer::stun {

// The NAT classes, as numbers the device routes show.
enum NATClass : int {
  kNATError = 0,                // the test failed
  kNATUnexpected = 1,           // unexpected response from the STUN server
  kNATNone = 2,                 // not behind a NAT
  kNATBlocked = 3,              // UDP blocked
  kNATFull = 4,                 // full-cone NAT
  kNATSymmetric = 5,            // symmetric NAT
  kNATRestricted = 6,           // restricted NAT
  kNATPortRestricted = 7,       // port-restricted NAT
  kNATSymmetricUDPFirewall = 8  // symmetric UDP firewall
};
std::string_view NATClassName(int c);

// How long one test waits for its answer, repeating its request every kRetryInterval.
inline constexpr Duration kTestTimeout = std::chrono::seconds(3);
inline constexpr Duration kRetryInterval = std::chrono::milliseconds(500);

struct NATOptions {
  std::string software = "StunClient";
  Duration testTimeout = kTestTimeout;
  Duration retryInterval = kRetryInterval;
  // Debug lines of each test, when set.
  std::function<void(const std::string&)> debug;
};

struct NATResult {
  int nat = kNATError;
  std::optional<net::UdpAddr> mapped;  // the address the server saw, when it answered
};

// Runs the tests against `server`. An error only for a socket that fails; every answer
// the server gives or withholds becomes a class.
Result<NATResult> DiscoverNAT(net::PacketConn& pc, const net::UdpAddr& server,
                              const NATOptions& opts = {});

}  // namespace larimo::peer::stun
