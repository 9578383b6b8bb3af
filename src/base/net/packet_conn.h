// Datagram endpoints. A PacketConn sends and receives whole datagrams to and from UdpAddrs.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "base/net/conn.h"  // DeadlineIn
#include "base/time.h"

namespace larimo::net {

// An IPv4 or IPv6 address and a port, as a plain value (copyable, ordered, hashable).
struct UdpAddr {
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes when !v6
  bool v6 = false;
  uint16_t port = 0;

  // "ip:port" or "[ip]:port" with a numeric IP; ":port" is the IPv4 any-address. An
  // IPv4-mapped IPv6 address reads as IPv4.
  static Result<UdpAddr> Parse(std::string_view text);
  static UdpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

  std::string IPString() const;
  // "ip:port" / "[ip]:port".
  std::string String() const;

  friend auto operator<=>(const UdpAddr&, const UdpAddr&) = default;
};

// Safe for one reader and one writer at a time and for Close from any thread, which wakes
// blocked calls (they fail with ErrClosed). Deadlines work as on Conn.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into `buf` (the rest of a longer datagram is dropped) and its sender.
  virtual Result<std::pair<size_t, UdpAddr>> ReadFrom(MutableBytes buf) = 0;
  // Sends `data` as one datagram.
  virtual Status WriteTo(Bytes data, const UdpAddr& addr) = 0;
  virtual Status Close() = 0;
  virtual UdpAddr LocalAddr() const = 0;

  virtual Status SetDeadline(MonoTime t) {
    if (auto st = SetReadDeadline(t); !st) return st;
    return SetWriteDeadline(t);
  }
  virtual Status SetReadDeadline(MonoTime t) = 0;
  virtual Status SetWriteDeadline(MonoTime t) = 0;
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace larimo::net

template <>
struct std::hash<larimo::net::UdpAddr> {
  size_t operator()(const larimo::net::UdpAddr& a) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : a.ip) h = (h ^ b) * 1099511628211ull;
    h = (h ^ a.port) * 1099511628211ull;
    return static_cast<size_t>(h ^ a.v6);
  }
};
