/*
 * Carries out file operations on names below one root folder, or on the whole machine when the
 * root is "/". Below a root, the name is made canonical and then resolved from the root's
 * descriptor, where a way out comes back as an error. Operations on an entry itself, such as
 * removing or renaming, go through Resolve, which yields the parent folder and the last element;
 * those that need what the name leads to go through OpenFull. Both refuse a root that the
 * constructor found invalid. System errors are turned into shared reasons with the operation and
 * path in front.
 */
#include "lib/fs/basicfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "lib/fs/beneath.h"
#include "lib/fs/unique_fd.h"

namespace larimo::fs {

namespace {

std::string ErrnoText(int errnum) {
  char buf[256];
  // This form of strerror_r may return a text of its own and leave `buf` untouched, so the
  // returned pointer is what counts. The first letter is lowered because the text follows other
  // words in a message.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Known codes become the shared errors, which callers can test for; the rest carry just the
// system's text.
Error ReasonOf(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrNotExist;
    case EEXIST:
      return ErrExist;
    case EACCES:
    case EPERM:
      return ErrPermission;
    case ENOTDIR:
      return ErrNotDir;
    case EISDIR:
      return ErrIsDir;
    default:
      return NewError(ErrnoText(errnum));
  }
}

// Errors of a resolution beneath the root: EXDEV there means the path or a link on its
// way leads out of the root.
Error ResolveError(std::string_view op, std::string_view path, int errnum) {
  if (errnum == EXDEV) return Wrap(ErrOutsideRoot, fmt::format("{} {}", op, path));
  return PathError(op, path, errnum);
}

std::string BaseName(std::string_view path) {
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

WallTime FromTimespec(const struct timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

struct timespec ToTimespec(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so times before 1970 can leave a negative remainder, which the
  // system refuses. A quarter second before 1970 gives 0 s and -250000000 ns, corrected to -1 s
  // and 750000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// The path is good only while `fd` stays open, and needs /proc to be mounted.
std::string ProcFdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// True for "." and ".." alone; ".x" and "..x" are ordinary names.
bool IsDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Reads a whole folder from an open descriptor, which it takes over. With `stat`, also
// the Lstat information of each entry, from the folder's descriptor.
template <typename Fn>
Status ReadFolder(int fd, std::string_view display, Fn&& each) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // On failure the descriptor is still ours to close, and close may change errno. On success the
    // stream owns it, and closedir closes both.
    int e = errno;
    close(fd);
    return PathError("readdirent", display, e);
  }
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart, so it is
    // cleared each round, also of what `each` may have left there.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      int e = errno;
      closedir(d);
      if (e != 0) return PathError("readdirent", display, e);
      return Ok();
    }
    if (IsDot(ent->d_name)) continue;
    // The name lies in the stream's buffer and may be overwritten by the next readdir, so `each`
    // has to copy it.
    each(dirfd(d), ent->d_name);
  }
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Wrap(ReasonOf(errnum), fmt::format("{} {}", op, path));
}

BasicFileInfo::BasicFileInfo(std::string name, const struct stat& st)
    : name_(std::move(name)),
      size_(static_cast<int64_t>(st.st_size)),
      mode_(FileMode::FromStMode(st.st_mode)),
      mtime_(FromTimespec(st.st_mtim)),
      uid_(static_cast<int>(st.st_uid)),
      gid_(static_cast<int>(st.st_gid)),
      dev_(static_cast<uint64_t>(st.st_dev)),
      ino_(static_cast<uint64_t>(st.st_ino)) {}

// What an operation on one path works on: a folder descriptor and the last element
// (beneath the root), or, for the whole machine, AT_FDCWD and the absolute path.
struct BasicFilesystem::Target {
  // Keeps the descriptor behind `dirfd` open, so a Target must live until the last call that uses
  // it. Empty for the whole machine.
  UniqueFd holder;
  int dirfd = AT_FDCWD;
  std::string base;
  // The absolute path, for error messages.
  std::string display;
  std::string rel;  // canonical relative path; the absolute path for the whole machine
};

// A constructor cannot return an error, so a bad root is recorded in valid_ and each later
// operation that resolves a name fails with ErrInvalidFilename.
BasicFilesystem::BasicFilesystem(std::string_view root) {
  std::string r(root);
  if (r == "/") {
    root_ = "/";
    whole_ = true;
    return;
  }
  // If the expansion fails the text stays as given, and a leading "~" is then refused below for
  // not starting with "/".
  if (auto e = ExpandTilde(r); e.ok()) r = *e;
  if (r.empty() || r[0] != '/') {
    // Relative roots would depend on the working folder; they are refused instead.
    root_ = r;
    valid_ = false;
    return;
  }
  root_ = CleanPath(r);
  // Checked again after cleaning, as another spelling of "/" may have been given.
  whole_ = root_ == "/";
}

std::shared_ptr<BasicFilesystem> NewBasicFilesystem(std::string_view root) {
  return std::make_shared<BasicFilesystem>(root);
}

// Works on text alone and follows no links. With the root /srv/data, "a/b" gives /srv/data/a/b and
// "." the root itself.
Result<std::string> BasicFilesystem::Rooted(std::string_view name) const {
  if (!valid_) return ErrInvalidFilename;
  if (whole_) {
    std::string s;
    s.reserve(name.size() + 1);
    s.push_back('/');
    s.append(name);
    return CleanPath(s);
  }
  LARIMO_ASSIGN_OR_RETURN(std::string rel, Canonicalize(name));
  if (rel == ".") return root_;
  return root_ + "/" + rel;
}

// The last element is not looked up, so it may be missing or be a link. For "a/b/c" the folder
// "a/b" is opened and `base` is "c"; what happens to "c" is up to the caller.
Result<BasicFilesystem::Target> BasicFilesystem::Resolve(std::string_view name,
                                                         std::string_view op) const {
  Target t;
  if (!valid_) return ErrInvalidFilename;
  if (whole_) {
    LARIMO_ASSIGN_OR_RETURN(t.display, Rooted(name));
    t.base = t.display;
    t.rel = t.display;
    return t;
  }
  LARIMO_ASSIGN_OR_RETURN(t.rel, Canonicalize(name));
  t.display = t.rel == "." ? root_ : root_ + "/" + t.rel;
  // O_PATH gives a starting point for resolution without the right to list the root.
  UniqueFd rootfd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return PathError(op, root_, errno);
  size_t slash = t.rel.rfind('/');
  // A single element, or "." for the root itself, lies directly in the root folder, so the root's
  // own descriptor serves.
  if (slash == std::string::npos) {
    t.base = t.rel;
    // Read before the move, which hands the same descriptor on to `holder`.
    t.dirfd = rootfd.get();
    t.holder = std::move(rootfd);
    return t;
  }
  UniqueFd parent(OpenBeneath(rootfd.get(), t.rel.substr(0, slash), O_PATH | O_DIRECTORY, 0));
  if (!parent) return ResolveError(op, t.display, errno);
  t.base = t.rel.substr(slash + 1);
  t.dirfd = parent.get();
  t.holder = std::move(parent);
  return t;
}

// Returns a raw descriptor that the caller must take over. `display` is filled in before the open,
// so callers can name the path in their own errors. A link as the last element is followed unless
// `flags` say otherwise.
Result<int> BasicFilesystem::OpenFull(std::string_view name, int flags, uint32_t mode,
                                      std::string_view op, std::string* display) const {
  if (!valid_) return ErrInvalidFilename;
  if (whole_) {
    LARIMO_ASSIGN_OR_RETURN(*display, Rooted(name));
    for (;;) {
      int fd = open(display->c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return fd;
      if (errno != EINTR) return PathError(op, *display, errno);
    }
  }
  LARIMO_ASSIGN_OR_RETURN(std::string rel, Canonicalize(name));
  *display = rel == "." ? root_ : root_ + "/" + rel;
  UniqueFd rootfd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return PathError(op, root_, errno);
  int fd = OpenBeneath(rootfd.get(), rel, flags, mode);
  if (fd < 0) return ResolveError(op, *display, errno);
  return fd;
}

Status BasicFilesystem::Chmod(std::string_view name, FileMode mode) {
  std::string display;
  // O_PATH asks for no access to the file itself, so even a file with mode 000 can be opened here
  // and its mode changed.
  LARIMO_ASSIGN_OR_RETURN(int raw, OpenFull(name, O_PATH, 0, "chmod", &display));
  UniqueFd fd(raw);
  // An O_PATH descriptor cannot be changed directly; its /proc link reaches the very
  // file that was resolved beneath the root.
  if (chmod(ProcFdPath(fd.get()).c_str(), mode.ToStMode()) != 0)
    return PathError("chmod", display, errno);
  return Ok();
}

Status BasicFilesystem::Chtimes(std::string_view name, WallTime atime, WallTime mtime) {
  std::string display;
  LARIMO_ASSIGN_OR_RETURN(int raw, OpenFull(name, O_PATH, 0, "chtimes", &display));
  UniqueFd fd(raw);
  struct timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  // The flags must stay 0: the /proc entry is a link that has to be followed to reach the file.
  if (utimensat(AT_FDCWD, ProcFdPath(fd.get()).c_str(), ts, 0) != 0)
    return PathError("chtimes", display, errno);
  return Ok();
}

// An existing file is emptied. The mode counts for a new file only, and the process's umask takes
// bits away from it.
Result<FilePtr> BasicFilesystem::Create(std::string_view name) {
  return OpenFile(name, kOpenReadWrite | kOpenCreate | kOpenTruncate, 0666);
}

Status BasicFilesystem::CreateSymlink(std::string_view, std::string_view) {
  return ErrSymlinksUnsupported;
}

// Names come in the order the system gives them, without "." and "..". ReadFolder closes `fd` on
// success and failure alike, so it must not be put in a UniqueFd here.
Result<std::vector<std::string>> BasicFilesystem::DirNames(std::string_view name) {
  std::string display;
  LARIMO_ASSIGN_OR_RETURN(int fd, OpenFull(name, O_RDONLY | O_DIRECTORY, 0, "open", &display));
  std::vector<std::string> names;
  LARIMO_RETURN_IF_ERROR(
      ReadFolder(fd, display, [&](int, const char* n) { names.emplace_back(n); }));
  return names;
}

Result<std::vector<DirEntry>> BasicFilesystem::ReadDir(std::string_view name) {
  std::string display;
  LARIMO_ASSIGN_OR_RETURN(int fd, OpenFull(name, O_RDONLY | O_DIRECTORY, 0, "open", &display));
  std::vector<DirEntry> out;
  LARIMO_RETURN_IF_ERROR(ReadFolder(fd, display, [&](int dfd, const char* n) {
    DirEntry e;
    e.name = n;
    struct stat st;
    // Looked up from the open folder, so renaming the folder meanwhile does no harm. A link is
    // described itself, not its target. An entry that cannot be read, perhaps because it has just
    // been removed, stays in the list with its error.
    if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.info = std::make_shared<BasicFileInfo>(e.name, st);
    } else {
      e.err = PathError("lstat", display + "/" + e.name, errno);
    }
    out.push_back(std::move(e));
  }));
  return out;
}

namespace {

// The backslash counts too, because an escaped element must pass through fnmatch to lose its
// escapes.
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Tells a malformed pattern from one that matches nothing. A backslash needs a character after it,
// and "[" needs its closing "]".
bool ValidPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      // A "]" right after "[" or its negation is a member of the set, not its end: "[]a]" is
      // valid, "[]" is not.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> BasicFilesystem::Glob(std::string_view pattern) {
  if (!valid_) return ErrInvalidFilename;
  // Matching walks the tree through DirNames and Lstat, so it stays beneath the root.
  std::string rel;
  if (whole_) {
    // The leading "/" is cut off so that both kinds of root share the loops below; it is put back
    // on the results.
    rel = CleanPath(std::string("/") + std::string(pattern)).substr(1);
    if (rel.empty()) rel = ".";
  } else {
    LARIMO_ASSIGN_OR_RETURN(rel, Canonicalize(pattern));
  }
  std::vector<std::string> parts;
  if (rel != ".") {
    size_t i = 0;
    while (i <= rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      parts.push_back(rel.substr(i, j - i));
      i = j + 1;
    }
  }
  // All elements are checked before any folder is read, so a bad pattern fails even where nothing
  // would have matched.
  for (const std::string& p : parts) {
    if (!ValidPattern(p)) return NewError("syntax error in pattern");
  }
  // The empty prefix stands for the root. A pattern that comes down to "." leaves it as the only
  // candidate, and the result is then empty.
  std::vector<std::string> cur = {""};
  for (const std::string& part : parts) {
    std::vector<std::string> next;
    for (const std::string& prefix : cur) {
      // A plain element is appended without a look at the disk; the Lstat at the end weeds out
      // what is not there.
      if (!HasMeta(part)) {
        next.push_back(prefix.empty() ? part : prefix + "/" + part);
        continue;
      }
      auto names = DirNames(prefix.empty() ? "." : prefix);
      // A prefix that is no folder, or cannot be read, simply has no matches.
      if (!names.ok()) continue;
      std::sort(names->begin(), names->end());
      for (const std::string& n : *names) {
        // With no flags, "*" also matches names that begin with ".".
        if (fnmatch(part.c_str(), n.c_str(), 0) == 0)
          next.push_back(prefix.empty() ? n : prefix + "/" + n);
      }
    }
    cur = std::move(next);
  }
  std::vector<std::string> out;
  for (const std::string& c : cur) {
    if (c.empty() || !Lstat(c).ok()) continue;
    out.push_back(whole_ ? "/" + c : c);
  }
  return out;
}

// Linux has no hidden attribute; names that begin with "." are the convention, and
// renaming a caller's file is not ours to do. Both only check that the entry exists.
Status BasicFilesystem::Hide(std::string_view name) { return Lstat(name).error(); }
Status BasicFilesystem::Unhide(std::string_view name) { return Lstat(name).error(); }

// An id of -1 leaves that owner or group as it is. A link is changed itself, not its target.
Status BasicFilesystem::Lchown(std::string_view name, int uid, int gid) {
  LARIMO_ASSIGN_OR_RETURN(Target t, Resolve(name, "lchown"));
  if (fchownat(t.dirfd, t.base.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
               AT_SYMLINK_NOFOLLOW) != 0)
    return PathError("lchown", t.display, errno);
  return Ok();
}

Result<FileInfoPtr> BasicFilesystem::Lstat(std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(Target t, Resolve(name, "lstat"));
  struct stat st;
  if (fstatat(t.dirfd, t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return PathError("lstat", t.display, errno);
  // Taken from the full path because `base` may be ".": with the root /srv/data the name is then
  // "data".
  return FileInfoPtr(std::make_shared<BasicFileInfo>(BaseName(t.display), st));
}

Result<FileInfoPtr> BasicFilesystem::Stat(std::string_view name) {
  struct stat st;
  std::string display;
  if (whole_) {
    LARIMO_ASSIGN_OR_RETURN(display, Rooted(name));
    if (stat(display.c_str(), &st) != 0) return PathError("stat", display, errno);
  } else {
    // Follows links, but a link that leads out of the root gives an error. O_PATH is enough for
    // fstat, so no read permission on the file is needed.
    LARIMO_ASSIGN_OR_RETURN(int raw, OpenFull(name, O_PATH, 0, "stat", &display));
    UniqueFd fd(raw);
    if (fstat(fd.get(), &st) != 0) return PathError("stat", display, errno);
  }
  return FileInfoPtr(std::make_shared<BasicFileInfo>(BaseName(display), st));
}

// The parent must already exist, and the umask takes bits away from `perm`.
Status BasicFilesystem::Mkdir(std::string_view name, FileMode perm) {
  LARIMO_ASSIGN_OR_RETURN(Target t, Resolve(name, "mkdir"));
  if (mkdirat(t.dirfd, t.base.c_str(), perm.ToStMode()) != 0)
    return PathError("mkdir", t.display, errno);
  return Ok();
}

Status BasicFilesystem::MkdirAll(std::string_view name, FileMode perm) {
  if (!valid_) return ErrInvalidFilename;
  std::string rel;
  if (whole_) {
    rel = CleanPath(std::string("/") + std::string(name));
  } else {
    LARIMO_ASSIGN_OR_RETURN(rel, Canonicalize(name));
  }
  return MkdirAllRel(rel, perm);
}

// `rel` is canonical (or absolute for the whole machine), so its parent is the text before
// the last "/", and the root itself is never created.
Status BasicFilesystem::MkdirAllRel(const std::string& rel, FileMode perm) {
  // Stat follows links, so a link to a folder counts as the folder. This check also ends the
  // recursion.
  if (auto st = Stat(rel); st.ok()) {
    if ((*st)->IsDir()) return Ok();
    LARIMO_ASSIGN_OR_RETURN(std::string display, Rooted(rel));
    return PathError("mkdir", display, ENOTDIR);
  }
  size_t slash = rel.rfind('/');
  // For "a/b/c" the calls go down through "a/b" to "a" and create the folders on the way back. A
  // slash at position 0 means that the parent is "/", which exists.
  if (slash != std::string::npos && slash > 0) {
    LARIMO_RETURN_IF_ERROR(MkdirAllRel(rel.substr(0, slash), perm));
  }
  Status made = Mkdir(rel, perm);
  if (made.ok()) return Ok();
  // Another process may have made the folder between the check and Mkdir; that counts as success.
  if (auto st = Lstat(rel); st.ok() && (*st)->IsDir()) return Ok();
  return made;
}

Result<FilePtr> BasicFilesystem::Open(std::string_view name) {
  return OpenFile(name, kOpenReadOnly, 0);
}

Result<FilePtr> BasicFilesystem::OpenFile(std::string_view name, int flags, FileMode mode) {
  std::string display;
  LARIMO_ASSIGN_OR_RETURN(int fd, OpenFull(name, flags, mode.ToStMode(), "open", &display));
  // The file carries the caller's name, not the absolute path, so its own errors show that name.
  return NewBasicFile(fd, std::string(name));
}

Result<std::string> BasicFilesystem::ReadSymlink(std::string_view) {
  return ErrSymlinksUnsupported;
}

Status BasicFilesystem::Remove(std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(Target t, Resolve(name, "remove"));
  if (unlinkat(t.dirfd, t.base.c_str(), 0) == 0) return Ok();
  int e = errno;
  // These are the answers unlink may give for a folder. The second attempt removes a folder only
  // if it is empty.
  if (e == EISDIR || e == EPERM) {
    if (unlinkat(t.dirfd, t.base.c_str(), AT_REMOVEDIR) == 0) return Ok();
    e = errno;
  }
  return PathError("remove", t.display, e);
}

namespace {

// Removes everything inside the open folder `fd` (links are removed, never followed).
// Returns the first errno, or 0.
int EmptyFolder(int fd) {
  // closedir closes the descriptor it was given, while `fd` is still needed for the removals;
  // hence the duplicate.
  UniqueFd dup_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup_fd) return errno;
  DIR* d = fdopendir(dup_fd.release());
  if (d == nullptr) return errno;
  // The names are collected before anything is removed, as changing a folder while reading it can
  // make readdir miss entries.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) break;
    if (!IsDot(ent->d_name)) names.emplace_back(ent->d_name);
  }
  int rderr = errno;
  closedir(d);
  if (rderr != 0) return rderr;
  int first = 0;
  for (const std::string& n : names) {
    // An entry that has vanished meanwhile is as good as removed.
    if (unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first == 0) first = errno;
      continue;
    }
    // O_NOFOLLOW makes the open fail if the folder has been replaced by a link, instead of
    // emptying the link's target.
    UniqueFd sub(openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = sub ? EmptyFolder(sub.get()) : errno;
    if (e == 0 && unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) e = errno;
    // Only the first error is kept, but the remaining entries are still tried, so a failure may
    // leave the folder partly emptied.
    if (e != 0 && first == 0) first = e;
  }
  return first;
}

}  // namespace

Status BasicFilesystem::RemoveAll(std::string_view name) {
  // Never the root itself: that would empty the whole tree the caller was given.
  LARIMO_ASSIGN_OR_RETURN(std::string abs, Rooted(name));
  if (abs == root_) return PathError("RemoveAll", abs, EINVAL);
  LARIMO_ASSIGN_OR_RETURN(Target t, Resolve(name, "unlinkat"));
  // Enough for files and links; a link goes without its target being touched.
  if (unlinkat(t.dirfd, t.base.c_str(), 0) == 0) return Ok();
  int e = errno;
  // Removing what is not there succeeds, unlike in Remove.
  if (e == ENOENT) return Ok();
  if (e != EISDIR && e != EPERM) return PathError("unlinkat", t.display, e);
  UniqueFd dir(openat(t.dirfd, t.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Ok();
    return PathError("open", t.display, errno);
  }
  if (int err = EmptyFolder(dir.get()); err != 0) return PathError("unlinkat", t.display, err);
  // The folder itself can go only now that it is empty; it fails if something new was put in
  // meanwhile.
  if (unlinkat(t.dirfd, t.base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return PathError("unlinkat", t.display, errno);
  return Ok();
}

// Both parents are resolved before anything changes. An existing file under the new name is
// replaced in one step.
Status BasicFilesystem::Rename(std::string_view oldname, std::string_view newname) {
  LARIMO_ASSIGN_OR_RETURN(Target from, Resolve(oldname, "rename"));
  LARIMO_ASSIGN_OR_RETURN(Target to, Resolve(newname, "rename"));
  if (renameat(from.dirfd, from.base.c_str(), to.dirfd, to.base.c_str()) != 0) {
    int e = errno;
    // ResolveError would be wrong here: EXDEV from renameat means two different file systems, not
    // a way out of the root.
    return Wrap(ReasonOf(e), fmt::format("rename {} {}", from.display, to.display));
  }
  return Ok();
}

Result<std::vector<std::string>> BasicFilesystem::Roots() { return std::vector<std::string>{"/"}; }

// Inode numbers are unique within one device only, so both must agree. Information of another type
// never matches, not even with itself.
bool BasicFilesystem::SameFile(const FileInfo& a, const FileInfo& b) {
  const auto* x = dynamic_cast<const BasicFileInfo*>(&a);
  const auto* y = dynamic_cast<const BasicFileInfo*>(&b);
  return x != nullptr && y != nullptr && x->dev() == y->dev() && x->ino() == y->ino();
}

Status BasicFilesystem::Walk(std::string_view, const WalkFunc&) {
  return NewError("not implemented");
}

}  // namespace larimo::fs
