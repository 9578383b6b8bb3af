// Random numbers. The process-wide generator (seeded from the clock, locked) serves
// non-secret picks; SecureRandom (OpenSSL) serves keys, prefixes, UUIDs and tokens.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace larimo {

int64_t RandInt63();
// Uniform in [0, n); n must be positive.
int RandIntn(int n);
int64_t RandInt63n(int64_t n);
uint32_t RandUint32();
double RandFloat64();

// Fills `out` from the operating system's secure source; aborts if that source fails,
// since no caller can continue safely without it.
void SecureRandom(std::span<uint8_t> out);
std::string SecureRandomBytes(size_t n);
// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();

}  // namespace larimo
