// Walks of folder trees through any Filesystem, and the one path order that both ends of a
// folder transfer reproduce.
#pragma once

#include <string_view>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

// Anything that walks a tree.
class WalkPath {
 public:
  virtual ~WalkPath() = default;
  virtual Status Walk(std::string_view root, const WalkFunc& fn) = 0;
};

// A file system whose Walk is the plain walk: the start path (canonical, "." for the root),
// then each folder's entries depth first, in the order the folder gives them. Every other
// operation passes through to `inner`.
FilesystemPtr NewWalkFilesystem(FilesystemPtr inner);

// A file system whose Walk is the sorted walk: the start path, then every entry of a folder
// in byte order of the names before anything inside its subfolders, then each subfolder in
// that order. Paths use "/"; links are never followed. Only one folder's listing (plus
// those of the folders above it) is held at a time. A child that cannot be read ends the
// walk with that error.
FilesystemPtr NewSortWalkFilesystem(FilesystemPtr inner);

// True when `l` sorts strictly before `r` in the sorted walk's order: relative paths
// before those beginning with "/", then level by level, a path that ends at a level before
// one that goes deeper, and differing segments in byte order.
bool PathCompare(std::string_view l, std::string_view r);

}  // namespace larimo::fs
