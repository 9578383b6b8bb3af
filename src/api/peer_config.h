// Hole-punching timing settings. App::PeerConfig makes them for the peer connections, so
// the record sits with the interfaces.
#pragma once

#include <string>

#include "base/time.h"

namespace larimo::peer {
// App::PeerConfig makes a new one on every call.
struct Config {
  Duration ProbeTimeout{};
  Duration ProbeInterval{};
  Duration DecisionTime{};
  Duration PeerDeadline{};
  bool Verbose = false;
  std::string StunServer;  // host:port of the service's STUN server
};
}  // namespace larimo::peer
