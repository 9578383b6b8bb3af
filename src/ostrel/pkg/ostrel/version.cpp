/*
 * Exchanges version numbers as three big-endian 32-bit values, major, minor and patch, at the
 * start of a zeroed fixed-size block. Receiving only decodes; comparing versions is left to the
 * caller.
 */
#include "ostrel/pkg/ostrel/version.h"

#include <array>

namespace larimo::ostrel {

namespace {

void PutBigEndian32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

uint32_t BigEndian32(const uint8_t* in) {
  // Widened before shifting, since a byte of 128 or more shifted by 24 as int would reach the sign
  // bit; bytes 0, 0, 1, 2 give 258.
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

}  // namespace

Status SendVersion(Writer& stream) {
  std::array<uint8_t, kVersionBlockBytes> block{};
  PutBigEndian32(block.data(), kVersionMajor);
  PutBigEndian32(block.data() + 4, kVersionMinor);
  PutBigEndian32(block.data() + 8, kVersionPatch);
  return stream.Write(block);
}

Result<Version> ReceiveVersion(Reader& stream) {
  std::array<uint8_t, kVersionBlockBytes> block{};
  if (auto st = ReadFull(stream, block); !st) return st.error();
  return Version{BigEndian32(block.data()), BigEndian32(block.data() + 4),
                 BigEndian32(block.data() + 8)};
}

}  // namespace larimo::ostrel
