// The module's log facilities, made on first use.
#pragma once

#include "lib/logger/logger.h"

namespace larimo::fs {

// "fs": every file-system operation the logging wrapper sees, and the watch task.
const logger::Logger& FsLog();
// "walkfs": switches logging of the operations that walks make.
const logger::Logger& WalkfsLog();

}  // namespace larimo::fs
