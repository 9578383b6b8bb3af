#include "utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "lib/fs/filesystem.h"
#include "utils/snappy_frame.h"

namespace larimo::utils {

const Error& ErrFileFormat = *new Error(
    NewError("not support file format, only zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz supported"));

namespace {

const std::set<std::string, std::less<>> kArchiveNames = {
    ".zip", ".tar", ".gz", ".tgz", ".bz2", ".tbz2", ".xz", ".txz", ".lz4", ".tlz4", ".sz"};

enum class Container { kZip, kTar, kRar };
enum class Filter { kNone, kGzip, kBzip2, kXz, kLz4, kSnappy };
struct Format {
  Container container;
  Filter filter;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<Format> FormatByName(std::string_view path) {
  struct Rule {
    std::string_view a, b;
    Format f;
  };
  static const Rule kRules[] = {
      {".tar.bz2", ".tbz2", {Container::kTar, Filter::kBzip2}},
      {".tar.gz", ".tgz", {Container::kTar, Filter::kGzip}},
      {".tar.lz4", ".tlz4", {Container::kTar, Filter::kLz4}},
      {".tar.sz", ".tsz", {Container::kTar, Filter::kSnappy}},
      {".tar.xz", ".txz", {Container::kTar, Filter::kXz}},
      {".rar", ".rar", {Container::kRar, Filter::kNone}},
      {".tar", ".tar", {Container::kTar, Filter::kNone}},
      {".zip", ".zip", {Container::kZip, Filter::kNone}},
  };
  for (const Rule& r : kRules) {
    if (EndsWith(path, r.a) || EndsWith(path, r.b)) return r.f;
  }
  return Errorf("format unrecognized by filename: {}", path);
}

Error ArchiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return NewError(s ? s : "archive error");
}

struct ArchiveFree {
  void operator()(struct archive* a) const {
    if (a) archive_write_free(a);
  }
};
struct ReadFree {
  void operator()(struct archive* a) const {
    if (a) archive_read_free(a);
  }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  using Writer::Write;
  Status Write(Bytes data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno, "write");
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(MutableBytes buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError(errno, "read");
      if (n == 0 && !buf.empty()) return ErrEOF;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// ---- writing ----

struct WriteSink {
  FdWriter file;
  std::optional<SnappyFrameWriter> snappy;
  Error err;
};

la_ssize_t SinkWrite(struct archive*, void* data, const void* buf, size_t n) {
  auto* s = static_cast<WriteSink*>(data);
  Bytes b(static_cast<const uint8_t*>(buf), n);
  Status st = s->snappy ? s->snappy->Write(b) : s->file.Write(b);
  if (!st.ok()) {
    s->err = st.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

int SinkClose(struct archive*, void* data) {
  auto* s = static_cast<WriteSink*>(data);
  if (s->snappy) {
    Status st = s->snappy->Close();
    if (!st.ok()) {
      s->err = st.error();
      return ARCHIVE_FATAL;
    }
  }
  return ARCHIVE_OK;
}

class Writer2 {
 public:
  Writer2(struct archive* a, bool zip, dev_t skipDev, ino_t skipIno)
      : a_(a), zip_(zip), skipDev_(skipDev), skipIno_(skipIno) {}

  Status Add(const std::string& path, const std::string& name) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError(errno, "lstat " + path);
    if (st.st_dev == skipDev_ && st.st_ino == skipIno_) return Ok();
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (S_ISDIR(st.st_mode)) {
      LARIMO_RETURN_IF_ERROR(Header(e.get(), name));
      std::vector<std::string> names;
      DIR* d = ::opendir(path.c_str());
      if (!d) return ErrnoError(errno, "open " + path);
      while (dirent* de = ::readdir(d)) {
        std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
      }
      ::closedir(d);
      std::sort(names.begin(), names.end());
      for (const std::string& n : names)
        LARIMO_RETURN_IF_ERROR(Add(path + "/" + n, name + "/" + n));
      return Ok();
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return ErrnoError(errno, "readlink " + path);
      target.resize(static_cast<size_t>(n));
      archive_entry_set_symlink_utf8(e.get(), target.c_str());
      archive_entry_set_size(e.get(), 0);
      return Header(e.get(), name);
    }
    if (!S_ISREG(st.st_mode)) return Ok();  // devices, pipes and sockets hold no content
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return ErrnoError(errno, "open " + path);
    LARIMO_RETURN_IF_ERROR(Header(e.get(), name));
    std::vector<char> buf(64 * 1024);
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError(errno, "read " + path);
      if (n == 0) break;  // the file shrank; the header promised more, libarchive pads
      n = std::min<ssize_t>(n, left);
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) return ArchiveError(a_);
      left -= n;
    }
    return Ok();
  }

 private:
  Status Header(archive_entry* e, const std::string& name) {
    (void)name;
    if (archive_write_header(a_, e) < ARCHIVE_WARN) return ArchiveError(a_);
    return Ok();
  }

  struct archive* a_;
  bool zip_;
  dev_t skipDev_;
  ino_t skipIno_;
};

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// ---- reading ----

struct ReadSource {
  FdReader file;
  std::optional<SnappyFrameReader> snappy;
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);
  Error err;
};

la_ssize_t SourceRead(struct archive*, void* data, const void** out) {
  auto* s = static_cast<ReadSource*>(data);
  auto n = s->snappy ? s->snappy->Read(MutableBytes(s->buf)) : s->file.Read(MutableBytes(s->buf));
  if (!n.ok()) {
    if (Is(n.error(), ErrEOF)) return 0;
    s->err = n.error();
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// The elements of an entry name, or nothing when the name leaves the destination.
std::optional<std::vector<std::string>> SafeElements(std::string_view name) {
  std::string n = fs::ToSlash(name);
  if (n.empty() || n[0] == '/') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= n.size()) {
    size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    std::string el = n.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") return std::nullopt;
    // A drive name ("C:") would be a path of its own elsewhere; keep names plain.
    if (out.empty() && el.size() >= 2 && el[1] == ':') return std::nullopt;
    out.push_back(std::move(el));
  }
  return out;
}

// A link target stays inside when, read from the link's folder, it never climbs above the
// destination.
bool LinkStaysInside(const std::vector<std::string>& linkEls, std::string_view target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\') return false;
  int depth = static_cast<int>(linkEls.size()) - 1;
  std::string t(target);
  std::replace(t.begin(), t.end(), '\\', '/');
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    std::string_view el(t.data() + i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

class Extractor {
 public:
  Extractor(struct archive* a, int destFd, std::string dest)
      : a_(a), dest_(destFd), destPath_(std::move(dest)) {}

  Status Entry(archive_entry* e) {
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto els = SafeElements(name);
    if (!els) return Errorf("illegal file path: {}", name);
    if (els->empty()) return Skip();
    std::string shown = destPath_ + "/" + Join(*els);
    const char* hard = archive_entry_hardlink_utf8(e);
    if (!hard) hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    if (hard) return HardLink(*els, hard, shown);
    if (type == AE_IFDIR) {
      LARIMO_ASSIGN_OR_RETURN(Fd fd, OpenDirs(*els, els->size(), name));
      return Skip();
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink_utf8(e);
      if (!target) target = archive_entry_symlink(e);
      if (!target || !LinkStaysInside(*els, target)) return Errorf("illegal file path: {}", name);
      LARIMO_ASSIGN_OR_RETURN(Fd parent, OpenDirs(*els, els->size() - 1, name));
      if (::symlinkat(target, parent.get(), els->back().c_str()) != 0) {
        if (errno == EEXIST) return Errorf("file already exists: {}", shown);
        return ErrnoError(errno, "symlink " + shown);
      }
      return Skip();
    }
    if (type != AE_IFREG) return Skip();  // devices, pipes and sockets are never made
    LARIMO_ASSIGN_OR_RETURN(Fd parent, OpenDirs(*els, els->size() - 1, name));
    mode_t perm = archive_entry_perm(e) & 0777;
    if (perm == 0) perm = 0644;
    LARIMO_ASSIGN_OR_RETURN(Fd out, CreateFile(parent.get(), els->back(), perm | S_IWUSR, shown));
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      int r = archive_read_data_block(a_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return ArchiveError(a_);
      const char* p = static_cast<const char*>(buf);
      while (size > 0) {
        ssize_t n = ::pwrite(out.get(), p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrnoError(errno, "write " + shown);
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
    }
    if (archive_entry_mtime_is_set(e)) {
      struct timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = archive_entry_mtime(e);
      ts[0].tv_nsec = ts[1].tv_nsec = archive_entry_mtime_nsec(e);
      ::futimens(out.get(), ts);
    }
    ::fchmod(out.get(), perm);
    return Ok();
  }

 private:
  Status Skip() {
    archive_read_data_skip(a_);
    return Ok();
  }

  static std::string Join(const std::vector<std::string>& els) {
    std::string s;
    for (const auto& e : els) {
      if (!s.empty()) s += '/';
      s += e;
    }
    return s;
  }

  // Opens (making them when missing) the first `count` elements as folders, one element at
  // a time and never through a symbolic link.
  Result<Fd> OpenDirs(const std::vector<std::string>& els, size_t count, const std::string& name) {
    Fd cur(::fcntl(dest_, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return ErrnoError(errno, "dup");
    for (size_t i = 0; i < count; ++i) {
      if (::mkdirat(cur.get(), els[i].c_str(), 0755) != 0 && errno != EEXIST)
        return ErrnoError(errno, "mkdir " + destPath_ + "/" + name);
      Fd next(::openat(cur.get(), els[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        if (errno == ELOOP) return Errorf("illegal file path: {}", name);
        return ErrnoError(errno, "open " + destPath_ + "/" + name);
      }
      cur = std::move(next);
    }
    return cur;
  }

  Result<Fd> CreateFile(int parent, const std::string& el, mode_t perm, const std::string& shown) {
    Fd out(
        ::openat(parent, el.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.get() < 0) {
      if (errno == EEXIST) return Errorf("file already exists: {}", shown);
      return ErrnoError(errno, "open " + shown);
    }
    return out;
  }

  // A hard link becomes a copy of the entry it names, which must already have been
  // extracted as a regular file inside the destination.
  Status HardLink(const std::vector<std::string>& els, const char* target,
                  const std::string& shown) {
    auto tEls = SafeElements(target);
    if (!tEls || tEls->empty()) return Errorf("illegal file path: {}", target);
    LARIMO_ASSIGN_OR_RETURN(Fd tParent, OpenDirs(*tEls, tEls->size() - 1, target));
    Fd src(::openat(tParent.get(), tEls->back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0) return Errorf("illegal file path: {}", target);
    struct stat st;
    if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Errorf("illegal file path: {}", target);
    LARIMO_ASSIGN_OR_RETURN(Fd parent, OpenDirs(els, els.size() - 1, Join(els)));
    LARIMO_ASSIGN_OR_RETURN(Fd out, CreateFile(parent.get(), els.back(), st.st_mode & 0777, shown));
    FdReader r(src.get());
    FdWriter w(out.get());
    auto n = Copy(w, r);
    if (!n.ok()) return n.error();
    return Skip();
  }

  struct archive* a_;
  int dest_;
  std::string destPath_;
};

}  // namespace

std::string_view Extension(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

Status Archive(const std::vector<std::string>& sources, const std::string& archivePath) {
  if (kArchiveNames.count(AsciiLower(Extension(archivePath))) == 0) return ErrFileFormat;
  LARIMO_ASSIGN_OR_RETURN(Format f, FormatByName(archivePath));
  if (f.container == Container::kRar)
    return Errorf("format unrecognized by filename: {}", archivePath);
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(archivePath).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  Fd fd(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return Errorf("file already exists: {}", archivePath);
    return ErrnoError(errno, "open " + archivePath);
  }
  struct stat self;
  ::fstat(fd.get(), &self);
  auto fail = [&](Error e) -> Status {
    ::unlink(archivePath.c_str());
    return e;
  };

  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  int r = ARCHIVE_OK;
  if (f.container == Container::kZip) {
    r = archive_write_set_format_zip(a.get());
  } else {
    r = archive_write_set_format_pax_restricted(a.get());
  }
  if (r != ARCHIVE_OK) return fail(ArchiveError(a.get()));
  switch (f.filter) {
    case Filter::kGzip:
      r = archive_write_add_filter_gzip(a.get());
      break;
    case Filter::kBzip2:
      r = archive_write_add_filter_bzip2(a.get());
      if (r == ARCHIVE_OK)
        r = archive_write_set_filter_option(a.get(), "bzip2", "compression-level", "6");
      break;
    case Filter::kXz:
      r = archive_write_add_filter_xz(a.get());
      break;
    case Filter::kLz4:
      r = archive_write_add_filter_lz4(a.get());
      if (r == ARCHIVE_OK)
        r = archive_write_set_filter_option(a.get(), "lz4", "compression-level", "9");
      break;
    default:
      break;
  }
  if (r < ARCHIVE_WARN) return fail(ArchiveError(a.get()));
  archive_write_set_bytes_in_last_block(a.get(), 1);
  WriteSink sink{FdWriter(fd.get()), std::nullopt, Error()};
  if (f.filter == Filter::kSnappy) sink.snappy.emplace(sink.file);
  if (archive_write_open(a.get(), &sink, nullptr, SinkWrite, SinkClose) != ARCHIVE_OK)
    return fail(sink.err ? sink.err : ArchiveError(a.get()));
  Writer2 w(a.get(), f.container == Container::kZip, self.st_dev, self.st_ino);
  for (const std::string& src : sources) {
    if (Status st = w.Add(src, BaseName(src)); !st.ok()) {
      if (sink.err) return fail(sink.err);
      return fail(st.error());
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return fail(sink.err ? sink.err : ArchiveError(a.get()));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(ErrnoError(errno, "fsync"));
  return Ok();
}

Status Unarchive(const std::string& archivePath, const std::string& destination) {
  std::string_view ext = Extension(archivePath);
  if (kArchiveNames.count(ext) == 0 && ext != ".rar") return ErrFileFormat;
  LARIMO_ASSIGN_OR_RETURN(Format f, FormatByName(archivePath));
  std::unique_ptr<struct archive, ReadFree> a(archive_read_new());
  switch (f.container) {
    case Container::kZip:
      archive_read_support_format_zip(a.get());
      break;
    case Container::kTar:
      archive_read_support_format_tar(a.get());
      break;
    case Container::kRar:
      archive_read_support_format_rar(a.get());
      archive_read_support_format_rar5(a.get());
      break;
  }
  switch (f.filter) {
    case Filter::kGzip:
      archive_read_support_filter_gzip(a.get());
      break;
    case Filter::kBzip2:
      archive_read_support_filter_bzip2(a.get());
      break;
    case Filter::kXz:
      archive_read_support_filter_xz(a.get());
      break;
    case Filter::kLz4:
      archive_read_support_filter_lz4(a.get());
      break;
    default:
      break;
  }
  Fd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return ErrnoError(errno, "open " + archivePath);
  ReadSource source{FdReader(in.get()), std::nullopt};
  int r;
  if (f.filter == Filter::kSnappy) {
    source.snappy.emplace(source.file);
    r = archive_read_open(a.get(), &source, nullptr, SourceRead, nullptr);
  } else {
    // A descriptor lets the zip reader seek to its central directory.
    r = archive_read_open_fd(a.get(), in.get(), 64 * 1024);
  }
  if (r != ARCHIVE_OK) return source.err ? source.err : ArchiveError(a.get());

  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  Fd dest(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest.get() < 0) return ErrnoError(errno, "open " + destination);
  Extractor x(a.get(), dest.get(), destination);
  for (;;) {
    archive_entry* e = nullptr;
    r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return source.err ? source.err : ArchiveError(a.get());
    LARIMO_RETURN_IF_ERROR(x.Entry(e));
  }
  return Ok();
}

}  // namespace larimo::utils
