// The machine's own file system, seen from a root folder or, with the root "/", whole.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

// The file system of the machine under `root`. With the root "/" paths are the machine's
// own absolute paths (a relative path is taken from "/", never from the working folder).
// With any other root every path is relative to it: a path that climbs out with "..", or
// whose resolution meets a symbolic link that leads out of the root, is refused (the
// kernel's RESOLVE_BENEATH), so nothing outside the root is ever read or changed.
//
// Holds only its root, which never changes: any number of tasks may share one. The root
// folder is opened afresh by each operation, so it may be made, removed or replaced while
// the file system exists. Symbolic links are reported by Lstat but never made or read
// (ReadSymlink and CreateSymlink fail with ErrSymlinksUnsupported).
class BasicFilesystem final : public Filesystem {
 public:
  // `root`: "/" for the whole machine, else an absolute folder ("~/" expands to $HOME).
  // A root that is empty or relative makes every operation fail with ErrInvalidFilename.
  explicit BasicFilesystem(std::string_view root);

  // The cleaned absolute root; "/" for the whole machine.
  const std::string& root() const { return root_; }

  Status Chmod(std::string_view name, FileMode mode) override;
  Status Chtimes(std::string_view name, WallTime atime, WallTime mtime) override;
  Result<FilePtr> Create(std::string_view name) override;
  Status CreateSymlink(std::string_view target, std::string_view name) override;
  Result<std::vector<std::string>> DirNames(std::string_view name) override;
  Result<std::vector<std::string>> Glob(std::string_view pattern) override;
  Status Hide(std::string_view name) override;
  Status Lchown(std::string_view name, int uid, int gid) override;
  Result<FileInfoPtr> Lstat(std::string_view name) override;
  Status Mkdir(std::string_view name, FileMode perm) override;
  Status MkdirAll(std::string_view name, FileMode perm) override;
  Result<FilePtr> Open(std::string_view name) override;
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode mode) override;
  Result<std::string> ReadSymlink(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Status RemoveAll(std::string_view name) override;
  Status Rename(std::string_view oldname, std::string_view newname) override;
  Result<std::vector<std::string>> Roots() override;
  bool SameFile(const FileInfo& a, const FileInfo& b) override;
  Result<FileInfoPtr> Stat(std::string_view name) override;
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return FilesystemType::kBasic; }
  std::string URI() override { return root_; }
  Status Unhide(std::string_view name) override;
  // A bare BasicFilesystem does not walk; NewFilesystem wraps it in a walking wrapper.
  Status Walk(std::string_view root, const WalkFunc& fn) override;
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                            ContextPtr ctx, bool ignorePerms) override;
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) override;

  // The absolute machine path that `name` stands for (no link is resolved); the rooting
  // errors of every operation.
  Result<std::string> Rooted(std::string_view name) const;

 private:
  struct Target;
  Result<Target> Resolve(std::string_view name, std::string_view op) const;
  Result<int> OpenFull(std::string_view name, int flags, uint32_t mode, std::string_view op,
                       std::string* display) const;
  Status MkdirAllRel(const std::string& rel, FileMode perm);

  std::string root_;
  bool whole_ = false;
  bool valid_ = true;
};

std::shared_ptr<BasicFilesystem> NewBasicFilesystem(std::string_view root);

// Information from the operating system about one entry.
class BasicFileInfo final : public FileInfo {
 public:
  BasicFileInfo(std::string name, const struct stat& st);
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  FileMode Mode() const override { return mode_; }
  WallTime ModTime() const override { return mtime_; }
  bool IsDir() const override { return mode_.IsDir(); }
  bool IsRegular() const override { return mode_.IsRegular(); }
  bool IsSymlink() const override { return mode_ & FileMode::kSymlink; }
  int Owner() const override { return uid_; }
  int Group() const override { return gid_; }
  uint64_t dev() const { return dev_; }
  uint64_t ino() const { return ino_; }

 private:
  std::string name_;
  int64_t size_;
  FileMode mode_;
  WallTime mtime_;
  int uid_;
  int gid_;
  uint64_t dev_;
  uint64_t ino_;
};

// An open file of the basic file system on the descriptor `fd`, which it takes over.
// `name` is the path as the caller gave it.
FilePtr NewBasicFile(int fd, std::string name);

// A path error as the system reports it: "op path: reason", the reason being one of the
// module's sentinels where one fits (ErrNotExist for ENOENT, ...).
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace larimo::fs
