/*
 * Decides whether an address text may be dialled. CheckPeerAddr splits it into host and port,
 * parses the host as literal IPv4 or else IPv6, and lets the matching classifier sort the raw
 * bytes into usable, loopback or refused. The IPv6 classifier passes IPv4-mapped addresses on to
 * the IPv4 one, so that both spellings of an address get the same verdict. No state is kept
 * between calls.
 */
#include "transport/peer_addr.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/net/addr.h"

namespace larimo::transport {

const Error& ErrPeerAddr = *new Error(NewError("peer address not allowed"));

namespace {

enum class Kind { kUsable, kLoopback, kRefused };

Kind ClassifyV4(const uint8_t* b) {
  uint32_t ip = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (b[0] == 0) return Kind::kRefused;              // 0.0.0.0/8: this network, unspecified
  if ((b[0] & 0xf0) == 0xe0) return Kind::kRefused;  // 224.0.0.0/4: multicast
  if (ip == 0xffffffffu) return Kind::kRefused;      // limited broadcast
  if (b[0] == 127) return Kind::kLoopback;
  return Kind::kUsable;
}

Kind ClassifyV6(const uint8_t* b) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped.data(), kMapped.size()) == 0) return ClassifyV4(b + 12);
  if (b[0] == 0xff) return Kind::kRefused;  // multicast
  bool zeroHead = true;
  for (int i = 0; i < 15; ++i) zeroHead = zeroHead && b[i] == 0;
  if (zeroHead && b[15] == 0) return Kind::kRefused;   // ::
  if (zeroHead && b[15] == 1) return Kind::kLoopback;  // ::1
  return Kind::kUsable;
}

}  // namespace

Status CheckPeerAddr(std::string_view addr, bool allowLoopback) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok() || hp->port == 0) return Wrapf(ErrPeerAddr, "{}", addr);
  std::array<uint8_t, 16> b{};
  Kind kind;
  if (::inet_pton(AF_INET, hp->host.c_str(), b.data()) == 1) {
    kind = ClassifyV4(b.data());
  } else if (::inet_pton(AF_INET6, hp->host.c_str(), b.data()) == 1) {
    kind = ClassifyV6(b.data());
  } else {
    return Wrapf(ErrPeerAddr, "{}", addr);
  }
  if (kind == Kind::kRefused || (kind == Kind::kLoopback && !allowLoopback)) {
    return Wrapf(ErrPeerAddr, "{}", addr);
  }
  return Ok();
}

}  // namespace larimo::transport
