// The in-memory file system (type "fake"): a tree of folders, files and links held in
// memory, optionally filled with a reproducible tree of many files, whose contents are
// computed from each file's name and position and never stored. Writing changes only
// sizes. It lets any user of Filesystem work on a large tree without touching a disk.
#pragma once

#include <string_view>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

// The in-memory file system for `uri`, a URL whose path is the key: one file system per
// key, made on first use and kept for the life of the process (later calls with the same
// key get it back and their parameters are not used). The query may ask for a generated
// tree:
//   files=N     make N files (0: no limit by count)
//   maxsize=M   stop once the sizes add up to M MiB (0: no limit by size)
//   sizeavg=B   mean file size in bytes (0 or negative: 1 MiB)
//   seed=S      the seed of the generator; the same uri gives the same tree and contents
//               in every process
// e.g. "fake:///big?files=1000&sizeavg=65536&seed=7". Files land in folders named by two
// pairs of hexadecimal digits ("3f/a0/<16 hex digits>"); the root also holds the folder
// kFakeMarkerFolder. Safe for concurrent use: one lock guards the tree, and each open
// file has its own for its position. A file's Seek from the end counts a positive offset
// back from the end: Seek(10, kSeekEnd) of a 100-byte file is at 90.
FilesystemPtr NewFakeFilesystem(std::string_view uri);

inline constexpr std::string_view kFakeMarkerFolder = "fakefs-marker";
// File contents come in blocks of this many bytes, each from its own generator stream.
inline constexpr int64_t kFakeBlockSize = 16384;

}  // namespace larimo::fs
