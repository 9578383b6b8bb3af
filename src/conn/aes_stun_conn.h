// Disguised datagrams for the exchange with the service's STUN server: every datagram starts
// with eight bytes shaped like a STUN header (0x01, three random bytes, the magic cookie
// 0x2112A442) and carries the payload enciphered with AES-128 in CFB-128 mode, restarted
// from the shared initial vector for every datagram. Key and IV are the deployment settings
// `stunKey` and `stunIV`, the same in every client and in the STUN server.
#pragma once

#include <string>

#include "base/net/packet_conn.h"
#include "platform/settings/settings.h"

namespace larimo::conn {

inline constexpr size_t kStunDatagramMax = 4096;  // bytes on the wire
inline constexpr size_t kStunHeaderSize = 8;      // bytes
inline constexpr size_t kStunPayloadMax = kStunDatagramMax - kStunHeaderSize;

extern const Error& ErrBufferOverflow;  // "buffer overflow": a payload above 4088 bytes

// Wraps `pc`. Reads and writes may run at once on two tasks. A received datagram under
// eight bytes reads as an empty payload; a payload larger than the caller's buffer is
// ErrShortBuffer and nothing is written past the buffer.
net::PacketConnPtr NewAESStunConn(net::PacketConnPtr pc, const platform::Settings& settings);
// The same with an explicit 16-byte key and IV (tests, and a STUN server stand-in).
net::PacketConnPtr NewAESStunConnWithKey(net::PacketConnPtr pc, const std::string& key,
                                         const std::string& iv);

}  // namespace larimo::conn
