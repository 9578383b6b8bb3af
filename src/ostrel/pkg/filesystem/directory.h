// Directories opened without following symbolic links, and the files and entries reached
// through them. Every name handed to a directory operation is a single name: ".", ".." and
// names holding "/" or "\" are refused (the latter because a peer on another platform
// reads it as a separator), so that no operation leaves the directory it was given.
//
// Opened directories, files and writable files own their descriptors; they are closed by
// Close or on destruction. Each object is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "lib/fs/unique_fd.h"
#include "ostrel/pkg/filesystem/metadata.h"
#include "ostrel/pkg/filesystem/ownership.h"

namespace larimo::ostrel::filesystem {

// "unsupported open type": a path to be opened is a symbolic link or another entry that is
// neither a directory nor a regular file. Compared by identity.
extern const Error& ErrUnsupportedOpenType;

// Refuses "." ("name is directory reference"), ".." ("name is parent directory reference"),
// a name holding "\" ("path separator appears in name") or "/" ("alternate path separator
// appears in name"), and the empty name ("empty name").
Status ensureValidName(std::string_view name);

// An open regular file, read from its current position.
class ReadableFile final : public ReadSeeker {
 public:
  explicit ReadableFile(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(MutableBytes buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Status Close();
  int Descriptor() const { return fd_.get(); }

 private:
  fs::UniqueFd fd_;
};

// A newly created file, written at its end.
class WritableFile final : public Writer {
 public:
  explicit WritableFile(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  using Writer::Write;
  Status Write(Bytes data) override;
  Status Close();
  int Descriptor() const { return fd_.get(); }

 private:
  fs::UniqueFd fd_;
};

class Directory {
 public:
  // Takes over `fd`, an open directory at the absolute path `path`.
  Directory(fs::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  Status Close();
  int Descriptor() const { return fd_.get(); }
  const std::string& Path() const { return path_; }

  // A child directory; a symbolic link fails "path pointed to symbolic link", anything
  // else that is not a directory "path pointed to non-directory location", both inside
  // "unable to open directory handle". A missing child is a does-not-exist error
  // (fs::IsNotExist).
  Result<std::unique_ptr<Directory>> OpenDirectory(std::string_view name);
  // A child regular file; symbolic links fail "path pointed to symbolic link", other
  // non-regular entries (FIFOs, devices, sockets, directories) "path pointed to
  // non-regular file", both inside "unable to open file handle"; none of them is ever
  // opened for reading.
  Result<std::unique_ptr<ReadableFile>> OpenFile(std::string_view name);

  // Every name but "." and "..".
  Result<std::vector<std::string>> ReadContentNames();
  // The entry's metadata without following a link; errors as the system gives them, so
  // that a missing entry can be tested with fs::IsNotExist.
  Result<Metadata> ReadContentMetadata(std::string_view name);
  // Every entry but "." and ".." with its metadata. Entries that vanish while being read
  // are left out.
  Result<std::vector<Metadata>> ReadContents();
  Result<std::string> ReadSymbolicLink(std::string_view name);

  // A new directory, mode 0700.
  Status CreateDirectory(std::string_view name);
  // A new file named `prefix` followed by random digits, mode 0600.
  Result<std::pair<std::string, std::unique_ptr<WritableFile>>> CreateTemporaryFile(
      std::string_view prefix);
  Status CreateSymbolicLink(std::string_view name, std::string_view target);
  // Sets the owner and group that the ownership setting names (none: left alone), then the bits
  // 0777 of `mode` when any is set. Links are never followed.
  Status SetPermissions(std::string_view name, const OwnershipSpecification* ownership, Mode mode);
  Status RemoveDirectory(std::string_view name);
  Status RemoveFile(std::string_view name);
  Status RemoveSymbolicLink(std::string_view name) { return RemoveFile(name); }

 private:
  std::string ChildPath(std::string_view name) const;

  fs::UniqueFd fd_;
  std::string path_;
};

}  // namespace larimo::ostrel::filesystem
