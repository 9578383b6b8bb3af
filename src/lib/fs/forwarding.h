// A Filesystem that passes every operation to another; wrappers override what they change.
#pragma once

#include <memory>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

// Base for wrappers that change a few operations and leave the others alone. Each call goes
// straight to the inner file system, and whatever that one calls on itself stays there, never
// coming back to the wrapper's overrides. A wrapper that changes Lstat, for instance, must treat
// ReadDir and Walk as well if the change is to show in them.
class ForwardingFilesystem : public Filesystem {
 public:
  // The pointer is not checked, and the methods dereference it, so it must not be null.
  explicit ForwardingFilesystem(FilesystemPtr inner) : inner_(std::move(inner)) {}

  Status Chmod(std::string_view name, FileMode mode) override { return inner_->Chmod(name, mode); }
  Status Chtimes(std::string_view name, WallTime atime, WallTime mtime) override {
    return inner_->Chtimes(name, atime, mtime);
  }
  Result<FilePtr> Create(std::string_view name) override { return inner_->Create(name); }
  Status CreateSymlink(std::string_view target, std::string_view name) override {
    return inner_->CreateSymlink(target, name);
  }
  Result<std::vector<std::string>> DirNames(std::string_view name) override {
    return inner_->DirNames(name);
  }
  Result<std::vector<std::string>> Glob(std::string_view pattern) override {
    return inner_->Glob(pattern);
  }
  Status Hide(std::string_view name) override { return inner_->Hide(name); }
  Status Lchown(std::string_view name, int uid, int gid) override {
    return inner_->Lchown(name, uid, gid);
  }
  Result<FileInfoPtr> Lstat(std::string_view name) override { return inner_->Lstat(name); }
  Status Mkdir(std::string_view name, FileMode perm) override { return inner_->Mkdir(name, perm); }
  Status MkdirAll(std::string_view name, FileMode perm) override {
    return inner_->MkdirAll(name, perm);
  }
  Result<FilePtr> Open(std::string_view name) override { return inner_->Open(name); }
  // Open, Create and OpenFile are forwarded separately. Overriding this one alone leaves files
  // opened through the other two unaffected.
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode mode) override {
    return inner_->OpenFile(name, flags, mode);
  }
  Result<std::string> ReadSymlink(std::string_view name) override {
    return inner_->ReadSymlink(name);
  }
  Status Remove(std::string_view name) override { return inner_->Remove(name); }
  Status RemoveAll(std::string_view name) override { return inner_->RemoveAll(name); }
  Status Rename(std::string_view oldname, std::string_view newname) override {
    return inner_->Rename(oldname, newname);
  }
  Result<std::vector<std::string>> Roots() override { return inner_->Roots(); }
  bool SameFile(const FileInfo& a, const FileInfo& b) override { return inner_->SameFile(a, b); }
  Result<FileInfoPtr> Stat(std::string_view name) override { return inner_->Stat(name); }
  bool SymlinksSupported() override { return inner_->SymlinksSupported(); }
  FilesystemType Type() override { return inner_->Type(); }
  std::string URI() override { return inner_->URI(); }
  Status Unhide(std::string_view name) override { return inner_->Unhide(name); }
  Status Walk(std::string_view root, const WalkFunc& fn) override { return inner_->Walk(root, fn); }
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                            ContextPtr ctx, bool ignorePerms) override {
    // Both arguments are given away here. An override that needs the matcher or context after
    // delegating must keep its own copy.
    return inner_->Watch(name, std::move(matcher), std::move(ctx), ignorePerms);
  }
  // The base class has a default for this method, so leaving it out would still compile. Reads
  // would then run DirNames and one Lstat per child through the wrapper, bypassing any cheaper
  // ReadDir of the inner file system.
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) override {
    return inner_->ReadDir(name);
  }

 protected:
  // Shared ownership keeps the inner file system alive as long as the wrapper. Protected access
  // lets overrides call it directly.
  FilesystemPtr inner_;
};

}  // namespace larimo::fs
