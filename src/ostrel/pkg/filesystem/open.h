// Opening by absolute path, renaming, and the opener that keeps the parents of the last file
// open so that files read in path order open each directory once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/filesystem/directory.h"
#include "ostrel/pkg/filesystem/metadata.h"

namespace larimo::ostrel::filesystem {

// What Open found: a directory or a regular file (exactly one is set), and its metadata.
struct Opened {
  std::unique_ptr<Directory> directory;
  std::unique_ptr<ReadableFile> file;
  Metadata metadata;
};

// Opens the absolute `path` ("path is not absolute" otherwise). A symbolic link at the leaf
// is followed only when `allowSymbolicLinkLeaf`; otherwise, like anything that is neither a
// directory nor a regular file, it answers ErrUnsupportedOpenType. A missing path is a
// does-not-exist error (fs::IsNotExist); other failures "unable to open path".
Result<Opened> Open(std::string_view path, bool allowSymbolicLinkLeaf);
// Open, then the result must be a directory ("path is not a directory").
Result<std::pair<std::unique_ptr<Directory>, Metadata>> OpenDirectory(std::string_view path,
                                                                      bool allowSymbolicLinkLeaf);
// Open, then the result must be a regular file ("path is not a file").
Result<std::pair<std::unique_ptr<ReadableFile>, Metadata>> OpenFile(std::string_view path,
                                                                    bool allowSymbolicLinkLeaf);

// "invalid cross-device link": a rename between two file systems, which callers do as a
// copy instead. Compared by identity.
extern const Error& ErrCrossDevice;

// Whether a rename may replace what is at the target. Creations never do: what appeared
// there since the caller looked is kept.
enum class RenameMode { kReplace, kNoReplace };

// Renames `sourceName` in `source` to `targetName` in `target`; a side without directory
// names a full path instead of a single name ("source name invalid", "target name invalid"
// for bad single names). With kNoReplace an existing target fails with fs::ErrExist.
Status Rename(Directory* source, std::string_view sourceName, Directory* target,
              std::string_view targetName, RenameMode mode = RenameMode::kReplace);

// The entries of the directory at `path` ("unable to open directory", "unable to read
// directory contents").
Result<std::vector<Metadata>> DirectoryContentsByPath(std::string_view path);

// Opens files below a root by synchronization path, keeping the chain of parent directories
// of the last file open. Used by one task at a time.
class Opener {
 public:
  explicit Opener(std::string root) : root_(std::move(root)) {}
  ~Opener() { (void)Close(); }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // The file at `path` below the root; the empty path opens the root itself as a file
  // ("root already opened as directory" once the root was opened as a directory).
  Result<std::unique_ptr<ReadableFile>> Open(std::string_view path);
  // Closes the root and the chain; the first error, the root's first.
  Status Close();

 private:
  std::string root_;
  std::unique_ptr<Directory> rootDirectory_;
  std::vector<std::string> openParentNames_;
  std::vector<std::unique_ptr<Directory>> openParentDirectories_;
};

}  // namespace larimo::ostrel::filesystem

namespace larimo::ostrel::filesystem {

// SetPermissions on a full path ("unable to set ownership information", "unable to set
// permission bits"); a link at the path is never followed.
Status SetPermissionsByPath(std::string_view path, const OwnershipSpecification* ownership,
                            Mode mode);

// Whether `name` is listed in `directory` under exactly that name, letter case included,
// also on file systems that ignore case. With `recomposeUnicode`, listed names are
// compared in normalization form C.
Result<bool> NameExistsExactly(Directory& directory, std::string_view name, bool recomposeUnicode);

}  // namespace larimo::ostrel::filesystem
