// MD5 digests of many blocks of one length at once: sixteen side by side in 512-bit vectors
// where the CPU has them, else one after another with the plain hasher. Block signatures of
// a large file are the case this is for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/md5.h"

namespace larimo::utils {

// The digests of the `count` blocks of `len` bytes laid one after another at `data`, into
// out[0..count). `plain` hashes what the vectors do not take.
void Md5Blocks(const uint8_t* data, size_t len, size_t count, Md5Digest* out, Md5& plain);

// Whether Md5Blocks uses the vectors on this CPU (for tests and benchmarks).
bool Md5BlocksVectored();

}  // namespace larimo::utils
