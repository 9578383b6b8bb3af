// The in-memory file system (type "fake").
#pragma once

#include <string_view>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

// The in-memory file system for `uri`: one per URL path, made on first use and kept for
// the life of the process. The query may ask for a generated tree: files=N, maxsize=MiB,
// sizeavg=bytes, seed=S (see fakefs.cpp). File contents are computed from each file's
// name and position, never stored: the same file always reads the same bytes.
FilesystemPtr NewFakeFilesystem(std::string_view uri);

}  // namespace larimo::fs
