// Types the port mapping shares with the services that use it: device-id texts, transport
// protocol names, and the contract of one port-mapping gateway (UPnP or NAT-PMP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"

namespace larimo::protocol {

using ShortID = uint64_t;

// A device-id text (eight upper-case hexadecimal digits for devices of this system).
struct DeviceID {
  std::string id;

  // The first eight bytes of the id as one big-endian number. A shorter id reads as if
  // padded with zero bytes.
  ShortID Short() const;
  const std::string& String() const { return id; }
  bool operator==(const DeviceID&) const = default;
};

// The name of a transport protocol as gateways take it.
using Protocol = std::string;
inline constexpr char kTCP[] = "TCP";
inline constexpr char kUDP[] = "UDP";

// One port-mapping gateway on the home network. Implementations say which calls may run
// at once.
class Device {
 public:
  virtual ~Device() = default;
  // Asks the gateway to forward `externalPort` to this PC's `internalPort` for `lease`.
  // Returns the external port the gateway actually mapped.
  virtual Result<int> AddPortMapping(const Protocol& protocol, int internalPort, int externalPort,
                                     const std::string& description, Duration lease) = 0;
  // The gateway's public address, as text.
  virtual Result<std::string> GetExternalIPAddress() = 0;
  // This PC's address on the network that faces the gateway, when known.
  virtual std::optional<std::string> GetLocalIPAddress() = 0;
  // A text that tells gateways apart.
  virtual std::string ID() = 0;
};

}  // namespace larimo::protocol
