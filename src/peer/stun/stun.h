// Binding messages in the STUN message format, with the ICE USE-CANDIDATE attribute: the
// query of the service's STUN server for the reflexive address and the probes that two
// devices exchange while punching a UDP path. No I/O: records to datagrams and back.
// Every function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/net/packet_conn.h"
#include "base/result.h"

namespace larimo::peer::stun {

inline constexpr size_t kTidSize = 12;      // bytes
inline constexpr size_t kHeaderSize = 20;   // bytes
inline constexpr size_t kMaxAttrLen = 500;  // bytes of one attribute's value
inline constexpr uint32_t kMagic = 0x2112A442;

using Tid = std::array<uint8_t, kTidSize>;

// Message classes; the method of every message built here is kMethodBinding.
inline constexpr uint8_t kClassRequest = 0;
inline constexpr uint8_t kClassIndication = 1;
inline constexpr uint8_t kClassSuccess = 2;
inline constexpr uint8_t kClassError = 3;
inline constexpr uint16_t kMethodBinding = 1;

// An ERROR-CODE attribute as received.
struct PacketError {
  uint16_t code = 0;
  std::string reason;

  // The code's standard text ("Error %d" for others), then ": " and the reason if any.
  std::string Text() const;
  friend bool operator==(const PacketError&, const PacketError&) = default;
};

// A parsed message.
struct Packet {
  uint8_t cls = 0;
  uint16_t method = 0;
  Tid tid{};
  std::optional<net::UdpAddr> addr;  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  bool hasMac = false;               // a MESSAGE-INTEGRITY was verified
  std::string software;
  bool useCandidate = false;
  std::optional<PacketError> error;       // the message carried an ERROR-CODE
  std::optional<net::UdpAddr> alternate;  // ALTERNATE-SERVER
  std::optional<net::UdpAddr> other;      // OTHER-ADDRESS, or the older CHANGED-ADDRESS
  uint8_t change = 0;                     // CHANGE-REQUEST flags (kChangeIP, kChangePort)
};

// CHANGE-REQUEST flags: the answer is to come from the server's other IP, other port.
inline constexpr uint8_t kChangeIP = 0x04;
inline constexpr uint8_t kChangePort = 0x02;

extern const Error& ErrMalformedPacket;       // "Malformed STUN packet"
extern const Error& ErrBadMac;                // "Incorrect MAC on packet"
extern const Error& ErrMissingMac;            // "MAC expected but missing"
extern const Error& ErrUnverifiableMac;       // "MAC found but no key given"
extern const Error& ErrUnsupportedAttribute;  // "Unsupported STUN attribute" (NONCE)
extern const Error& ErrTidLength;             // "Wrong length for tid"

// A fresh transaction id from the secure random source.
Tid RandomTid();

// A binding request. With `useCandidate` it carries one USE-CANDIDATE attribute. A
// non-empty `key` adds MESSAGE-INTEGRITY (HMAC-SHA1 with that key); FINGERPRINT comes
// last unless `noFingerprint`. `tid` must hold kTidSize bytes, else ErrTidLength.
Result<std::vector<uint8_t>> BindRequest(Bytes tid, Bytes key, bool noFingerprint,
                                         bool useCandidate);
// A binding success response whose XOR-MAPPED-ADDRESS is `addr` (family IPv4 when the
// address has an IPv4 form), with OTHER-ADDRESS when `other` is an IPv4 address. Key,
// fingerprint and tid as for BindRequest.
Result<std::vector<uint8_t>> BindResponse(Bytes tid, const net::UdpAddr& addr, Bytes key,
                                          bool noFingerprint,
                                          const std::optional<net::UdpAddr>& other = std::nullopt);
// A binding request of the classic NAT-type tests: SOFTWARE when given, CHANGE-REQUEST
// when a flag is asked for, and FINGERPRINT.
Result<std::vector<uint8_t>> ChangeRequest(Bytes tid, bool changeIP, bool changePort,
                                           std::string_view software = {});

// Parses any STUN message. An empty `key` means no MESSAGE-INTEGRITY is expected; with a
// key, one must be present and match. Never reads outside `datagram`.
Result<Packet> ParsePacket(Bytes datagram, Bytes key);

}  // namespace larimo::peer::stun
