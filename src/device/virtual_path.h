// Mapping virtual paths of one user onto this PC. Every root's files are reached through a
// file system rooted at the root's folder, so no path and no symbolic link of a request
// leads out of its root; the root "abs" is the whole machine.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/files.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"

namespace larimo::device {

// One virtual path mapped onto a root.
struct MappedPath {
  std::string root;        // root name
  std::string relative;    // below the root, with its leading "/", or "" for the root itself
  std::string fsPath;      // the same relative to the root's file system ("." for the root)
  std::string abs;         // the absolute path on this PC ("/" separators)
  fs::FilesystemPtr fs;    // the root's file system
  std::string rootFolder;  // the root's absolute folder
};

// The file systems of a user's roots, made once per explorer and only read afterwards.
class RootMap {
 public:
  RootMap(std::string localId, api::RootTablePtr roots);

  const std::string& localId() const { return localId_; }
  const api::RootTablePtr& roots() const { return roots_; }
  // The file system of a root, null for an unknown name.
  fs::FilesystemPtr FsOf(std::string_view root) const;

  // The path mapping of one path, which may name a root itself: "empty path", "device
  // not matched", "not supported" (no root), ErrFileNotExist (unknown root).
  Result<MappedPath> ToAbsPath(std::string_view path) const;
  // The same for source paths, which must lie inside a root ("not supported" for a root
  // itself or the device level). The first failing path ends the call.
  Result<std::vector<MappedPath>> ToAbsPaths(const std::vector<std::string>& paths) const;

 private:
  std::string localId_;
  api::RootTablePtr roots_;
  std::map<std::string, fs::FilesystemPtr, std::less<>> fs_;
};

// The real absolute path that a mapped path names, resolved beneath its root (symbolic
// links included); an error when it does not exist or leads out of the root.
Result<std::string> ResolveBeneath(const MappedPath& p);

// True when `name` is one plain path element (not empty, ".", "..", and without "/" or
// backslash).
bool IsSingleElement(std::string_view name);

}  // namespace larimo::device
