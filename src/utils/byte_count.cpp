/*
 * Compares quotients, so the divisor never overflows: the largest int64_t stops at exp 5 as "7E".
 */
#include "utils/byte_count.h"

namespace larimo::utils {

std::string ByteCountBinary(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return std::to_string(n) + "B";
  int64_t div = kUnit;
  int exp = 0;
  while (n / div >= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return std::to_string(n / div) + "KMGTPE"[exp];
}

}  // namespace larimo::utils
