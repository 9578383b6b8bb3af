// The file-system layer: one interface, `Filesystem`, for everything the system does with
// files and folders, so that code above it never calls the operating system directly and
// tests can put fakes and wrappers in between.
//
// Paths use "/" as the separator. A backslash is an ordinary character of a Linux file
// name and is never read as a separator. A file system made on a root other than "/"
// takes every path relative to that root and refuses any path, or symbolic link on the
// way, that would lead out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace larimo::fs {

// Names the implementation behind a Filesystem.
enum class FilesystemType : int {
  kBasic = 0,  // "basic": the machine's own file system
  kFake = 1,   // "fake": the in-memory file system
};
// "basic", "fake", or "unknown" for any other value.
std::string String(FilesystemType t);
std::string MarshalText(FilesystemType t);
// Exactly "fake" gives kFake; every other text gives kBasic. Never fails.
FilesystemType UnmarshalText(std::string_view text);

// A file mode: permission bits in the low nine bits, type and special bits at the top.
class FileMode {
 public:
  static constexpr uint32_t kDir = 1u << 31;
  static constexpr uint32_t kAppend = 1u << 30;
  static constexpr uint32_t kExclusive = 1u << 29;
  static constexpr uint32_t kTemporary = 1u << 28;
  static constexpr uint32_t kSymlink = 1u << 27;
  static constexpr uint32_t kDevice = 1u << 26;
  static constexpr uint32_t kNamedPipe = 1u << 25;
  static constexpr uint32_t kSocket = 1u << 24;
  static constexpr uint32_t kSetuid = 1u << 23;
  static constexpr uint32_t kSetgid = 1u << 22;
  static constexpr uint32_t kCharDevice = 1u << 21;
  static constexpr uint32_t kSticky = 1u << 20;
  static constexpr uint32_t kIrregular = 1u << 19;
  static constexpr uint32_t kType =
      kDir | kSymlink | kNamedPipe | kSocket | kDevice | kCharDevice | kIrregular;
  static constexpr uint32_t kPerm = 0777;

  constexpr FileMode() = default;
  constexpr FileMode(uint32_t bits) : bits_(bits) {}  // NOLINT: modes read as numbers
  constexpr operator uint32_t() const { return bits_; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr FileMode Perm() const { return bits_ & kPerm; }
  constexpr bool IsDir() const { return bits_ & kDir; }
  constexpr bool IsRegular() const { return (bits_ & kType) == 0; }

  // "drwxr-xr-x" style: one letter of "dalTLDpSugct?" per set mode bit (or "-"), then
  // the nine permission characters.
  std::string String() const;

  // The mode of a Linux st_mode, and back (type bits are dropped going back).
  static FileMode FromStMode(uint32_t st_mode);
  uint32_t ToStMode() const;

 private:
  uint32_t bits_ = 0;
};

// Information about one entry, taken when it was asked for.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual FileMode Mode() const = 0;
  virtual WallTime ModTime() const = 0;
  virtual bool IsDir() const = 0;
  virtual bool IsRegular() const = 0;
  virtual bool IsSymlink() const = 0;
  // Numeric owner and group; -1 where the implementation has none.
  virtual int Owner() const = 0;
  virtual int Group() const = 0;
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

// Open flags shared by every implementation (the Linux values).
inline constexpr int kOpenReadOnly = 0;
inline constexpr int kOpenWriteOnly = 1;
inline constexpr int kOpenReadWrite = 2;
inline constexpr int kOpenCreate = 0x40;
inline constexpr int kOpenExclusive = 0x80;
inline constexpr int kOpenTruncate = 0x200;

// One open file. Belongs to the task that opened it; not safe for concurrent use unless
// the implementation says so. Read returns ErrEOF at the end; Write writes every byte;
// Seek takes kSeekStart, kSeekCurrent or kSeekEnd (base/io.h).
class File : public ReadSeeker, public Writer {
 public:
  using Writer::Write;
  virtual Status Close() = 0;
  // The path under which the caller opened the file, as given.
  virtual std::string Name() const = 0;
  // Fills `buf` from `offset` on. Returns fewer bytes only when the file ends first, and
  // ErrEOF when nothing is left at `offset`.
  virtual Result<size_t> ReadAt(MutableBytes buf, int64_t offset) = 0;
  // Writes all of `data` at `offset`.
  virtual Status WriteAt(Bytes data, int64_t offset) = 0;
  virtual Result<FileInfoPtr> Stat() = 0;
  virtual Status Sync() = 0;
  virtual Status Truncate(int64_t size) = 0;
  // The operating system's descriptor when the bytes are exactly those of an open file,
  // else -1; it stays owned by the File. Lets servers hand file bytes to the kernel.
  virtual int Fd() const { return -1; }
};
using FilePtr = std::unique_ptr<File>;

// Kinds of watch events, a bit set: non-remove 1, remove 2, mixed 3.
enum class EventType : int {
  kNonRemove = 1,
  kRemove = 2,
  kMixed = 3,
};
// "non-remove", "remove", "mixed"; any other value is a programming error.
std::string String(EventType t);
// The bitwise OR of the two kinds.
EventType Merge(EventType a, EventType b);

// One change in a watched tree: the path relative to the file system's root ("/"
// separators) and its kind. The watched name itself stands for a possible change anywhere
// below it.
struct Event {
  std::string Name;
  EventType Type = EventType::kNonRemove;
  bool operator==(const Event&) const = default;
};

// The ignore filter of a watch.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // True when events for `path` (relative to the root) are to be dropped.
  virtual bool ShouldIgnore(std::string_view path) const = 0;
  // True when ignored folders are left out of the watch itself.
  virtual bool SkipIgnoredDirs() const = 0;
};

// What a watch hands out. Both queues are unbuffered and never closed: a reader learns of
// the end of the watch from its own context. At most one error is ever sent.
struct WatchQueues {
  std::shared_ptr<Chan<Event>> events;
  std::shared_ptr<Chan<Error>> errors;
};

// Called by walks for each entry. `info` is null when reading the entry failed, and `err`
// then says why. Return an empty Error to go on, ErrSkipDir to leave out a folder, any
// other error to stop the walk with it.
using WalkFunc =
    std::function<Error(const std::string& path, const FileInfoPtr& info, const Error& err)>;

// One entry of a folder as ReadDir gives it: the name, and either its Lstat information
// or the error that Lstat gave.
struct DirEntry {
  std::string name;
  FileInfoPtr info;
  Error err;
};

// The file-system interface. Implementations say how safe they are for concurrent use;
// the basic file system holds no changing state and any number of tasks may share it.
class Filesystem {
 public:
  virtual ~Filesystem() = default;

  virtual Status Chmod(std::string_view name, FileMode mode) = 0;
  virtual Status Chtimes(std::string_view name, WallTime atime, WallTime mtime) = 0;
  // Opens read-write, creating or truncating, mode 0666 (before the umask).
  virtual Result<FilePtr> Create(std::string_view name) = 0;
  virtual Status CreateSymlink(std::string_view target, std::string_view name) = 0;
  // Every entry name of the folder except "." and "..", in the order the system gives.
  virtual Result<std::vector<std::string>> DirNames(std::string_view name) = 0;
  // The matches of a shell pattern, relative to the root.
  virtual Result<std::vector<std::string>> Glob(std::string_view pattern) = 0;
  virtual Status Hide(std::string_view name) = 0;
  virtual Status Lchown(std::string_view name, int uid, int gid) = 0;
  // Information about the entry itself; a symbolic link is not followed.
  virtual Result<FileInfoPtr> Lstat(std::string_view name) = 0;
  virtual Status Mkdir(std::string_view name, FileMode perm) = 0;
  // Makes the folder and every missing parent; success when it exists as a folder.
  virtual Status MkdirAll(std::string_view name, FileMode perm) = 0;
  virtual Result<FilePtr> Open(std::string_view name) = 0;
  virtual Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode mode) = 0;
  virtual Result<std::string> ReadSymlink(std::string_view name) = 0;
  // Removes one file or empty folder.
  virtual Status Remove(std::string_view name) = 0;
  // Removes the path and everything below it; a missing path is no error.
  virtual Status RemoveAll(std::string_view name) = 0;
  virtual Status Rename(std::string_view oldname, std::string_view newname) = 0;
  virtual Result<std::vector<std::string>> Roots() = 0;
  virtual bool SameFile(const FileInfo& a, const FileInfo& b) = 0;
  // Information about the entry, following symbolic links.
  virtual Result<FileInfoPtr> Stat(std::string_view name) = 0;
  virtual bool SymlinksSupported() = 0;
  virtual FilesystemType Type() = 0;
  virtual std::string URI() = 0;
  virtual Status Unhide(std::string_view name) = 0;
  virtual Status Walk(std::string_view root, const WalkFunc& fn) = 0;
  // Watches `name` ("." for the whole root) until `ctx` ends. See watch.h.
  virtual Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                                    ContextPtr ctx, bool ignorePerms) = 0;

  // The entries of a folder with their Lstat information, in the order DirNames gives.
  // Walks read folders through this; the default asks DirNames and then Lstat of each
  // child, and implementations override it only to do the same work more cheaply.
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view name);
};
using FilesystemPtr = std::shared_ptr<Filesystem>;

// Builds a file system of `type` on `uri` ("/" for the whole machine) and hands it out
// inside the walking wrapper, and the logging wrapper when the module's debug output is on.
// An unknown type gives a file system whose every operation fails.
FilesystemPtr NewFilesystem(FilesystemType type, std::string_view uri);

// Error values; compare with Is().
extern const Error& ErrInvalidFilename;      // "filename is invalid"
extern const Error& ErrNotRelative;          // "not a relative path"
extern const Error& ErrSymlinksUnsupported;  // "symlinks not supported"
extern const Error& ErrWatchingUnsupported;  // "watching is not supported"
extern const Error&
    ErrNoHome;  // "no home directory found - set $HOME (or the platform equivalent)"
extern const Error& ErrSkipDir;  // "skip this directory"
// The operating system's reasons, as the causes of path errors ("lstat /x: <reason>").
extern const Error& ErrNotExist;    // "no such file or directory"
extern const Error& ErrExist;       // "file exists"
extern const Error& ErrPermission;  // "permission denied"
extern const Error& ErrNotDir;      // "not a directory"
extern const Error& ErrIsDir;       // "is a directory"
// A path, or a symbolic link on its way, leads out of the file system's root.
extern const Error& ErrOutsideRoot;  // "path leads outside the root"

inline bool IsNotExist(const Error& e) { return Is(e, ErrNotExist); }
inline bool IsExist(const Error& e) { return Is(e, ErrExist); }

// A watch event that lies outside the root (watch.h says when).
Error ErrWatchEventOutsideRoot(std::string_view fsRoot, std::string_view root,
                               std::string_view path);
bool IsWatchEventOutsideRoot(const Error& e);

// The canonical relative form of a path: cleaned, without a leading "/" ("." for the root).
// Refuses, with ErrNotRelative, a network path (two leading backslashes; "//srv/x" is just
// "srv/x") and a path that climbs above its start, also when a backslash would separate.
Result<std::string> Canonicalize(std::string_view path);

// Lexical cleaning: repeated separators collapse, "." elements go, ".." takes the element
// before it (and is dropped at the start of a rooted path), no trailing "/" except for "/"
// itself; the empty path gives ".".
std::string CleanPath(std::string_view path);
// The path with every backslash turned into "/", for paths that may come from a system
// where it separates.
std::string ToSlash(std::string_view path);
// Joins two paths with one "/" and cleans the result; an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// Text folded for case-insensitive comparison: each code point x becomes lower(upper(x)).
std::string UnicodeLowercase(std::string_view s);

// "~" and a leading "~/" stand for $HOME; ErrNoHome when it is not set.
Result<std::string> ExpandTilde(std::string_view path);

}  // namespace larimo::fs
