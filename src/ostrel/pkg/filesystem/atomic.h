// Replacing a file's content all at once.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/filesystem/mode.h"

namespace larimo::ostrel::filesystem {

// Prefix of the temporary file WriteFileAtomic writes beside its target.
inline constexpr std::string_view kAtomicWriteTemporaryNamePrefix =
    ".ostrel-temporary-atomic-write";

// Writes `data` to a temporary file beside `path`, gives it `mode`, flushes it to the disk,
// renames it over `path` and flushes the folder: readers see the old file or the new one,
// never a part, also after a crash, and once this returns the new one survives a power loss. The
// temporary file is removed on every failure after its creation.
Status WriteFileAtomic(std::string_view path, std::string_view data, Mode mode);

}  // namespace larimo::ostrel::filesystem
