/*
 * Gives access to a folder's children relative to an open descriptor, so the work stays with that
 * folder even if its path is renamed meanwhile. Methods that take a child name first pass it
 * through ensureValidName, which keeps it to a single path component, and symbolic links are
 * reported or refused instead of followed. Listing goes through ForEachName, and stat results are
 * turned into Metadata in one place.
 */
#include "ostrel/pkg/filesystem/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"

namespace larimo::ostrel::filesystem {

// Allocated and never freed, so the reference stays valid while other static objects are being
// destroyed.
const Error& ErrUnsupportedOpenType = *new Error(NewError("unsupported open type"));

// Keeps the nine permission bits and translates the type: a folder with st_mode 040755 becomes
// 0755 plus ModeTypeDirectory. Set-user-ID, set-group-ID and sticky bits are dropped.
Mode ModeFromStat(mode_t m) {
  Mode mode = m & 0777;
  switch (m & S_IFMT) {
    case S_IFDIR:
      mode |= ModeTypeDirectory;
      break;
    case S_IFLNK:
      mode |= ModeTypeSymbolicLink;
      break;
    case S_IFBLK:
      mode |= ModeTypeDevice;
      break;
    case S_IFCHR:
      // A character device carries both flags, so a test for ModeTypeDevice alone matches block
      // and character devices.
      mode |= ModeTypeDevice | ModeTypeCharacterDevice;
      break;
    case S_IFIFO:
      mode |= ModeTypeNamedPipe;
      break;
    case S_IFSOCK:
      mode |= ModeTypeSocket;
      break;
    // A regular file is marked by having no type flag at all.
    case S_IFREG:
      break;
    default:
      mode |= ModeTypeIrregular;
  }
  return mode;
}

Metadata MetadataFromStat(std::string name, const struct stat& st) {
  Metadata m;
  m.Name = std::move(name);
  m.Mode = ModeFromStat(st.st_mode);
  m.Size = static_cast<uint64_t>(st.st_size);
  m.ModificationTime = {static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int32_t>(st.st_mtim.tv_nsec)};
  m.DeviceID = static_cast<uint64_t>(st.st_dev);
  m.FileID = static_cast<uint64_t>(st.st_ino);
  return m;
}

// Accepts one path component. A slash or ".." would let the calls below reach outside the folder;
// a backslash is refused too, although this platform allows it in names.
Status ensureValidName(std::string_view name) {
  if (name.empty()) return NewError("empty name");
  if (name == ".") return NewError("name is directory reference");
  if (name == "..") return NewError("name is parent directory reference");
  if (name.find('\\') != std::string_view::npos) return NewError("path separator appears in name");
  if (name.find('/') != std::string_view::npos) {
    return NewError("alternate path separator appears in name");
  }
  return Ok();
}

Result<size_t> ReadableFile::Read(MutableBytes buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // Zero bytes mean the end of the file only if some were asked for; an empty buffer gets 0 and
    // no error.
    if (n == 0) return buf.empty() ? Result<size_t>(size_t{0}) : Result<size_t>(ErrEOF);
    // A read interrupted by a signal before any data came is simply tried again.
    if (errno != EINTR) return ErrnoError(errno, "read");
  }
}

Result<int64_t> ReadableFile::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_.get(), offset, whence);
  if (r < 0) return ErrnoError(errno, "seek");
  return static_cast<int64_t>(r);
}

Status ReadableFile::Close() {
  if (!fd_) return Ok();
  // The descriptor is given up before closing, so a failed close is not repeated by a later Close
  // or by the destructor on a number that may have been reused.
  int fd = fd_.release();
  if (::close(fd) != 0) return ErrnoError(errno, "close");
  return Ok();
}

Status WritableFile::Write(Bytes data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write");
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // remaining 6.
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Status WritableFile::Close() {
  if (!fd_) return Ok();
  int fd = fd_.release();
  if (::close(fd) != 0) return ErrnoError(errno, "close");
  return Ok();
}

Status Directory::Close() {
  if (!fd_) return Ok();
  int fd = fd_.release();
  if (::close(fd) != 0) return Wrap(ErrnoError(errno), "unable to close file handle");
  return Ok();
}

std::string Directory::ChildPath(std::string_view name) const {
  // The root already ends in a slash, so "/" and "etc" give "/etc" and not "//etc".
  return path_ == "/" ? "/" + std::string(name) : path_ + "/" + std::string(name);
}

namespace {

// Why a child that could not be opened as wanted was refused: a link, or something else.
Error Refusal(int dirfd, const std::string& name, int errnum, const std::string& path,
              const char* otherwise) {
  struct stat st;
  // These codes do not say what stands at the name: opening a link without following it can give
  // ELOOP, or ENOTDIR when a directory was demanded. A second look at the entry itself decides
  // which message fits.
  if (errnum == ELOOP || errnum == ENOTDIR || errnum == 0) {
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return NewError("path pointed to symbolic link");
      return NewError(otherwise);
    }
  }
  // A missing child keeps its plain path error, without the extra context that other causes get.
  if (errnum == ENOENT) return fs::PathError("open", path, errnum);
  return Wrap(fs::PathError("open", path, errnum), "unable to open path");
}

}  // namespace

Result<std::unique_ptr<Directory>> Directory::OpenDirectory(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  std::string n(name);
  // O_DIRECTORY and O_NOFOLLOW make the kernel refuse other types and links as part of the open,
  // leaving no gap between a check and its use.
  int fd = openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Wrap(
        Refusal(fd_.get(), n, errno, ChildPath(name), "path pointed to non-directory location"),
        "unable to open directory handle");
  }
  return std::make_unique<Directory>(fs::UniqueFd(fd), ChildPath(name));
}

Result<std::unique_ptr<ReadableFile>> Directory::OpenFile(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  std::string n(name);
  // Non-blocking, so that a FIFO put where a file was expected cannot stall the open.
  fs::UniqueFd fd(openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return Wrap(Refusal(fd_.get(), n, errno, ChildPath(name), "path pointed to non-regular file"),
                "unable to open file handle");
  }
  struct stat st;
  // Asks about the opened descriptor, not the name, so the file checked is the file returned even
  // if the name is replaced in between.
  if (fstat(fd.get(), &st) != 0) {
    return Wrap(ErrnoError(errno), "unable to open file handle: unable to query file metadata");
  }
  if (!S_ISREG(st.st_mode)) {
    return NewError("unable to open file handle: path pointed to non-regular file");
  }
  // Setting the flags without O_NONBLOCK returns the descriptor to blocking mode; F_SETFL ignores
  // the access mode.
  if (fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) {
    return Wrap(ErrnoError(errno), "unable to open file handle");
  }
  return std::make_unique<ReadableFile>(std::move(fd));
}

namespace {

// Reads the names of the directory `fd` (not taken over) from its start.
template <typename Fn>
Status ForEachName(int fd, const std::string& path, Fn&& fn) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's stays open.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fs::PathError("readdirent", path, errno);
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    // Saved first, because close may change errno.
    int e = errno;
    close(dup);
    return fs::PathError("readdirent", path, e);
  }
  // The duplicate shares the position with `fd`: start from the beginning each time.
  rewinddir(d);
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      int e = errno;
      closedir(d);
      if (e != 0) return fs::PathError("readdirent", path, e);
      return Ok();
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    LARIMO_RETURN_IF_ERROR(fn(n));
  }
}

}  // namespace

Result<std::vector<std::string>> Directory::ReadContentNames() {
  std::vector<std::string> names;
  LARIMO_RETURN_IF_ERROR(ForEachName(fd_.get(), path_, [&](std::string_view n) {
    names.emplace_back(n);
    return Ok();
  }));
  return names;
}

Result<Metadata> Directory::ReadContentMetadata(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  std::string n(name);
  struct stat st;
  // Describes a link itself, not the file it points to.
  if (fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathError("lstat", ChildPath(name), errno);
  }
  return MetadataFromStat(std::move(n), st);
}

Result<std::vector<Metadata>> Directory::ReadContents() {
  std::vector<Metadata> out;
  LARIMO_RETURN_IF_ERROR(ForEachName(fd_.get(), path_, [&](std::string_view n) -> Status {
    std::string name(n);
    struct stat st;
    if (fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The child was removed after its name was listed, so it is left out and the listing goes
      // on.
      if (errno == ENOENT) return Ok();
      return fs::PathError("lstat", ChildPath(n), errno);
    }
    out.push_back(MetadataFromStat(std::move(name), st));
    return Ok();
  }));
  return out;
}

Result<std::string> Directory::ReadSymbolicLink(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  std::string n(name);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t r = readlinkat(fd_.get(), n.c_str(), buf.data(), buf.size());
    if (r < 0) return fs::PathError("readlink", ChildPath(name), errno);
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. A target of 256 bytes or more is read again with 512, and so on until there is
    // room to spare.
    if (static_cast<size_t>(r) < buf.size()) {
      buf.resize(static_cast<size_t>(r));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status Directory::CreateDirectory(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  // Only the owner gets access at first; SetPermissions can change that later.
  if (mkdirat(fd_.get(), std::string(name).c_str(), 0700) != 0) {
    return fs::PathError("mkdir", ChildPath(name), errno);
  }
  return Ok();
}

Result<std::pair<std::string, std::unique_ptr<WritableFile>>> Directory::CreateTemporaryFile(
    std::string_view prefix) {
  // The prefix starts the file name, so it must itself be a valid name, and an empty one is
  // refused.
  LARIMO_RETURN_IF_ERROR(ensureValidName(prefix));
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + std::to_string(RandUint32());
    // O_EXCL makes the call fail if the name is taken, so an existing file or link is never opened
    // here.
    int fd =
        openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return std::make_pair(std::move(name), std::make_unique<WritableFile>(fs::UniqueFd(fd)));
    }
    // Only a taken name is worth another random number. Attempts run from 0 to 100, so the 101st
    // collision is returned as an error.
    if (errno != EEXIST || attempt >= 100) return fs::PathError("open", ChildPath(name), errno);
  }
}

Status Directory::CreateSymbolicLink(std::string_view name, std::string_view target) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  // Only the link's name is checked; the target is stored as given and may contain slashes or
  // point to nothing.
  if (symlinkat(std::string(target).c_str(), fd_.get(), std::string(name).c_str()) != 0) {
    return fs::PathError("symlink", ChildPath(name), errno);
  }
  return Ok();
}

Status Directory::SetPermissions(std::string_view name, const OwnershipSpecification* ownership,
                                 Mode mode) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  std::string n(name);
  if (ownership != nullptr && (ownership->owner || ownership->group)) {
    // An ID of -1 tells fchownat to leave that one as it is, so owner and group can be set
    // separately.
    uid_t uid = ownership->owner ? *ownership->owner : static_cast<uid_t>(-1);
    gid_t gid = ownership->group ? *ownership->group : static_cast<gid_t>(-1);
    if (fchownat(fd_.get(), n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return Wrap(fs::PathError("chown", ChildPath(name), errno),
                  "unable to set ownership information");
    }
  }
  // A mode without permission bits means leaving them unchanged, so this method cannot set
  // permissions to 0000.
  if ((mode & ModePermissionsMask) != 0) {
    if (fchmodat(fd_.get(), n.c_str(), mode & ModePermissionsMask, AT_SYMLINK_NOFOLLOW) != 0) {
      return Wrap(fs::PathError("chmod", ChildPath(name), errno), "unable to set permission bits");
    }
  }
  return Ok();
}

Status Directory::RemoveDirectory(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  // With AT_REMOVEDIR the call removes only an empty folder; the contents must be gone first.
  if (unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
    return fs::PathError("remove", ChildPath(name), errno);
  }
  return Ok();
}

Status Directory::RemoveFile(std::string_view name) {
  LARIMO_RETURN_IF_ERROR(ensureValidName(name));
  // Without that flag a folder is refused, and a symbolic link is removed itself while its target
  // stays.
  if (unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) {
    return fs::PathError("remove", ChildPath(name), errno);
  }
  return Ok();
}

}  // namespace larimo::ostrel::filesystem
