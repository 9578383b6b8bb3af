// Key blocks: the server key, a forwarder's key and a user's transfer key arrive as byte
// strings whose first 56 bytes are a 32-byte key, an 8-byte nonce and a 16-byte seed. Bytes
// past the 56th are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace larimo::message {

inline constexpr size_t kKeyBlockSize = 56;  // bytes

struct KeyBlock {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 8> nonce;
  std::array<uint8_t, 16> seed;
};

// A key block shorter than kKeyBlockSize: unusable, refused rather than read past its end.
extern const Error& ErrShortKeyBlock;  // "key block shorter than 56 bytes"

Result<KeyBlock> ParseKeyBlock(std::string_view block);

}  // namespace larimo::message
