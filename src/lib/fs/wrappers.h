// The error file system and the logging wrapper.
#pragma once

#include <string_view>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

// A file system whose every operation fails with `err` (false for the two questions);
// Type and URI give back what was asked for. NewFilesystem hands it out for an unknown
// type, so the caller still gets an object that says why nothing can be done.
FilesystemPtr NewErrorFilesystem(Error err, FilesystemType type, std::string_view uri);

// Passes every operation to `inner` and then writes one debug line on the facility "fs":
// the caller, the type, the URI, the operation and its arguments and results. Lchown,
// SameFile, Type and URI pass through without a line. Results are never changed.
FilesystemPtr NewLogFilesystem(FilesystemPtr inner);

}  // namespace larimo::fs
