// Byte counts as short texts for the user: "1023B", "1K", "1023K", "1M", ... "7E".
#pragma once

#include <cstdint>
#include <string>

namespace larimo::utils {

// Below 1024 (negative counts included) the count and "B"; otherwise the count divided by
// the largest power of 1024 that keeps the quotient at least 1, cut toward zero, and the
// unit letter from "KMGTPE". No fraction, no blank.
std::string ByteCountBinary(int64_t n);

}  // namespace larimo::utils
