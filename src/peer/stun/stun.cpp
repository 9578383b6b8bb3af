/*
 * Turns message fields into datagrams and datagrams into a Packet, keeping no state between calls.
 * The three builders check the tid, gather attributes in one byte vector and pass it to Build,
 * which adds the header, the MAC and the checksum. ParsePacket goes the other way: it checks the
 * frame, then the checksum, then walks the attributes until a verified MAC or the end. Order
 * matters on both sides, because the MAC covers only what precedes it while the checksum covers
 * the MAC too. BindResponse and ReadAddress apply the same XOR mask, so a change to one needs the
 * same change in the other.
 */
#include "peer/stun/stun.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

#include "base/random.h"

namespace larimo::peer::stun {

// The heap objects are never deleted, so these references stay usable while other statics are
// destroyed at exit.
const Error& ErrMalformedPacket = *new Error(NewError("Malformed STUN packet"));
const Error& ErrBadMac = *new Error(NewError("Incorrect MAC on packet"));
const Error& ErrMissingMac = *new Error(NewError("MAC expected but missing"));
const Error& ErrUnverifiableMac = *new Error(NewError("MAC found but no key given"));
const Error& ErrUnsupportedAttribute = *new Error(NewError("Unsupported STUN attribute"));
const Error& ErrTidLength = *new Error(NewError("Wrong length for tid"));

namespace {

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrChangeRequest = 0x0003;
constexpr uint16_t kAttrChangedAddress = 0x0005;
constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrMessageIntegrity = 0x0008;
constexpr uint16_t kAttrErrorCode = 0x0009;
constexpr uint16_t kAttrUnknownAttributes = 0x000A;
constexpr uint16_t kAttrRealm = 0x0014;
constexpr uint16_t kAttrNonce = 0x0015;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrUseCandidate = 0x0025;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrAlternateServer = 0x8023;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint16_t kAttrOtherAddress = 0x802C;

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kMacSize = 20;        // bytes of HMAC-SHA1
// Type and length take 4 bytes, the CRC another 4.
constexpr size_t kFingerprintLen = 8;  // bytes of the whole attribute

constexpr uint16_t kTypeBindRequest = 0x0001;
constexpr uint16_t kTypeBindSuccess = 0x0101;

// Network byte order. The caller must have checked that the bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Widening before the shift matters: a byte of 0x80 or more shifted left by 24 as an int would
  // reach the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
void Append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  // The inner call with a null buffer returns zlib's starting value for a CRC.
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

// HMAC-SHA1 over `a` then `b`.
std::array<uint8_t, kMacSize> HmacSha1(Bytes key, Bytes a, Bytes b) {
  // The one-shot HMAC call takes a single buffer, so both parts are joined first.
  std::vector<uint8_t> msg;
  msg.reserve(a.size() + b.size());
  msg.insert(msg.end(), a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  std::array<uint8_t, kMacSize> out{};
  unsigned int n = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
           &n) == nullptr ||
      n != kMacSize) {
    Fatal("HMAC-SHA1 failed");
  }
  return out;
}

// The header and `attrs`, then MESSAGE-INTEGRITY (with a key) and FINGERPRINT (unless
// left out). The length field covers what follows the header at each step, as the far
// side recomputes it.
std::vector<uint8_t> Build(uint16_t type, Bytes tid, std::vector<uint8_t> attrs, Bytes key,
                           bool noFingerprint) {
  uint8_t header[kHeaderSize];
  Put16(header, type);
  Put32(header + 4, kMagic);
  // Copies 12 bytes without looking at tid.size(), so each builder rejects other lengths before it
  // comes here.
  std::memcpy(header + 8, tid.data(), kTidSize);
  if (!key.empty()) {
    // The MAC is computed over a header that already counts the MAC attribute but not the
    // fingerprint. With one USE-CANDIDATE the length is 4 + 4 + 20 = 28 here and becomes 36 below
    // once the fingerprint is counted.
    Put16(header + 2, static_cast<uint16_t>(attrs.size() + 4 + kMacSize));
    auto mac = HmacSha1(key, Bytes(header, kHeaderSize), attrs);
    Append16(attrs, kAttrMessageIntegrity);
    Append16(attrs, kMacSize);
    attrs.insert(attrs.end(), mac.begin(), mac.end());
  }
  // The final length must be in place before the CRC is taken, since the CRC runs over the header
  // as well.
  Put16(header + 2, static_cast<uint16_t>(attrs.size() + (noFingerprint ? 0 : kFingerprintLen)));
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + attrs.size() + kFingerprintLen);
  out.insert(out.end(), header, header + kHeaderSize);
  out.insert(out.end(), attrs.begin(), attrs.end());
  if (!noFingerprint) {
    uint32_t crc = Crc32(out.data(), out.size()) ^ kFingerprintXor;
    Append16(out, kAttrFingerprint);
    Append16(out, 4);
    out.resize(out.size() + 4);
    Put32(out.data() + out.size() - 4, crc);
  }
  return out;
}

// An address value: reserved byte, family, port, 4 or 16 address bytes. With `mask` (the
// message from its byte 4 on: magic cookie, then tid) the port and address are XOR-ed.
std::optional<net::UdpAddr> ReadAddress(Bytes v, const uint8_t* mask) {
  // Returns nullopt for a bad size or family, which ParsePacket reports as a malformed packet.
  if (v.size() != 8 && v.size() != 20) return std::nullopt;
  const uint8_t family = v[1];
  const size_t ipLen = family == 1 ? 4 : family == 2 ? 16 : 0;
  // Size and family must agree: 20 bytes with family 1 fail, because IPv4 needs exactly 4 + 4.
  if (ipLen == 0 || v.size() != 4 + ipLen) return std::nullopt;
  net::UdpAddr a;
  a.port = Get16(v.data() + 2);
  // The port is XOR-ed with the top half of the cookie: 0x2C84 ^ 0x2112 = 0x0D96, port 3478.
  if (mask != nullptr) a.port ^= static_cast<uint16_t>(kMagic >> 16);
  uint8_t ip[16];
  // Reads up to 16 mask bytes, which from message byte 4 end exactly at the end of the 20-byte
  // header.
  for (size_t i = 0; i < ipLen; i++) ip[i] = v[4 + i] ^ (mask != nullptr ? mask[i] : 0);
  static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ipLen == 16 && std::memcmp(ip, kV4Mapped, 12) != 0) {
    a.v6 = true;
    std::memcpy(a.ip.data(), ip, 16);
  } else {
    // An IPv4-mapped IPv6 address reads as IPv4, as everywhere else in net.
    std::memcpy(a.ip.data(), ipLen == 16 ? ip + 12 : ip, 4);
  }
  return a;
}

}  // namespace

std::string PacketError::Text() const {
  std::string text;
  switch (code) {
    case 300:
      text = "Try Alternate";
      break;
    case 400:
      text = "Bad Request";
      break;
    case 401:
      text = "Unauthorized";
      break;
    case 420:
      text = "Unknown Attribute(s)";
      break;
    case 438:
      text = "Stale Nonce";
      break;
    case 500:
      text = "Internal Server Error";
      break;
    default:
      text = fmt::format("Error {}", code);
  }
  if (!reason.empty()) text = fmt::format("{}: {}", text, reason);
  return text;
}

Tid RandomTid() {
  Tid tid;
  SecureRandom(tid);
  return tid;
}

Result<std::vector<uint8_t>> BindRequest(Bytes tid, Bytes key, bool noFingerprint,
                                         bool useCandidate) {
  if (tid.size() != kTidSize) return ErrTidLength;
  std::vector<uint8_t> attrs;
  if (useCandidate) {
    Append16(attrs, kAttrUseCandidate);
    // A zero length: the attribute has no value, its presence is the whole signal.
    Append16(attrs, 0);
  }
  return Build(kTypeBindRequest, tid, std::move(attrs), key, noFingerprint);
}

Result<std::vector<uint8_t>> BindResponse(Bytes tid, const net::UdpAddr& addr, Bytes key,
                                          bool noFingerprint,
                                          const std::optional<net::UdpAddr>& other) {
  if (tid.size() != kTidSize) return ErrTidLength;
  uint8_t ip[16];
  size_t ipLen = 16;
  static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Reduces the address to 4 or 16 raw bytes. ipLen then decides the family, the attribute length
  // and how much of the mask is used.
  if (!addr.v6) {
    std::memcpy(ip, addr.ip.data(), 4);
    ipLen = 4;
  } else if (std::memcmp(addr.ip.data(), kV4Mapped, 12) == 0) {
    std::memcpy(ip, addr.ip.data() + 12, 4);
    ipLen = 4;
  } else {
    std::memcpy(ip, addr.ip.data(), 16);
  }
  uint8_t mask[16];
  // Lays out the mask like bytes 4 to 19 of the finished message, where the parser takes it from.
  Put32(mask, kMagic);
  std::memcpy(mask + 4, tid.data(), kTidSize);
  std::vector<uint8_t> attrs;
  Append16(attrs, kAttrXorMappedAddress);
  Append16(attrs, static_cast<uint16_t>(4 + ipLen));
  attrs.push_back(0);
  attrs.push_back(ipLen == 4 ? 1 : 2);
  Append16(attrs, addr.port ^ static_cast<uint16_t>(kMagic >> 16));
  for (size_t i = 0; i < ipLen; i++) attrs.push_back(ip[i] ^ mask[i]);
  // Written in plain form, without the mask. An IPv6 `other` is left out and no error is returned.
  if (other && !other->v6) {
    Append16(attrs, kAttrOtherAddress);
    Append16(attrs, 8);
    attrs.push_back(0);
    attrs.push_back(1);
    Append16(attrs, other->port);
    attrs.insert(attrs.end(), other->ip.begin(), other->ip.begin() + 4);
  }
  return Build(kTypeBindSuccess, tid, std::move(attrs), key, noFingerprint);
}

Result<std::vector<uint8_t>> ChangeRequest(Bytes tid, bool changeIP, bool changePort,
                                           std::string_view software) {
  if (tid.size() != kTidSize) return ErrTidLength;
  // The same limit that ParsePacket puts on a value, so a message built here can be parsed there.
  if (software.size() > kMaxAttrLen) return ErrMalformedPacket;
  std::vector<uint8_t> attrs;
  if (!software.empty()) {
    Append16(attrs, kAttrSoftware);
    Append16(attrs, static_cast<uint16_t>(software.size()));
    attrs.insert(attrs.end(), software.begin(), software.end());
    // The length field above excludes this padding: 10 bytes of text are declared as 10 and
    // followed by 2 zeros. The outer modulo turns a padding of 4 into 0.
    attrs.resize(attrs.size() + (4 - software.size() % 4) % 4);
  }
  if (changeIP || changePort) {
    Append16(attrs, kAttrChangeRequest);
    Append16(attrs, 4);
    Append16(attrs, 0);
    Append16(attrs,
             static_cast<uint16_t>((changeIP ? kChangeIP : 0) | (changePort ? kChangePort : 0)));
  }
  return Build(kTypeBindRequest, tid, std::move(attrs), {}, false);
}

Result<Packet> ParsePacket(Bytes datagram, Bytes key) {
  const size_t n = datagram.size();
  const uint8_t* msg = datagram.data();
  // Must come before the header reads below. After it, the type, length, cookie and tid are all
  // within the datagram.
  if (n < kHeaderSize) return ErrMalformedPacket;
  const uint16_t type = Get16(msg);
  const size_t length = Get16(msg + 2);
  // The two top bits of the type must be zero, and the length must account for every byte after
  // the header, so trailing bytes are refused.
  if (type >= 0x4000 || n != length + kHeaderSize || Get32(msg + 4) != kMagic) {
    return ErrMalformedPacket;
  }
  size_t end = n;  // attributes end here; a verified fingerprint is cut off
  // The fingerprint is looked for only in the last 8 bytes. The length test keeps that window
  // behind the header.
  if (length >= kFingerprintLen && Get16(msg + n - 8) == kAttrFingerprint &&
      Get16(msg + n - 6) == 4) {
    if (Get32(msg + n - 4) != (Crc32(msg, n - 8) ^ kFingerprintXor)) return ErrMalformedPacket;
    end = n - kFingerprintLen;
  }

  Packet p;
  // The class bits sit inside the type at bits 4 and 8, with the method bits packed around them.
  // 0x0111 gives class 1 | 2 = 3 and method 1.
  p.cls = static_cast<uint8_t>((type >> 4 & 1) | (type >> 7 & 2));
  p.method = static_cast<uint16_t>((type & 0x000F) | (type >> 1 & 0x0070) | (type >> 2 & 0x0F80));
  std::memcpy(p.tid.data(), msg + 8, kTidSize);

  bool haveXor = false;
  size_t pos = kHeaderSize;
  while (pos < end) {
    if (end - pos < 4) return ErrMalformedPacket;
    const uint16_t atype = Get16(msg + pos);
    const size_t alen = Get16(msg + pos + 2);
    const size_t start = pos;
    pos += 4;
    // Comparing with end - pos cannot wrap, since at least 4 bytes were left before pos moved past
    // the attribute header.
    if (alen > kMaxAttrLen || alen > end - pos) return ErrMalformedPacket;
    Bytes v(msg + pos, alen);
    pos += alen;
    // Padding is clamped to what is left, so a last attribute without its full padding is
    // accepted.
    pos += std::min((4 - alen % 4) % 4, end - pos);

    switch (atype) {
      case kAttrMappedAddress: {
        auto a = ReadAddress(v, nullptr);
        if (!a) return ErrMalformedPacket;
        // The XOR-ed address wins in either order, but a plain one that comes later must still be
        // well formed.
        if (!haveXor) p.addr = a;
        break;
      }
      case kAttrXorMappedAddress: {
        auto a = ReadAddress(v, msg + 4);
        if (!a) return ErrMalformedPacket;
        p.addr = a;
        haveXor = true;
        break;
      }
      case kAttrChangedAddress:
      case kAttrOtherAddress: {
        auto a = ReadAddress(v, nullptr);
        if (!a) return ErrMalformedPacket;
        p.other = a;
        break;
      }
      case kAttrChangeRequest:
        if (v.size() != 4) return ErrMalformedPacket;
        p.change = static_cast<uint8_t>(v[3] & (kChangeIP | kChangePort));
        break;
      case kAttrAlternateServer: {
        auto a = ReadAddress(v, nullptr);
        if (!a) return ErrMalformedPacket;
        p.alternate = a;
        break;
      }
      case kAttrErrorCode:
        if (v.size() < 4) return ErrMalformedPacket;
        // The code is split into hundreds and remainder: bytes 4 and 20 give 420.
        p.error = PacketError{static_cast<uint16_t>(v[2] * 100 + v[3]),
                              std::string(v.begin() + 4, v.end())};
        break;
      case kAttrSoftware:
        p.software.assign(v.begin(), v.end());
        break;
      case kAttrUseCandidate:
        p.useCandidate = true;
        break;
      case kAttrNonce:
        return ErrUnsupportedAttribute;
      // A matching fingerprint at the end was cut off above, so one met here is misplaced or has
      // the wrong length.
      case kAttrFingerprint:
        return ErrMalformedPacket;
      case kAttrMessageIntegrity: {
        if (key.empty()) return ErrUnverifiableMac;
        uint8_t header[kHeaderSize];
        std::memcpy(header, msg, kHeaderSize);
        // Restores the length the sender had when it computed the MAC, ending at this attribute.
        // With the MAC at byte 24 that is 24 + 4 + 20 - 20 = 28. A copy is edited, as the datagram
        // is read-only.
        Put16(header + 2, static_cast<uint16_t>(start + 4 + alen - kHeaderSize));
        auto mac = HmacSha1(key, Bytes(header, kHeaderSize),
                            Bytes(msg + kHeaderSize, start - kHeaderSize));
        // The length test comes first so that the comparison cannot run past a shorter value.
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (alen != kMacSize || CRYPTO_memcmp(mac.data(), v.data(), kMacSize) != 0) {
          return ErrBadMac;
        }
        p.hasMac = true;
        // Stops here because the MAC does not cover what follows it.
        return p;
      }
      case kAttrUsername:
      case kAttrUnknownAttributes:
      case kAttrRealm:
      // Unknown types are skipped without an error, whatever their number.
      default:
        break;
    }
  }
  // A MAC either returned or failed inside the loop, so getting here means none was found.
  if (!key.empty()) return ErrMissingMac;
  return p;
}

}  // namespace larimo::peer::stun
