// The file operations of DeviceExplorer other than listing: copy, move, delete, change
// mode, make folders, upload, compress and decompress, hash, partial reads, times,
// thumbnails.
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "api/errors.h"
#include "api/virtual_path.h"
#include "base/random.h"
#include "device/explorer.h"
#include "lib/fs/basicfs.h"
#include "utils/archive.h"
#include "utils/files/http_helpers.h"
#include "utils/timetext.h"
#include "utils/virtual_path_clean.h"

namespace larimo::device {
namespace {

// Tries of an upload's working-file name before giving up.
constexpr int kWorkingFileTries = 100;

// Tells whether path is folder itself or lies below it, judged by text alone, so both must be
// clean and without a trailing slash. The check for a slash keeps siblings apart: /a/bc starts
// with /a/b but has c at that position. The root / needs its own case because in /a the character
// after it is a, not a slash.
bool IsInside(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
         path[folder.size()] == '/';
}

// Without a slash the whole text is the name; a path ending in a slash gives an empty name.
std::string BaseOf(std::string_view p) {
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// A root's own folder is written as "." in file-system paths. Leaving it out gives a.txt and not
// ./a.txt.
std::string JoinFs(std::string_view folder, std::string_view name) {
  if (folder == "." || folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// Copies one item (a file or a whole folder) from one root's file system to another's.
// Symbolic links are refused by the file-system layer ("symlinks not supported").
Status CopyAny(fs::Filesystem& src, const std::string& from, fs::Filesystem& dst,
               const std::string& to) {
  // Lstat looks at the item itself, so a link is seen as a link and what it points to is not
  // copied in its place.
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, src.Lstat(from));
  if (info->IsDir()) {
    // The owner's bits are added so that the copy can be filled: a source folder with 0555 is made
    // with 0755, since with 0555 an ordinary owner could not create files in it.
    LARIMO_RETURN_IF_ERROR(dst.MkdirAll(to, info->Mode().Perm() | 0700));
    LARIMO_ASSIGN_OR_RETURN(std::vector<std::string> names, src.DirNames(from));
    for (const std::string& n : names) {
      // The first failing child ends the copy of this folder; what was copied before it stays.
      LARIMO_RETURN_IF_ERROR(CopyAny(src, JoinFs(from, n), dst, JoinFs(to, n)));
    }
    return Ok();
  }
  if (info->IsSymlink()) {
    LARIMO_ASSIGN_OR_RETURN(std::string target, src.ReadSymlink(from));
    return dst.CreateSymlink(target, to);
  }
  if (!info->IsRegular()) return Errorf("{}: not a regular file", from);
  LARIMO_ASSIGN_OR_RETURN(fs::FilePtr in, src.Open(from));
  auto out = dst.OpenFile(to, fs::kOpenWriteOnly | fs::kOpenCreate | fs::kOpenTruncate,
                          info->Mode().Perm());
  if (!out.ok()) {
    DeviceLog().Debugf("openfile failed, err={} mode={:o}", out.error(), info->Mode().Perm());
    (void)in->Close();
    return out.error();
  }
  // Both files are closed before either result is looked at. A copy error is reported ahead of a
  // close error, and the close error still counts because a failed write may not show until then.
  auto n = larimo::Copy(**out, *in);
  (void)in->Close();
  Status closed = (*out)->Close();
  if (!n.ok()) return n.error();
  return closed;
}

// Opens the parent folder of a mapped path beneath its root and gives the descriptor and
// the last element.
Result<std::pair<int, std::string>> OpenParentBeneath(const MappedPath& p) {
  // For d/sub/x the parent is d/sub and the base x; a path without a slash, such as x, has the
  // root's own folder "." as its parent.
  std::string parent = ".";
  std::string base = p.fsPath;
  size_t s = p.fsPath.rfind('/');
  if (s != std::string::npos) {
    parent = p.fsPath.substr(0, s);
    base = p.fsPath.substr(s + 1);
  }
  // O_PATH gives a descriptor that serves as a starting point for other calls without needing read
  // permission on the folder.
  int root = ::open(p.rootFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fs::PathError("open", p.rootFolder, errno);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel refuse any step, by dots or by a link, that leaves the root.
  // It also refuses absolute links, which would be needlessly strict for a root at /, where
  // nothing lies outside, so that root gets no flags.
  how.resolve = p.rootFolder == "/" ? 0 : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, parent.c_str(), &how, sizeof how);
  // Saved at once because the close that follows may overwrite errno.
  int err = errno;
  ::close(root);
  if (fd < 0) return fs::PathError("open", p.abs, err);
  // The caller owns the descriptor and must close it. The last element has not been looked up, so
  // it may be missing or be a link.
  return std::make_pair(static_cast<int>(fd), base);
}

// Renames between two mapped paths, possibly of different roots, each resolved beneath its
// own root.
Status RenameBeneath(const MappedPath& from, const MappedPath& to) {
  LARIMO_ASSIGN_OR_RETURN(auto a, OpenParentBeneath(from));
  auto b = OpenParentBeneath(to);
  if (!b.ok()) {
    ::close(a.first);
    return b.error();
  }
  // Works on names inside the two folders held open, so swapping a folder on the path for a link
  // in the meantime has no effect. A link as last element is renamed itself, and an existing file
  // at the target is replaced. The kernel cannot rename between mounts; that comes back as an
  // error.
  int rc = ::renameat(a.first, a.second.c_str(), b->first, b->second.c_str());
  int err = errno;
  ::close(a.first);
  ::close(b->first);
  if (rc != 0) return fs::PathError("rename", from.abs, err);
  return Ok();
}

// A reader that ends after `left` bytes and closes the file.
class LimitedReadCloser final : public api::ReadCloser {
 public:
  LimitedReadCloser(fs::FilePtr f, int64_t limit) : f_(std::move(f)), left_(limit) {}
  Result<size_t> Read(MutableBytes buf) override {
    // An empty buffer asks for nothing and gets 0; otherwise a used-up limit reads as the end of
    // the file.
    if (left_ == 0) return buf.empty() ? Result<size_t>(size_t{0}) : Result<size_t>(ErrEOF);
    if (left_ > 0 && static_cast<int64_t>(buf.size()) > left_)
      buf = buf.first(static_cast<size_t>(left_));
    LARIMO_ASSIGN_OR_RETURN(size_t n, f_->Read(buf));
    // With a limit of 4 and a larger buffer, the first read is cut to 4 bytes at most; once 4 have
    // been given, left_ is 0 and the next read ends. A left_ of -1 is never counted down, so the
    // file decides where the end is.
    if (left_ > 0) left_ -= static_cast<int64_t>(n);
    return n;
  }
  Status Close() override { return f_->Close(); }

 private:
  fs::FilePtr f_;
  int64_t left_;  // -1: to the end
};

}  // namespace

Result<std::vector<models::FileJobKey>> DeviceExplorer::Copy(const ContextPtr& ctx,
                                                             const std::vector<std::string>& paths,
                                                             std::string_view destination,
                                                             std::string_view newName, bool wait) {
  DeviceLog().Debugf("copy {} to {}", fmt::join(paths, ","), destination);
  return Transfer(ctx, paths, destination, newName, wait, false);
}

Result<std::vector<models::FileJobKey>> DeviceExplorer::Move(const ContextPtr& ctx,
                                                             const std::vector<std::string>& paths,
                                                             std::string_view destination,
                                                             std::string_view newName, bool wait) {
  return Transfer(ctx, paths, destination, newName, wait, true);
}

// Shared by Copy and Move. Local items are handled one after another before it returns, with an
// empty job list; a destination on another device is handed to app_, whose job keys are passed on.
// A failing local item does not stop the later ones, and the first error is returned at the end.
Result<std::vector<models::FileJobKey>> DeviceExplorer::Transfer(
    const ContextPtr& ctx, const std::vector<std::string>& paths, std::string_view destination,
    std::string_view newName, bool wait, bool move) {
  // Maps the whole list before anything is changed, so one source that cannot be mapped fails the
  // call with no item touched.
  LARIMO_ASSIGN_OR_RETURN(std::vector<MappedPath> sources, roots_.ToAbsPaths(paths));
  auto dest = roots_.ToAbsPath(destination);
  if (!dest.ok()) {
    // A device mismatch is the one error that means the destination is elsewhere. Others, such as
    // an unknown root, are real errors of this device.
    if (!Is(dest.error(), api::ErrDeviceNotMatched)) return dest.error();
    if (!app_) return api::ErrNotSupported;
    api::RsyncRequest req;
    req.sources = paths;
    req.destination = std::string(destination);
    req.singleFileName = std::string(newName);
    req.action = move ? "move" : "copy";
    req.userToken = userUUID_;
    req.wait = wait;
    return app_->Rsync(ctx, req);
  }
  // A new name applies to a single source and is ignored for several. It must be one path element,
  // because ../x joined to the destination would name another folder.
  if (sources.size() == 1 && !newName.empty() && !IsSingleElement(newName)) return ErrIllegalName;
  Error first;
  for (const MappedPath& src : sources) {
    std::string name =
        sources.size() == 1 && !newName.empty() ? std::string(newName) : BaseOf(src.abs);
    // The target is joined as a virtual path and mapped again, so it passes the same checks as a
    // path given by a caller.
    auto target = roots_.ToAbsPath(fs::JoinPath(utils::CleanVirtualPath(destination), name));
    Status st;
    if (!target.ok()) {
      st = target.error();
    } else if (target->abs == src.abs) {
      st = move ? Status() : Status(ErrCopyToItself);
      if (move) continue;  // already in place
    } else if (IsInside(target->abs, src.abs)) {
      st = ErrCopyIntoItself;
    } else if (move) {
      st = RenameBeneath(src, *target);
    } else {
      st = CopyAny(*src.fs, src.fsPath, *target->fs, target->fsPath);
    }
    if (!st.ok()) {
      if (!first) first = st.error();
      continue;
    }
    // Sent for an item that was copied or moved, with its new disk path; a moved folder counts as
    // one item.
    Publish(events::FileChanged, {{"action", "add"}, {"item", target->abs}});
  }
  if (first) return first;
  return std::vector<models::FileJobKey>{};
}

Status DeviceExplorer::Delete(const ContextPtr&, const std::vector<std::string>& paths) {
  LARIMO_ASSIGN_OR_RETURN(std::vector<MappedPath> items, roots_.ToAbsPaths(paths));
  Error first;
  for (const MappedPath& m : items) {
    // Like Transfer, goes on after a failure and keeps the first error, so later items are still
    // removed.
    Status st = m.fs->RemoveAll(m.fsPath);
    if (!st.ok() && !first) first = st.error();
  }
  return first;
}

Status DeviceExplorer::Chmod(const ContextPtr&, const std::vector<std::string>& paths,
                             uint32_t mode, bool recursive) {
  LARIMO_ASSIGN_OR_RETURN(std::vector<MappedPath> items, roots_.ToAbsPaths(paths));
  // Keeps the nine permission bits: 04755 becomes 0755, so set-user-id, set-group-id and sticky
  // cannot be set through this call.
  fs::FileMode perm(mode & 0777);
  // The mode of a link is its target's: links are left alone rather than followed.
  auto one = [&](fs::Filesystem& f, const std::string& p) -> Status {
    LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, f.Lstat(p));
    if (info->IsSymlink()) return Ok();
    return f.Chmod(p, perm);
  };
  Error first;
  for (const MappedPath& m : items) {
    Status st;
    if (!recursive) {
      st = one(*m.fs, m.fsPath);
    } else {
      st = m.fs->Walk(
          m.fsPath,
          [&](const std::string& p, const fs::FileInfoPtr& info, const Error& err) -> Error {
            // A failure met on the way is handed back to Walk, not skipped, so it can reach the
            // caller as this item's error.
            if (err) return err;
            if (info && info->IsSymlink()) return Error();
            return m.fs->Chmod(p, perm).error();
          });
    }
    if (!st.ok() && !first) first = st.error();
  }
  return first;
}

Status DeviceExplorer::Mkdir(const ContextPtr&, std::string_view path, uint32_t mode) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  // Mode 0 stands for no mode given and asks for 0777. The parent must exist already, unlike in
  // UploadFile with makeFolders.
  return m.fs->Mkdir(m.fsPath, fs::FileMode(mode == 0 ? 0777 : (mode & 0777)));
}

// Content goes to a working file beside the target and takes the target's name when the writer is
// closed. An upload that breaks off therefore leaves an older file of that name as it was.
Status DeviceExplorer::UploadFile(const ContextPtr& ctx, std::string_view folder,
                                  std::string_view name, bool makeFolders, Reader& content) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath dir, roots_.ToAbsPath(folder));
  if (!IsSingleElement(name)) return ErrIllegalName;
  std::string target = JoinFs(dir.fsPath, name);
  if (makeFolders) {
    // Folders are made just when the lookup says the folder is missing; any other lookup error is
    // left to show when the working file is opened.
    auto info = dir.fs->Lstat(dir.fsPath);
    if (!info.ok() && fs::IsNotExist(info.error()))
      LARIMO_RETURN_IF_ERROR(dir.fs->MkdirAll(dir.fsPath, 0777));
  }
  // Exclusive creation: two uploads of one name never share a working file.
  fs::FilePtr file;
  std::string working;
  for (int i = 0; i < kWorkingFileTries && !file; ++i) {
    // For docs/a.txt this gives a name such as docs/a.txt.4821.syn, in the same folder as the
    // target.
    working = fmt::format("{}.{}.syn", target, RandIntn(10000));
    auto f =
        dir.fs->OpenFile(working, fs::kOpenReadWrite | fs::kOpenCreate | fs::kOpenExclusive, 0666);
    if (f.ok()) {
      // A taken name leads to another try. Any other error, or a taken name on the last try,
      // returns, so file is set whenever the loop ends.
      file = std::move(*f);
    } else if (!fs::IsExist(f.error()) || i + 1 == kWorkingFileTries) {
      return f.error();
    }
  }
  utils::FileWriter w(dir.fs, std::move(file), working, target);
  auto n = larimo::Copy(w, content);
  if (!n.ok()) {
    w.Discard();
    return n.error();
  }
  // The events follow a successful close, so listeners do not hear of a file that is not in place
  // yet. FileChanged carries the disk path, RecentClick the virtual one.
  LARIMO_RETURN_IF_ERROR(w.Close());
  Publish(events::FileChanged, {{"action", "add"}, {"item", fs::JoinPath(dir.abs, name)}});
  RecentClick(ctx, "upload", fs::JoinPath(utils::CleanVirtualPath(folder), name));
  return Ok();
}

// The archiver works on plain disk paths and knows nothing of roots, so each path is resolved
// beneath its root before it is handed over.
Status DeviceExplorer::Compress(const ContextPtr&, const std::vector<std::string>& paths,
                                std::string_view destination, std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(std::vector<MappedPath> items, roots_.ToAbsPaths(paths));
  LARIMO_ASSIGN_OR_RETURN(MappedPath dest, roots_.ToAbsPath(destination));
  if (!IsSingleElement(name)) return ErrIllegalName;
  std::vector<std::string> sources;
  for (const MappedPath& m : items) {
    // The item itself is archived as it is; only the folders above it are resolved.
    LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, m.fs->Lstat(m.fsPath));
    (void)info;
    auto parent = OpenParentBeneath(m);
    if (!parent.ok()) return parent.error();
    // The kernel shows the real path of an open folder as the target of this link, with the links
    // on the way already resolved. readlink adds no terminating zero, hence the length n below.
    std::string link = "/proc/self/fd/" + std::to_string(parent->first);
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    ::close(parent->first);
    if (n < 0) return fs::PathError("readlink", m.abs, errno);
    sources.push_back(fs::JoinPath(std::string(buf, static_cast<size_t>(n)), parent->second));
  }
  LARIMO_ASSIGN_OR_RETURN(std::string folder, ResolveBeneath(dest));
  return utils::Archive(sources, fs::JoinPath(folder, name));
}

Status DeviceExplorer::Decompress(const ContextPtr&, std::string_view archive,
                                  std::string_view destination) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath src, roots_.ToAbsPath(archive));
  LARIMO_ASSIGN_OR_RETURN(MappedPath dest, roots_.ToAbsPath(destination));
  // Resolved before the destination is made, so an archive path that fails here leaves no new
  // folder behind.
  LARIMO_ASSIGN_OR_RETURN(std::string archivePath, ResolveBeneath(src));
  LARIMO_RETURN_IF_ERROR(dest.fs->MkdirAll(dest.fsPath, 0777));
  // Comes after MkdirAll, so that the folder is there to be resolved.
  LARIMO_ASSIGN_OR_RETURN(std::string folder, ResolveBeneath(dest));
  return utils::Unarchive(archivePath, folder);
}

Result<std::string> DeviceExplorer::Hash(const ContextPtr&, std::string_view path,
                                         std::string_view kind) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, m.fs->Stat(m.fsPath));
  if (info->IsDir()) return ErrDirHash;
  LARIMO_ASSIGN_OR_RETURN(fs::FilePtr f, m.fs->Open(m.fsPath));
  // The kind is matched with its case, so SHA1 is unknown. The file is open by now and has to be
  // closed on that way out.
  const EVP_MD* md = kind == "sha1" ? EVP_sha1() : kind == "md5" ? EVP_md5() : nullptr;
  if (!md) {
    (void)f->Close();
    return Errorf("{} not support", kind);
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = f->Read(MutableBytes(buf));
    if (!n.ok()) {
      // The end of the file is the normal way out of the loop; other errors give up without a
      // hash.
      if (Is(n.error(), ErrEOF)) break;
      (void)f->Close();
      return n.error();
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  (void)f->Close();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  std::string hex;
  // Two digits for each byte, with a leading zero where needed: 7 becomes 07. That makes 32
  // characters for md5 and 40 for sha1.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

Result<api::ReadCloserPtr> DeviceExplorer::OpenFile(const ContextPtr&, std::string_view path,
                                                    int64_t offset, int64_t length) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  LARIMO_ASSIGN_OR_RETURN(fs::FilePtr f, m.fs->Open(m.fsPath));
  if (offset != 0) {
    // Seeking past the end of a file is no error; the reads after it simply find nothing.
    auto pos = f->Seek(offset, kSeekStart);
    if (!pos.ok()) {
      (void)f->Close();
      return pos.error();
    }
  }
  // The reader takes over the file, so closing the reader closes it. Any negative length becomes
  // -1, meaning to the end.
  return api::ReadCloserPtr(
      std::make_unique<LimitedReadCloser>(std::move(f), length < 0 ? -1 : length));
}

// True means that t is older than the file's time, or that the file could not be looked up.
Result<bool> DeviceExplorer::CheckModTime(const ContextPtr&, std::string_view path, WallTime t) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  auto info = m.fs->Lstat(m.fsPath);
  if (!info.ok()) return true;
  if ((*info)->IsDir()) return ErrDirModTime;
  // The file's time is brought to the precision of t first; otherwise leftover fractions of a
  // millisecond would make an equal time look older.
  return t < utils::NormalizeTime((*info)->ModTime());
}

Status DeviceExplorer::ChangeModTime(const ContextPtr&, std::string_view path, WallTime t) {
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  // The same time is given for last access and last change.
  return m.fs->Chtimes(m.fsPath, t, t);
}

Result<api::FileExplorer::CacheImage> DeviceExplorer::GetCacheImage(std::string_view path,
                                                                    int width, int height) {
  if (!imageCache_) return api::ErrNotSupported;
  auto m = roots_.ToAbsPath(path);
  if (!m.ok()) {
    // A path with no file part gives ErrNotSupported, which here already means that there is no
    // image cache. It is changed so that callers can tell the two apart.
    if (Is(m.error(), api::ErrNotSupported)) return api::ErrDeviceNotMatched;
    return m.error();
  }
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, m->fs->Stat(m->fsPath));
  if (info->IsDir()) return ErrDirImage;
  LARIMO_ASSIGN_OR_RETURN(std::string abs, ResolveBeneath(*m));
  std::string key = m->root + m->relative;
  auto img = imageCache_->GetImage(abs, key, width, height);
  if (!img.ok()) {
    DeviceLog().Debugf("GetImage cache failed, err={}", img.error());
    return img.error();
  }
  // The time is the source file's, read before the image was fetched, so a change in between
  // leaves an older time and not one that is too new.
  return CacheImage{std::move(*img), info->ModTime()};
}

}  // namespace larimo::device
