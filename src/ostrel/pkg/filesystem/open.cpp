/*
 * Opens absolute paths and sorts what was found into directories and regular files, asking the
 * open descriptor rather than the path, so that kind and metadata belong to the very object
 * opened. OpenDirectory and OpenFile narrow that result to one kind. Opener starts from them at
 * its root and then descends by single names, reusing the parents still open from the previous
 * call. The remaining functions rename, set permissions and look up names.
 */
#include "ostrel/pkg/filesystem/open.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>

#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"

namespace larimo::ostrel::filesystem {

// Allocated once and not freed, so the reference stays valid for code that runs during program
// shutdown, and there is one object to compare with.
const Error& ErrCrossDevice = *new Error(NewError("invalid cross-device link"));

namespace {

// "/a/b" gives "b"; "/" and "/a/" give the empty string.
std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<Opened> Open(std::string_view path, bool allowSymbolicLinkLeaf) {
  if (path.empty() || path[0] != '/') return NewError("path is not absolute");
  std::string p(path);
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer. O_NOFOLLOW
  // concerns the leaf alone: links in earlier components are still followed.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (allowSymbolicLinkLeaf ? 0 : O_NOFOLLOW);
  fs::UniqueFd fd(open(p.c_str(), flags));
  if (!fd) {
    // Kept because the lstat below may overwrite errno.
    int e = errno;
    if (e == ENOENT) return fs::PathError("open", p, e);
    struct stat st;
    // ELOOP also reports too many links among the earlier components, so the leaf is looked at
    // before the path is called an unsupported type.
    if (e == ELOOP && !allowSymbolicLinkLeaf && lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ErrUnsupportedOpenType;
    }
    return Wrap(fs::PathError("open", p, e), "unable to open path");
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Wrap(ErrnoError(errno), "unable to query file metadata");
  Opened out;
  out.metadata = MetadataFromStat(BaseName(p), st);
  if (S_ISDIR(st.st_mode)) {
    out.directory = std::make_unique<Directory>(std::move(fd), p);
  } else if (S_ISREG(st.st_mode)) {
    // Drops O_NONBLOCK, which was wanted just for the opening. F_SETFL ignores the access mode, so
    // passing O_RDONLY clears the flag and leaves the file readable.
    if (fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) {
      return Wrap(ErrnoError(errno), "unable to open path");
    }
    out.file = std::make_unique<ReadableFile>(std::move(fd));
  } else {
    // The descriptor is closed as `fd` goes out of scope.
    return ErrUnsupportedOpenType;
  }
  return out;
}

Result<std::pair<std::unique_ptr<Directory>, Metadata>> OpenDirectory(std::string_view path,
                                                                      bool allowSymbolicLinkLeaf) {
  LARIMO_ASSIGN_OR_RETURN(Opened o, Open(path, allowSymbolicLinkLeaf));
  // A regular file opened by mistake is closed when `o` is destroyed.
  if (!o.directory) return NewError("path is not a directory");
  return std::make_pair(std::move(o.directory), std::move(o.metadata));
}

Result<std::pair<std::unique_ptr<ReadableFile>, Metadata>> OpenFile(std::string_view path,
                                                                    bool allowSymbolicLinkLeaf) {
  LARIMO_ASSIGN_OR_RETURN(Opened o, Open(path, allowSymbolicLinkLeaf));
  if (!o.file) return NewError("path is not a file");
  return std::make_pair(std::move(o.file), std::move(o.metadata));
}

Status Rename(Directory* source, std::string_view sourceName, Directory* target,
              std::string_view targetName, RenameMode mode) {
  // A side without a directory skips the check, since its name is a path and may hold slashes;
  // AT_FDCWD then resolves it as an ordinary path.
  if (source != nullptr && !ensureValidName(sourceName).ok()) {
    return Wrap(ensureValidName(sourceName).error(), "source name invalid");
  }
  if (target != nullptr && !ensureValidName(targetName).ok()) {
    return Wrap(ensureValidName(targetName).error(), "target name invalid");
  }
  std::string from(sourceName), to(targetName);
  int fromFd = source != nullptr ? source->Descriptor() : AT_FDCWD;
  int toFd = target != nullptr ? target->Descriptor() : AT_FDCWD;
  // The kernel tests for an existing target and renames in one step, so nothing can appear at the
  // target between the two.
  unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), flags) != 0) {
    std::string display = target != nullptr ? target->Path() + "/" + to : to;
    if (errno == EXDEV) return Wrap(ErrCrossDevice, "rename " + display);
    return fs::PathError("rename", display, errno);
  }
  return Ok();
}

Result<std::vector<Metadata>> DirectoryContentsByPath(std::string_view path) {
  auto d = OpenDirectory(path, false);
  if (!d.ok()) return Wrap(d.error(), "unable to open directory");
  auto contents = d->first->ReadContents();
  if (!contents.ok()) return Wrap(contents.error(), "unable to read directory contents");
  return std::move(contents).value();
}

Result<std::unique_ptr<ReadableFile>> Opener::Open(std::string_view path) {
  if (path.empty()) {
    // The root serves either as a file or as a directory. The file opened here is handed out and
    // not remembered, so a later non-empty path still tries the root as a directory.
    if (rootDirectory_) return NewError("root already opened as directory");
    auto f = OpenFile(root_, false);
    if (!f.ok()) return Wrap(f.error(), "unable to open root file");
    return std::move(f->first);
  }
  if (!rootDirectory_) {
    auto d = OpenDirectory(root_, false);
    if (!d.ok()) return Wrap(d.error(), "unable to open root directory");
    rootDirectory_ = std::move(d->first);
  }
  std::vector<std::string_view> components;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // On the last component `slash` is npos and substr stops at the end of the text. "a/b/x"
    // splits into "a", "b" and "x"; "a//x" yields an empty component, which the directory refuses
    // as a name.
    components.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view leaf = components.back();
  components.pop_back();
  Directory* parent = rootDirectory_.get();
  for (size_t depth = 0; depth < components.size(); ++depth) {
    // Names and directories are parallel: index `depth` in both is the parent at that level. After
    // "a/b/x", opening "a/c/y" reuses "a", closes "b" and opens "c".
    if (depth < openParentNames_.size() && openParentNames_[depth] == components[depth]) {
      parent = openParentDirectories_[depth].get();
      continue;
    }
    // Closes from the deepest level up to the first that differs. Both vectors shrink before the
    // status is checked, so they stay in step even when closing fails.
    while (openParentNames_.size() > depth) {
      Status st = openParentDirectories_.back()->Close();
      openParentDirectories_.pop_back();
      openParentNames_.pop_back();
      if (!st.ok()) return Wrap(st.error(), "unable to close previous parent directory");
    }
    auto d = parent->OpenDirectory(components[depth]);
    if (!d.ok()) return Wrap(d.error(), "unable to open parent directory");
    // The raw pointer is taken before ownership moves into the vector and stays valid when the
    // vector grows, because the directory itself does not move.
    parent = d->get();
    openParentNames_.emplace_back(components[depth]);
    openParentDirectories_.push_back(std::move(d).value());
  }
  // Deeper parents are not trimmed for a shorter path: "a/y" after "a/b/x" leaves "b" open for a
  // later file.
  return parent->OpenFile(leaf);
}

Status Opener::Close() {
  Status first;
  if (rootDirectory_) {
    first = rootDirectory_->Close();
    rootDirectory_.reset();
  }
  // A failure does not stop the loop, so the whole chain is closed. Afterwards the opener is as
  // new: Open may start again, and the destructor's second call finds nothing to close.
  for (auto& d : openParentDirectories_) {
    Status st = d->Close();
    if (first.ok() && !st.ok()) first = st;
  }
  openParentDirectories_.clear();
  openParentNames_.clear();
  return first;
}

}  // namespace larimo::ostrel::filesystem

namespace larimo::ostrel::filesystem {

Status SetPermissionsByPath(std::string_view path, const OwnershipSpecification* ownership,
                            Mode mode) {
  std::string p(path);
  if (ownership != nullptr && (ownership->owner || ownership->group)) {
    // An id of -1 tells lchown to leave that half unchanged, so owner and group can be set
    // separately.
    uid_t uid = ownership->owner ? *ownership->owner : static_cast<uid_t>(-1);
    gid_t gid = ownership->group ? *ownership->group : static_cast<gid_t>(-1);
    if (lchown(p.c_str(), uid, gid) != 0) {
      return Wrap(fs::PathError("chown", p, errno), "unable to set ownership information");
    }
  }
  // Type bits are masked off, so 0x80000000 alone changes nothing. If this step fails, the
  // ownership set above stays in place.
  if ((mode & ModePermissionsMask) != 0 &&
      fchmodat(AT_FDCWD, p.c_str(), mode & ModePermissionsMask, AT_SYMLINK_NOFOLLOW) != 0) {
    return Wrap(fs::PathError("chmod", p, errno), "unable to set permission bits");
  }
  return Ok();
}

namespace {

// File systems that find names in any letter case: a successful lookup does not prove
// that the name is stored as asked.
bool IgnoresCase(int fd) {
  // Case folding is a flag of the single directory, so it is asked before the file system type. A
  // file system without such flags fails the call and is judged by type below.
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) return true;
  struct statfs sfs;
  if (fstatfs(fd, &sfs) != 0) return true;  // unknown: take the careful path
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x65735546:  // FUSE (may be anything)
      return true;
  }
  return false;
}

std::string NFC(std::string_view s) {
  std::string in(s);
  // Turns "e" followed by U+0301 into the single U+00E9. The result is allocated with malloc,
  // hence the free; null, as for invalid UTF-8, leaves the name to be compared as it stands.
  utf8proc_uint8_t* r = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (r == nullptr) return in;
  std::string out(reinterpret_cast<char*>(r));
  free(r);
  return out;
}

}  // namespace

Result<bool> NameExistsExactly(Directory& directory, std::string_view name, bool recomposeUnicode) {
  if (!recomposeUnicode) {
    // The usual case costs one lookup instead of a listing, so that many changes in one
    // large directory stay linear.
    struct stat st;
    // Links are not followed, so a dangling link counts as an existing name.
    if (fstatat(directory.Descriptor(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return fs::PathError("lstat", directory.Path() + "/" + std::string(name), errno);
    }
    // Where case is ignored, asking for "readme" also finds "README", so success there still needs
    // the listing. A miss is final either way.
    if (!IgnoresCase(directory.Descriptor())) return true;
  }
  auto names = directory.ReadContentNames();
  if (!names.ok()) return Wrap(names.error(), "unable to read directory contents");
  for (const std::string& n : *names) {
    // Just the listed name is recomposed; `name` must already be in form C to match. That is also
    // why the lookup is skipped in this mode: a name stored decomposed could be missed.
    if ((recomposeUnicode ? NFC(n) : n) == name) return true;
  }
  return false;
}

}  // namespace larimo::ostrel::filesystem
