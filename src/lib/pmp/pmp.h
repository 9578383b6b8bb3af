// The NAT-PMP provider: offers the PC's default gateway as a port-mapping gateway when it
// speaks NAT-PMP (RFC 6886, UDP port 5351). The client here sends the requests, repeats
// them at doubling intervals starting at kFirstRetry, and gives up at its time-out with an
// error whose text contains "Timed out".
//
// A Client serves one request at a time per call and is safe from any task (each request
// uses a socket of its own).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/net/packet_conn.h"
#include "base/result.h"
#include "base/time.h"
#include "lib/protocol/protocol.h"

namespace larimo::pmp {

inline constexpr uint16_t kPort = 5351;
inline constexpr Duration kFirstRetry = std::chrono::milliseconds(250);
// The calling task's network, which in a lab may differ from the process's.
inline constexpr char kRouteTable[] = "/proc/thread-self/net/route";

extern const Error& ErrTimedOut;  // "Timed out trying to contact gateway"

// Opcodes; an answer's opcode is the request's plus 128.
inline constexpr uint8_t kOpExternalAddress = 0;
inline constexpr uint8_t kOpMapUDP = 1;
inline constexpr uint8_t kOpMapTCP = 2;

std::vector<uint8_t> ExternalAddressRequest();
// `protocol` is "udp" or "tcp"; anything else fails.
Result<std::vector<uint8_t>> MapRequest(std::string_view protocol, uint16_t internalPort,
                                        uint16_t suggestedPort, uint32_t lifetime);

struct ExternalAddressAnswer {
  uint16_t result = 0;
  uint32_t epoch = 0;
  std::array<uint8_t, 4> ip{};
};
struct MapAnswer {
  uint8_t op = 0;
  uint16_t result = 0;
  uint32_t epoch = 0;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;
};
// Answers of any length are checked before they are read; a wrong version or opcode fails.
Result<ExternalAddressAnswer> ParseExternalAddressAnswer(Bytes datagram);
Result<MapAnswer> ParseMapAnswer(Bytes datagram, uint8_t requestOp);

// The gateway of the IPv4 default route, from a table in the form of kRouteTable.
Result<std::string> DefaultGateway(const std::string& routeTable = kRouteTable);

class Client {
 public:
  Client(net::UdpAddr gateway, Duration timeout) : gateway_(gateway), timeout_(timeout) {}
  // A result code other than 0 fails with "NAT-PMP: result code <n>".
  Result<std::array<uint8_t, 4>> GetExternalAddress();
  Result<MapAnswer> AddPortMapping(std::string_view protocol, int internalPort, int suggestedPort,
                                   uint32_t lifetime);

 private:
  // Sends `request` until an answer with `op` from the gateway arrives or time runs out.
  Result<std::vector<uint8_t>> Ask(const std::vector<uint8_t>& request, uint8_t answerOp);
  net::UdpAddr gateway_;
  Duration timeout_;
};

// The NAT-PMP gateway as a port-mapping gateway.
class Wrapper final : public protocol::Device {
 public:
  Wrapper(Duration renewal, std::optional<std::string> localIP, std::string gatewayIP,
          std::shared_ptr<Client> client);
  // Lease 0 asks for `renewal`; the description is not sent.
  Result<int> AddPortMapping(const protocol::Protocol& protocol, int internalPort, int externalPort,
                             const std::string& description, Duration lease) override;
  Result<std::string> GetExternalIPAddress() override;
  std::optional<std::string> GetLocalIPAddress() override { return localIP_; }
  std::string ID() override { return "NAT-PMP@" + gatewayIP_; }

 private:
  Duration renewal_;
  std::optional<std::string> localIP_;
  std::string gatewayIP_;
  std::shared_ptr<Client> client_;
};

// At most one router: the default gateway when it answers the external-address probe.
std::vector<std::shared_ptr<protocol::Device>> Discover(Duration renewal, Duration timeout);
// The same for a given gateway (or the error of finding it) and port.
std::vector<std::shared_ptr<protocol::Device>> DiscoverGateway(const Result<std::string>& gateway,
                                                               uint16_t port, Duration renewal,
                                                               Duration timeout);

}  // namespace larimo::pmp
