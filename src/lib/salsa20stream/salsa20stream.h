// A Salsa20 feedback stream cipher with 1024-byte blocks: block 0 is XORed with K ^ S, and
// every later block with K ^ (the ciphertext of the block before), where K is the first
// 1024 keystream bytes of Salsa20/20 for the key and nonce and S the stretched seed. Both
// ends of a connection make one stream per direction; they stay in step only while they
// process the same ciphertext bytes in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace larimo::salsa20stream {

inline constexpr size_t kBlockSize = 1024;  // bytes
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 8;
inline constexpr int kPbkdf2Iterations = 16;

class Salsa20Stream {
 public:
  Salsa20Stream(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                std::span<const uint8_t> seed, std::string_view salt, bool encrypt);
  Salsa20Stream(const Salsa20Stream&) = delete;
  Salsa20Stream& operator=(const Salsa20Stream&) = delete;

  // Processes n bytes from src into dst, continuing where the last call stopped. dst and
  // src may be the same buffer. Calls are serialised by the stream's lock.
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n);
  static constexpr size_t BlockSize() { return kBlockSize; }
  // Copies the pad that the next out.size() bytes will be XORed with; they must lie within
  // the current block. Lets a writer see its first ciphertext bytes before committing.
  void PeekPad(std::span<uint8_t> out);

 private:
  // Requires mu_.
  void Partial(uint8_t* dst, const uint8_t* src, size_t n);

  std::mutex mu_;
  const bool enc_;
  size_t pos_ = 0;
  // One allocation: the pad of the current block, the next pad being built, the current
  // block's ciphertext so far, and K.
  std::unique_ptr<uint8_t[]> mem_;
  uint8_t* tbl_;
  uint8_t* next_;
  uint8_t* pb_;
  uint8_t* k_;
};

// The key must hold at least 32 bytes and the nonce 8; the seed at most 1024. Anything
// else is a programming error that stops the process. `salt` is the salt of the seed
// stretch, the same on every peer (the deployment setting `cipherSalt`).
std::unique_ptr<Salsa20Stream> NewSalsa20Stream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> seed,
                                                std::string_view salt, bool encrypt);

}  // namespace larimo::salsa20stream
