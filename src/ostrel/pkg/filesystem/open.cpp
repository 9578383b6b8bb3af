#include "ostrel/pkg/filesystem/open.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"

namespace larimo::ostrel::filesystem {

namespace {

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<Opened> Open(std::string_view path, bool allowSymbolicLinkLeaf) {
  if (path.empty() || path[0] != '/') return NewError("path is not absolute");
  std::string p(path);
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (allowSymbolicLinkLeaf ? 0 : O_NOFOLLOW);
  fs::UniqueFd fd(open(p.c_str(), flags));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) return fs::PathError("open", p, e);
    struct stat st;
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
    if (fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) {
      return Wrap(ErrnoError(errno), "unable to open path");
    }
    out.file = std::make_unique<ReadableFile>(std::move(fd));
  } else {
    return ErrUnsupportedOpenType;
  }
  return out;
}

Result<std::pair<std::unique_ptr<Directory>, Metadata>> OpenDirectory(std::string_view path,
                                                                      bool allowSymbolicLinkLeaf) {
  LARIMO_ASSIGN_OR_RETURN(Opened o, Open(path, allowSymbolicLinkLeaf));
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
  if (source != nullptr && !ensureValidName(sourceName).ok()) {
    return Wrap(ensureValidName(sourceName).error(), "source name invalid");
  }
  if (target != nullptr && !ensureValidName(targetName).ok()) {
    return Wrap(ensureValidName(targetName).error(), "target name invalid");
  }
  std::string from(sourceName), to(targetName);
  int fromFd = source != nullptr ? source->Descriptor() : AT_FDCWD;
  int toFd = target != nullptr ? target->Descriptor() : AT_FDCWD;
  unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), flags) != 0) {
    std::string display = target != nullptr ? target->Path() + "/" + to : to;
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
    components.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view leaf = components.back();
  components.pop_back();
  Directory* parent = rootDirectory_.get();
  for (size_t depth = 0; depth < components.size(); ++depth) {
    if (depth < openParentNames_.size() && openParentNames_[depth] == components[depth]) {
      parent = openParentDirectories_[depth].get();
      continue;
    }
    while (openParentNames_.size() > depth) {
      Status st = openParentDirectories_.back()->Close();
      openParentDirectories_.pop_back();
      openParentNames_.pop_back();
      if (!st.ok()) return Wrap(st.error(), "unable to close previous parent directory");
    }
    auto d = parent->OpenDirectory(components[depth]);
    if (!d.ok()) return Wrap(d.error(), "unable to open parent directory");
    parent = d->get();
    openParentNames_.emplace_back(components[depth]);
    openParentDirectories_.push_back(std::move(d).value());
  }
  return parent->OpenFile(leaf);
}

Status Opener::Close() {
  Status first;
  if (rootDirectory_) {
    first = rootDirectory_->Close();
    rootDirectory_.reset();
  }
  for (auto& d : openParentDirectories_) {
    Status st = d->Close();
    if (first.ok() && !st.ok()) first = st;
  }
  openParentDirectories_.clear();
  openParentNames_.clear();
  return first;
}

}  // namespace larimo::ostrel::filesystem
