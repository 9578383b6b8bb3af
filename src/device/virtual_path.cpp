/*
 * Turns virtual paths into paths below the folder of one of a user's roots. RootMap builds a file
 * system per root once, and ToAbsPath then only reads those tables to fill a MappedPath.
 * ResolveBeneath takes such a MappedPath and lets the kernel follow its symbolic links, so it
 * touches the disk, while the mapping itself is text work.
 */
#include "device/virtual_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "api/errors.h"
#include "api/virtual_path.h"
#include "lib/fs/basicfs.h"
#include "utils/virtual_path_clean.h"

namespace larimo::device {

RootMap::RootMap(std::string localId, api::RootTablePtr roots)
    : localId_(std::move(localId)), roots_(std::move(roots)) {
  // A null table becomes an empty one, so the lookups below can dereference it unchecked.
  if (!roots_) roots_ = std::make_shared<const api::RootTable>();
  for (const auto& [name, rec] : *roots_) {
    std::string folder = rec.AbsPath.empty() ? "/" : rec.AbsPath;
    fs_[name] = fs::NewFilesystem(fs::FilesystemType::kBasic, folder);
  }
}

fs::FilesystemPtr RootMap::FsOf(std::string_view root) const {
  auto it = fs_.find(root);
  return it == fs_.end() ? nullptr : it->second;
}

Result<MappedPath> RootMap::ToAbsPath(std::string_view path) const {
  std::string clean = utils::CleanVirtualPath(path);
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts parts, api::SplitDeviceRoot(clean));
  // The device is compared before the root, so a path of another device gives this error even when
  // its root is unknown here.
  if (parts.deviceId != localId_) return api::ErrDeviceNotMatched;
  if (parts.root.empty() || parts.root == "/") return api::ErrNotSupported;
  auto it = roots_->find(std::string(parts.root));
  if (it == roots_->end()) return api::ErrFileNotExist;
  MappedPath m;
  m.root = std::string(parts.root);
  m.relative = std::string(parts.relative);
  // The leading "/" is cut: "/docs/a.txt" becomes "docs/a.txt", while "" and "/" both become ".".
  m.fsPath = m.relative.empty() ? "." : m.relative.substr(1);
  if (m.fsPath.empty()) m.fsPath = ".";
  m.rootFolder = it->second.AbsPath.empty() ? "/" : fs::CleanPath(it->second.AbsPath);
  // Linux has one root and no drive letters: the relative path is joined as it is.
  m.abs = fs::JoinPath(m.rootFolder, m.relative);
  m.fs = FsOf(m.root);
  return m;
}

Result<std::vector<MappedPath>> RootMap::ToAbsPaths(const std::vector<std::string>& paths) const {
  std::vector<MappedPath> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    LARIMO_ASSIGN_OR_RETURN(MappedPath m, ToAbsPath(p));
    if (m.relative.empty() || m.relative == "/") return api::ErrNotSupported;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> ResolveBeneath(const MappedPath& p) {
  int root = ::open(p.rootFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fs::PathError("open", p.rootFolder, errno);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // The whole machine has nothing to stay beneath.
  how.resolve = p.rootFolder == "/" ? 0 : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The path must be relative: an absolute one would ignore the root descriptor, or be refused
  // under RESOLVE_BENEATH.
  long fd = ::syscall(SYS_openat2, root, p.fsPath.c_str(), &how, sizeof how);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(root);
  if (fd < 0) {
    // EXDEV is the kernel's answer when resolution would leave the root.
    if (err == EXDEV) return Wrap(fs::ErrOutsideRoot, "open " + p.abs);
    return fs::PathError("open", p.abs, err);
  }
  char buf[4096];
  // The descriptor's link in /proc names the file that was really reached, after all symbolic
  // links.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  err = errno;
  ::close(static_cast<int>(fd));
  if (n < 0) return ErrnoError(err, "readlink " + link);
  // readlink adds no terminator, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

// A NUL is refused too: a string_view can carry one, but a C call would end the name there.
bool IsSingleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace larimo::device
