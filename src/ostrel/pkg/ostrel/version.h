// The version exchange that opens a remote-endpoint connection: each side sends a 12-byte
// block of three unsigned 32-bit big-endian numbers (major, minor, patch). Which versions
// go together is the caller's decision.
#pragma once

#include <cstdint>

#include "base/io.h"
#include "base/result.h"

namespace larimo::ostrel {

inline constexpr uint32_t kVersionMajor = 0;
inline constexpr uint32_t kVersionMinor = 10;
inline constexpr uint32_t kVersionPatch = 0;
inline constexpr size_t kVersionBlockBytes = 12;

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  bool operator==(const Version&) const = default;
};

// Writes this build's version block in one write.
Status SendVersion(Writer& stream);

// Reads exactly one version block; a stream that ends first answers its read error
// (ErrEOF or ErrUnexpectedEOF).
Result<Version> ReceiveVersion(Reader& stream);

}  // namespace larimo::ostrel
