// The update applier: replaces the running executable with a downloaded one in one step.
// The download is streamed into a new file beside the target (same folder, so the final
// rename never crosses file systems), its SHA-256 compared with the expected one, made
// executable, synced, and renamed over the target; the folder is synced after. On any
// failure the new file is removed and the target is left as it was, byte for byte.
//
// The running process keeps executing its old image: the kernel holds the replaced file
// until the process ends, so /proc/self/exe then names a deleted file. A restart must run
// the path resolved at start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace larimo::platform {

// A download longer than this is refused before it fills the disk.
inline constexpr int64_t kMaxUpdateBytes = int64_t{512} << 20;

extern const Error& ErrUpdateChecksum;  // "update checksum mismatch"
extern const Error& ErrUpdateTooLarge;  // "update too large"

// Reads `body` to its end. `sha256` is the expected digest (32 bytes).
Status ApplyUpdate(Reader& body, std::span<const uint8_t> sha256, const std::string& target);

}  // namespace larimo::platform
