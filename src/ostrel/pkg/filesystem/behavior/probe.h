// What a file system keeps: executable bits, and names as written or decomposed.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/filesystem/behavior/probe_mode.h"
#include "ostrel/pkg/filesystem/directory.h"

namespace larimo::ostrel::filesystem::behavior {

// Prefix of the file a probe creates for a moment.
inline constexpr std::string_view kProbeFileNamePrefix = ".ostrel-temporary-behavior-test";

// Whether files in `directory` keep their executable bits. ProbeModeAssume answers true
// (the file systems of this platform do); ProbeModeProbe creates a file, sets its owner
// execute bit and reads it back. Any other mode is a programming error.
Result<bool> PreservesExecutability(Directory& directory, ProbeMode mode);
// The same for the directory at `path`.
Result<bool> PreservesExecutabilityByPath(std::string_view path, ProbeMode mode);

// Whether names are stored decomposed: never on this platform, without touching the disk.
// Any mode other than ProbeModeProbe and ProbeModeAssume is a programming error.
Result<bool> DecomposesUnicode(Directory& directory, ProbeMode mode);

}  // namespace larimo::ostrel::filesystem::behavior
