/*
 * Draws from two separate sources: one Mersenne Twister shared by the process and used under a
 * single mutex, and OpenSSL's generator. The Twister's output is predictable, so secrets must come
 * from the second. NewUUID takes 16 bytes from OpenSSL, and UUIDv4Text stamps and formats them.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <random>

#include "base/error.h"
#include "base/uuid.h"

namespace larimo {
namespace {

std::mutex& GenMu() {
  static std::mutex mu;
  return mu;
}

// The returned engine does no locking of its own: hold GenMu while drawing from it.
std::mt19937_64& Gen() {
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}

}  // namespace

int64_t RandInt63() {
  std::lock_guard<std::mutex> lock(GenMu());
  // Dropping one bit leaves 63, so the result is never negative.
  return static_cast<int64_t>(Gen()() >> 1);
}

int64_t RandInt63n(int64_t n) {
  if (n <= 0) Fatal("RandInt63n: n must be positive");
  // Both bounds are inclusive, hence n - 1; with n = 1 the result is 0.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard<std::mutex> lock(GenMu());
  return dist(Gen());
}

int RandIntn(int n) { return static_cast<int>(RandInt63n(n)); }

uint32_t RandUint32() {
  std::lock_guard<std::mutex> lock(GenMu());
  return static_cast<uint32_t>(Gen()() >> 32);
}

double RandFloat64() {
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard<std::mutex> lock(GenMu());
  return dist(Gen());
}

void SecureRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    Fatal("secure random source failed");
  }
}

std::string SecureRandomBytes(size_t n) {
  std::string s(n, '\0');
  SecureRandom({reinterpret_cast<uint8_t*>(s.data()), n});
  return s;
}

std::string UUIDv4Text(uint8_t (&b)[16]) {
  // Sets the version and variant bits in the caller's own array: 0xff in b[6] becomes 0x4f, and
  // 0xff in b[8] becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string NewUUID() {
  uint8_t b[16];
  SecureRandom(b);
  return UUIDv4Text(b);
}

}  // namespace larimo
