// The file mode word of the sync file-system layer: the platform's type bits in the high
// bits, permission bits in the low nine. Stored in sync caches and compared between scans.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::filesystem {

using Mode = uint32_t;

inline constexpr Mode ModeTypeDirectory = 0x80000000;
inline constexpr Mode ModeTypeSymbolicLink = 0x08000000;
inline constexpr Mode ModeTypeDevice = 0x04000000;
inline constexpr Mode ModeTypeNamedPipe = 0x02000000;
inline constexpr Mode ModeTypeSocket = 0x01000000;
inline constexpr Mode ModeTypeCharacterDevice = 0x00200000;
inline constexpr Mode ModeTypeIrregular = 0x00080000;
// A regular file has none of these bits.
inline constexpr Mode ModeTypeMask = 0x8F280000;
inline constexpr Mode ModePermissionsMask = 0777;

// Sets `mode` from its settings text, an octal number within 0777. `mode` is left alone on
// failure.
inline Status UnmarshalText(std::string_view text, Mode* mode) {
  Mode value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return NewError("unable to parse numeric value");
  }
  if ((value & ~ModePermissionsMask) != 0) return NewError("mode contains disallowed bits");
  *mode = value;
  return Ok();
}

}  // namespace larimo::ostrel::filesystem
