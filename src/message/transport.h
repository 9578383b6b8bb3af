// The records of "transport.proto": echo, network information, hole punching, stream swapping
// and forwarders, with which two devices of a user build and test a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "message/message_body.h"

namespace larimo::message {

// The text of a NAT class of `NetInfo::UdpNatType` (the classic STUN classes, 0 "Test failed"
// to 8 "Symetric UDP firewall"); "Unknown" for any other code.
std::string_view UdpNatTypeText(int32_t code);

// Errors of the decoder of "transport.proto".
extern const Error ErrInvalidLengthTransport;  // "proto: negative length found during unmarshaling"
extern const Error ErrIntOverflowTransport;    // "proto: integer overflow"

// The answer to an echo: `Status` "OK" and the addresses of the connection.
class EchoResponse final : public MessageBody {
 public:
  std::string Status;
  std::string RequestAddr;
  std::string LocalAddr;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }
  const std::string& GetRequestAddr() const { return RequestAddr; }
  const std::string& GetLocalAddr() const { return LocalAddr; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(EchoResponse)
};

// The request to probe an address of the asking device with an echo.
class PingRequest final : public MessageBody {
 public:
  std::string TargetAddr;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetTargetAddr() const { return TargetAddr; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(PingRequest)
};

// A device's network addresses, exchanged at every handshake.
class NetInfo final : public MessageBody {
 public:
  std::string LocalIpv4;
  std::string ExternalIpv4;
  std::string ExternalIpv6;
  std::string UdpIp;
  int32_t LocalPort = 0;
  int32_t ExternalIpv4Port = 0;
  int32_t ExternalIpv6Port = 0;
  int32_t UdpNatType = 0;
  int32_t UdpPort = 0;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetLocalIpv4() const { return LocalIpv4; }
  const std::string& GetExternalIpv4() const { return ExternalIpv4; }
  const std::string& GetExternalIpv6() const { return ExternalIpv6; }
  const std::string& GetUdpIp() const { return UdpIp; }
  int32_t GetLocalPort() const { return LocalPort; }
  int32_t GetExternalIpv4Port() const { return ExternalIpv4Port; }
  int32_t GetExternalIpv6Port() const { return ExternalIpv6Port; }
  int32_t GetUdpNatType() const { return UdpNatType; }
  int32_t GetUdpPort() const { return UdpPort; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(NetInfo)
};

// The acknowledgement of a direct connection: `Status` "OK".
class NatConnectedResponse final : public MessageBody {
 public:
  std::string Status;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(NatConnectedResponse)
};

// One side's candidates for UDP hole punching, as JSON text.
class UdpCandicate final : public MessageBody {
 public:
  bool Initial = false;
  std::string Json;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  bool GetInitial() const { return Initial; }
  const std::string& GetJson() const { return Json; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(UdpCandicate)
};

// A request to the service for forwarders between two devices.
class FetchForwarderRequest final : public MessageBody {
 public:
  std::string FromDeviceId;
  std::string ToDeviceId;
  std::optional<NetInfo> FromNetInfo;
  std::optional<NetInfo> ToNetInfo;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetFromDeviceId() const { return FromDeviceId; }
  const std::string& GetToDeviceId() const { return ToDeviceId; }
  const std::optional<NetInfo>& GetFromNetInfo() const { return FromNetInfo; }
  const std::optional<NetInfo>& GetToNetInfo() const { return ToNetInfo; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(FetchForwarderRequest)
};

// One forwarder: its TCP address and its key block (at least 56 bytes), which
// never shows in String().
class ForwarderInfo final : public MessageBody {
 public:
  std::string ServerAddr;
  std::string ServerKey;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetServerAddr() const { return ServerAddr; }
  const std::string& GetServerKey() const { return ServerKey; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderInfo)
};

// The service's answer: the forwarders in the order to try them.
class FetchForwarderResponse final : public MessageBody {
 public:
  std::string Status;
  std::vector<ForwarderInfo> Forwarders;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }
  const std::vector<ForwarderInfo>& GetForwarders() const { return Forwarders; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(FetchForwarderResponse)
};

// A device's registration with a forwarder.
class ForwarderRegistRequest final : public MessageBody {
 public:
  std::string Id;
  std::string FromDevice;
  std::string ToDevice;
  bool Regist = false;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetId() const { return Id; }
  const std::string& GetFromDevice() const { return FromDevice; }
  const std::string& GetToDevice() const { return ToDevice; }
  bool GetRegist() const { return Regist; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderRegistRequest)
};

// The confirmation that two devices exchange end to end through a forwarder.
class ForwarderRegistResponse final : public MessageBody {
 public:
  std::string Status;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderRegistResponse)
};

// A request to another device to meet at a forwarder.
class ForwarderOverTcp final : public MessageBody {
 public:
  std::optional<ForwarderRegistRequest> Regist;
  std::optional<ForwarderInfo> Forwarder;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::optional<ForwarderRegistRequest>& GetRegist() const { return Regist; }
  const std::optional<ForwarderInfo>& GetForwarder() const { return Forwarder; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderOverTcp)
};

// Part of the schema; no exchange of this client uses it. String() shows no more of `Name`
// than of a session key.
class ForwarderConnect final : public MessageBody {
 public:
  std::string Name;
  std::string Addr;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetName() const { return Name; }
  const std::string& GetAddr() const { return Addr; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderConnect)
};

// Part of the schema; no exchange of this client uses it.
class ForwarderConnectResponse final : public MessageBody {
 public:
  std::string Status;
  std::string ForwarderKey;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }
  const std::string& GetForwarderKey() const { return ForwarderKey; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderConnectResponse)
};

// Part of the schema; no exchange of this client uses it.
class ForwarderKeepalive final : public MessageBody {
 public:
  std::string Status;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ForwarderKeepalive)
};

// The request to move live stream `Id` of the relayed session named `Name` (the session key
// "token:deviceId"; String() hides the token).
class SwapClientRequest final : public MessageBody {
 public:
  uint32_t Id = 0;
  std::string Name;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  uint32_t GetId() const { return Id; }
  const std::string& GetName() const { return Name; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(SwapClientRequest)
};

}  // namespace larimo::message
