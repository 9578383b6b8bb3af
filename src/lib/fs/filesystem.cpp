/*
 * Puts together the file system that callers receive and supplies the pieces its implementations
 * share. NewFilesystem picks a backend by type, then stacks the walking and logging wrappers
 * around it in an order decided by the debug switches at that moment. Those switches live in one
 * process-wide pair of log facilities, built once on first use. The rest is stateless conversion
 * of modes, types and events, error values with process lifetime, and a default folder read built
 * from two virtual calls.
 */
#include "lib/fs/filesystem.h"

#include <sys/stat.h>

#include "lib/fs/basicfs.h"
#include "lib/fs/fakefs.h"
#include "lib/fs/log.h"
#include "lib/fs/walk.h"
#include "lib/fs/wrappers.h"

namespace larimo::fs {

// These errors are allocated once and never deleted, so the references stay valid even while other
// static objects are being destroyed at exit.
const Error& ErrInvalidFilename = *new Error(NewError("filename is invalid"));
const Error& ErrNotRelative = *new Error(NewError("not a relative path"));
const Error& ErrSymlinksUnsupported = *new Error(NewError("symlinks not supported"));
const Error& ErrWatchingUnsupported = *new Error(NewError("watching is not supported"));
const Error& ErrNoHome =
    *new Error(NewError("no home directory found - set $HOME (or the platform equivalent)"));
const Error& ErrSkipDir = *new Error(NewError("skip this directory"));
const Error& ErrNotExist = *new Error(NewError("no such file or directory"));
const Error& ErrExist = *new Error(NewError("file exists"));
const Error& ErrPermission = *new Error(NewError("permission denied"));
const Error& ErrNotDir = *new Error(NewError("not a directory"));
const Error& ErrIsDir = *new Error(NewError("is a directory"));
const Error& ErrOutsideRoot = *new Error(NewError("path leads outside the root"));

namespace {

// Shared by the function that builds the error and the one that recognises it. Recognition is by
// text alone, so a new wording must reach both through this constant.
constexpr std::string_view kOutsideRootPrefix =
    "Watching for changes encountered an event outside of the filesystem root";

struct Facilities {
  logger::Logger fs;
  logger::Logger walkfs;
};

// A function-local static is initialised once, even with concurrent first callers, and also serves
// a caller that runs during another file's static initialisation. The trace check inside therefore
// runs once; switching "walkfs" on later does not switch "fs" on here.
const Facilities& GetFacilities() {
  static const Facilities f = [] {
    Facilities r{logger::Facility("fs", "Filesystem access"),
                 logger::Facility("walkfs", "Filesystem access while walking")};
    // Tracing walks means tracing the operations they make, which "fs" logs.
    if (logger::TraceEnabled("walkfs")) logger::Default().SetDebug("fs", true);
    return r;
  }();
  return f;
}

// The facilities exist from the start, so that their debug output can be switched before
// the first file system is made.
[[maybe_unused]] const Facilities& kFacilitiesAtStart = GetFacilities();

}  // namespace

const logger::Logger& FsLog() { return GetFacilities().fs; }
const logger::Logger& WalkfsLog() { return GetFacilities().walkfs; }

std::string String(FilesystemType t) {
  switch (t) {
    case FilesystemType::kBasic:
      return "basic";
    case FilesystemType::kFake:
      return "fake";
  }
  return "unknown";
}

std::string MarshalText(FilesystemType t) { return String(t); }

// Matching is case-sensitive and does not reverse String for odd values: "unknown" reads back as
// kBasic.
FilesystemType UnmarshalText(std::string_view text) {
  return text == "fake" ? FilesystemType::kFake : FilesystemType::kBasic;
}

std::string FileMode::String() const {
  static constexpr std::string_view kLetters = "dalTLDpSugct?";
  std::string out;
  // Letter i belongs to bit 31 - i, so 'd' tests bit 31 and '?', at index 12, tests bit 19. The
  // order of kLetters must follow the bit layout in FileMode. Several letters may appear: kDir |
  // kSticky | 0777 gives "dtrwxrwxrwx", one character longer than usual.
  for (int i = 0; i < static_cast<int>(kLetters.size()); ++i) {
    if (bits_ & (1u << (31 - i))) out.push_back(kLetters[i]);
  }
  if (out.empty()) out.push_back('-');
  static constexpr std::string_view kPerms = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out.push_back(bits_ & (1u << (8 - i)) ? kPerms[i] : '-');
  }
  return out;
}

FileMode FileMode::FromStMode(uint32_t st) {
  uint32_t m = st & kPerm;
  // The type is a number within S_IFMT, not a set of flags: on Linux S_IFBLK (060000) contains the
  // bits of S_IFDIR (040000). It must be compared whole, as testing single bits would take a block
  // device for a folder.
  switch (st & S_IFMT) {
    case S_IFBLK:
      m |= kDevice;
      break;
    case S_IFCHR:
      // Both bits are set, so a test for kDevice covers block and character devices alike.
      m |= kDevice | kCharDevice;
      break;
    case S_IFDIR:
      m |= kDir;
      break;
    case S_IFIFO:
      m |= kNamedPipe;
      break;
    case S_IFLNK:
      m |= kSymlink;
      break;
    case S_IFSOCK:
      m |= kSocket;
      break;
    // A regular file gets no type bit, since IsRegular means that no bit of kType is set. The
    // default case sets kIrregular to keep unrecognised types from passing as regular.
    case S_IFREG:
      break;
    default:
      m |= kIrregular;
  }
  // These bits sit elsewhere in FileMode, so they are translated one by one: st_mode 0104755
  // becomes kSetuid | 0755.
  if (st & S_ISUID) m |= kSetuid;
  if (st & S_ISGID) m |= kSetgid;
  if (st & S_ISVTX) m |= kSticky;
  return m;
}

uint32_t FileMode::ToStMode() const {
  uint32_t st = bits_ & kPerm;
  if (bits_ & kSetuid) st |= S_ISUID;
  if (bits_ & kSetgid) st |= S_ISGID;
  if (bits_ & kSticky) st |= S_ISVTX;
  return st;
}

std::string String(EventType t) {
  switch (t) {
    case EventType::kNonRemove:
      return "non-remove";
    case EventType::kRemove:
      return "remove";
    case EventType::kMixed:
      return "mixed";
  }
  Fatal("bug: Unknown event type");
}

// Works because the values are bits: 1 | 2 is 3, kMixed. Equal kinds stay as they are, and
// anything merged with kMixed stays mixed.
EventType Merge(EventType a, EventType b) {
  return static_cast<EventType>(static_cast<int>(a) | static_cast<int>(b));
}

Error ErrWatchEventOutsideRoot(std::string_view fsRoot, std::string_view root,
                               std::string_view path) {
  return Errorf(
      "{}: f.root=={}, root=={}, path=={}. This should never happen, please report this "
      "message together with the folder's path",
      kOutsideRootPrefix, fsRoot, root, path);
}

bool IsWatchEventOutsideRoot(const Error& e) {
  // Starts with the error itself and follows its causes, so a wrapped error is still recognised.
  // An empty Error ends the loop at once and gives false.
  for (Error c = e; c; c = c.cause()) {
    if (std::string_view(c.text()).substr(0, kOutsideRootPrefix.size()) == kOutsideRootPrefix)
      return true;
  }
  return false;
}

Result<std::vector<DirEntry>> Filesystem::ReadDir(std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(std::vector<std::string> names, DirNames(name));
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (std::string& n : names) {
    DirEntry e;
    // A failing Lstat, say for a child removed since DirNames ran, is stored in that entry and the
    // listing goes on. Only a failure of DirNames fails the whole call.
    auto info = Lstat(JoinPath(name, n));
    if (info.ok()) {
      e.info = std::move(info).value();
    } else {
      e.err = info.error();
    }
    // The name is moved out last because the Lstat path above is built from it.
    e.name = std::move(n);
    out.push_back(std::move(e));
  }
  return out;
}

FilesystemPtr NewFilesystem(FilesystemType type, std::string_view uri) {
  const Facilities& f = GetFacilities();
  FilesystemPtr fs;
  switch (type) {
    case FilesystemType::kBasic:
      fs = NewBasicFilesystem(uri);
      break;
    case FilesystemType::kFake:
      fs = NewFakeFilesystem(uri);
      break;
    // Reached by values cast from other integers. Without it, fs would stay null inside the
    // wrappers.
    default:
      f.fs.Debugln("Unknown filesystem", String(type), uri);
      fs = NewErrorFilesystem(Errorf("filesystem with type {} does not exist.", String(type)), type,
                              uri);
  }
  // Walking outside logging means that the operations a walk makes pass through the log. This test
  // comes first because tracing "walkfs" also turns "fs" on, and the next line would then win.
  if (f.walkfs.DebugOn()) return NewWalkFilesystem(NewLogFilesystem(fs));
  // With logging outermost, the caller's operations are logged, while those a walk makes beneath
  // it are not. The switches are read only here, so changing them later does not rearrange an
  // existing stack.
  if (f.fs.DebugOn()) return NewLogFilesystem(NewWalkFilesystem(fs));
  return NewWalkFilesystem(fs);
}

}  // namespace larimo::fs
