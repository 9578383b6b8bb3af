/*
 * Enciphers or deciphers a byte stream by XORing it with a pad that is rebuilt from K and the
 * ciphertext at each block's end. The constructor prepares K and the first pad. XORKeyStream then
 * lets Partial finish a begun block, runs whole blocks directly and hands the remainder to
 * Partial. The position and the ciphertext so far survive between calls, so the way data is cut
 * into calls does not change the result. Streams share nothing but the cache of stretched seeds,
 * which has a lock of its own.
 */
#include "lib/salsa20stream/salsa20stream.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"

namespace larimo::salsa20stream {
namespace {

// out = a ^ b over whole 8-byte words; n is a multiple of 8 for every caller.
inline void Xor(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Going through memcpy allows buffers of any alignment. Both words are loaded before the
    // store, so `out` may be the same buffer as `a` or `b`.
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; i++) out[i] = a[i] ^ b[i];
}

// dst = src ^ pad over n bytes, and the ciphertext (dst when enciphering, src when
// deciphering) copied to ct. Each word is read before it is written, so dst may be src.
template <bool kEnc>
inline void XorKeeping(uint8_t* dst, const uint8_t* src, const uint8_t* pad, uint8_t* ct,
                       size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, p;
    std::memcpy(&x, src + i, 8);
    std::memcpy(&p, pad + i, 8);
    const uint64_t y = x ^ p;
    std::memcpy(dst + i, &y, 8);
    std::memcpy(ct + i, kEnc ? &y : &x, 8);
  }
  // The tail of fewer than eight bytes: n = 13 takes one word above and five bytes here.
  for (; i < n; i++) {
    const uint8_t x = src[i];
    const uint8_t y = x ^ pad[i];
    dst[i] = y;
    ct[i] = kEnc ? y : x;
  }
}

// Seed stretches, remembered: every header and encrypted connection of one key block
// stretches the same seed, and PBKDF2 dominates the cost of making a stream.
constexpr size_t kStretchCacheEntries = 32;

// `mu` guards `entries`, whose keys are the seed, a zero byte and the salt.
struct StretchCache {
  std::mutex mu;
  std::map<std::string, std::array<uint8_t, kBlockSize>> entries;
};

void StretchSeed(std::span<const uint8_t> seed, std::string_view salt, uint8_t out[kBlockSize]) {
  // Never deleted, so a stream made while the process exits still finds it.
  static StretchCache* cache = new StretchCache();
  std::string key(reinterpret_cast<const char*>(seed.data()), seed.size());
  // The separator keeps seed "ab" with salt "c" apart from seed "a" with salt "bc".
  key += '\0';
  key += salt;
  {
    std::lock_guard<std::mutex> lock(cache->mu);
    auto it = cache->entries.find(key);
    if (it != cache->entries.end()) {
      std::memcpy(out, it->second.data(), kBlockSize);
      return;
    }
  }
  // Runs without the lock, so a slow stretch does not hold up other streams. Two threads may
  // compute the same entry; both store equal bytes.
  if (PKCS5_PBKDF2_HMAC_SHA1(
          reinterpret_cast<const char*>(seed.data()), static_cast<int>(seed.size()),
          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
          kPbkdf2Iterations, static_cast<int>(kBlockSize), out) != 1) {
    Fatal("salsa20stream: PBKDF2 failed");
  }
  std::lock_guard<std::mutex> lock(cache->mu);
  // The map is ordered by key, so the entry dropped has the smallest key and need not be the
  // oldest.
  if (cache->entries.size() >= kStretchCacheEntries) cache->entries.erase(cache->entries.begin());
  std::memcpy(cache->entries[key].data(), out, kBlockSize);
}

}  // namespace

Salsa20Stream::Salsa20Stream(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> seed, std::string_view salt, bool encrypt)
    : enc_(encrypt), mem_(new uint8_t[4 * kBlockSize]) {
  // libsodium takes the key and nonce as bare pointers, so their lengths must be checked before
  // the call. Bytes beyond 32 and 8 are ignored.
  if (key.size() < kKeySize) Fatal("salsa20stream: key shorter than 32 bytes");
  if (nonce.size() < kNonceSize) Fatal("salsa20stream: nonce shorter than 8 bytes");
  if (seed.size() > kBlockSize) Fatal("salsa20stream: seed longer than 1024 bytes");
  tbl_ = mem_.get();
  next_ = tbl_ + kBlockSize;
  pb_ = next_ + kBlockSize;
  k_ = pb_ + kBlockSize;
  // Runs once per process. sodium_init returns 1 when the library was already started, so only a
  // negative value is a failure.
  static const int sodium_ok = sodium_init();
  if (sodium_ok < 0) Fatal("salsa20stream: libsodium failed to start");
  crypto_stream_salsa20(k_, kBlockSize, nonce.data(), key.data());
  uint8_t s[kBlockSize];
  // A seed of exactly one block is used as it is, and the salt then plays no part.
  if (seed.size() == kBlockSize) {
    std::memcpy(s, seed.data(), kBlockSize);
  } else {
    StretchSeed(seed, salt, s);
  }
  Xor(tbl_, k_, s, kBlockSize);
}

// Both callers pass no more than the rest of the current block, so the loop body runs at most once
// per call.
void Salsa20Stream::Partial(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0) {
    const size_t m = std::min(n, kBlockSize - pos_);
    if (enc_) {
      XorKeeping<true>(dst, src, tbl_ + pos_, pb_ + pos_, m);
    } else {
      XorKeeping<false>(dst, src, tbl_ + pos_, pb_ + pos_, m);
    }
    pos_ += m;
    // The pad is rebuilt as soon as the block fills, so between calls tbl_ + pos_ is the pad of
    // the next byte. PeekPad and the whole-block loop rely on this.
    if (pos_ == kBlockSize) {
      Xor(tbl_, k_, pb_, kBlockSize);
      pos_ = 0;
    }
    dst += m;
    src += m;
    n -= m;
  }
}

void Salsa20Stream::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pos_ != 0) {
    size_t head = std::min(n, kBlockSize - pos_);
    Partial(dst, src, head);
    dst += head;
    src += head;
    n -= head;
  }
  // pos_ is 0 whenever this loop runs. pb_ is left alone, since the next pad is taken straight
  // from the ciphertext.
  while (n >= kBlockSize) {
    if (enc_) {
      Xor(dst, src, tbl_, kBlockSize);
      // Must follow the line above, which puts the ciphertext into dst.
      Xor(tbl_, k_, dst, kBlockSize);
    } else {
      // The next pad comes from the ciphertext, which dst may overwrite.
      Xor(next_, k_, src, kBlockSize);
      Xor(dst, src, tbl_, kBlockSize);
      // Makes the new pad current without copying a block.
      std::swap(tbl_, next_);
    }
    dst += kBlockSize;
    src += kBlockSize;
    n -= kBlockSize;
  }
  if (n > 0) Partial(dst, src, n);
}

void Salsa20Stream::PeekPad(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(mu_);
  // At pos_ 1000 at most 24 bytes can be seen; the pad after them depends on ciphertext not yet
  // made. pos_ does not move.
  if (pos_ + out.size() > kBlockSize) Fatal("salsa20stream: peek past the current block");
  std::memcpy(out.data(), tbl_ + pos_, out.size());
}

std::unique_ptr<Salsa20Stream> NewSalsa20Stream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> seed,
                                                std::string_view salt, bool encrypt) {
  return std::make_unique<Salsa20Stream>(key, nonce, seed, salt, encrypt);
}

}  // namespace larimo::salsa20stream
