// Symbolic-link targets that every platform of a session can hold.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::sync {

// The target of the link at synchronization path `path` with "/" as separator, provided it
// stays inside the synchronization root: fails "target empty", "target too long" (248
// bytes or more), "colon in target (absolute or unsupported path)", "target is absolute",
// "target references location outside synchronization root".
Result<std::string> normalizeSymlinkAndEnsurePortable(std::string_view path,
                                                      std::string_view target);

}  // namespace larimo::ostrel::sync
