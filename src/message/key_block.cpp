/*
 * Splits a byte string at fixed offsets into key (0 to 31), nonce (32 to 39) and seed (40 to 55),
 * after checking its length.
 */
#include "message/key_block.h"

#include <cstring>

namespace larimo::message {

const Error& ErrShortKeyBlock = *new Error(NewError("key block shorter than 56 bytes"));

Result<KeyBlock> ParseKeyBlock(std::string_view block) {
  if (block.size() < kKeyBlockSize) return ErrShortKeyBlock;
  KeyBlock k;
  std::memcpy(k.key.data(), block.data(), 32);
  std::memcpy(k.nonce.data(), block.data() + 32, 8);
  std::memcpy(k.seed.data(), block.data() + 40, 16);
  return k;
}

}  // namespace larimo::message
