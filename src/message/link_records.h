// How a stream to another device may travel (AccessType), and the records in which the
// transport reports its links. Written with the JSON rules of module message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "message/transport.h"

namespace larimo::json {
class Writer;
struct Value;
}  // namespace larimo::json

namespace larimo::message {

using AccessType = int32_t;
inline constexpr AccessType AccessTypeLocalToRemoteByInnerTcp = 1;
inline constexpr AccessType AccessTypeRemoteToLocalByInnerTcp = 2;
inline constexpr AccessType AccessTypeLocalToRemoteByIpv4 = 4;
inline constexpr AccessType AccessTypeRemoteToLocalByIpv4 = 8;
inline constexpr AccessType AccessTypeLocalToRemoteByIpv6 = 16;
inline constexpr AccessType AccessTypeRemoteToLocalByIpv6 = 32;
inline constexpr AccessType AccessTypeP2PByUDP = 64;
inline constexpr AccessType AccessTypeP2PByForwarder = 128;
inline constexpr AccessType AccessTypeServerRelayFirst = 256;
// Values callers pass.
inline constexpr AccessType kAccessAllRelayFirst = 511;
inline constexpr AccessType kAccessLanRelayFirst = 259;
inline constexpr AccessType kAccessAll = 255;
inline constexpr AccessType kAccessLiveNoForwarder = 127;

// The path slot an access bit fills: 0 LAN TCP, 1 public IPv4 TCP, 2 IPv6, 3 UDP,
// 4 forwarder; -1 for bits that name no slot.
int AccessSlot(AccessType bit);

struct TransportNetStatus {
  bool InnerTcpPing = false;
  bool Ipv4Ping = false;
  bool Ipv6Ping = false;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
  bool operator==(const TransportNetStatus&) const = default;
};

struct TransportShakeInfo {
  std::optional<NetInfo> LocalNet;
  std::optional<NetInfo> RemoteNet;
  std::optional<TransportNetStatus> LocalNetStatus;
  std::optional<TransportNetStatus> RemoteNetStatus;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

struct TransportPeerInfo {
  std::string LocalAddr;
  std::string RemoteAddr;
  bool Online = false;
  int32_t PeerType = 0;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
  bool operator==(const TransportPeerInfo&) const = default;
};

struct TransportForwarderInfo {
  std::string ServerAddr;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
  bool operator==(const TransportForwarderInfo&) const = default;
};

struct TransportClientInfo {
  std::string ToDeviceId;
  std::optional<TransportShakeInfo> ShakeInfo;
  std::vector<TransportPeerInfo> Peers;
  std::vector<TransportForwarderInfo> Forwarders;
  std::array<bool, 5> LastPeerStatus{};
  int32_t LastShakeTimeTick = 0;
  bool AllFinished = false;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

struct TransportStatus {
  // Absent (null) when the transport holds no link.
  std::optional<std::vector<TransportClientInfo>> Clients;
  void WriteJSON(json::Writer& w) const;
};

struct TransportStatusResponse {
  int32_t Success = 0;
  TransportStatus Result;
  void WriteJSON(json::Writer& w) const;
};

}  // namespace larimo::message
