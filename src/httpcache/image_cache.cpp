/*
 * Makes JPEG thumbnails of pictures and of video frames, and keeps them in the cache under a key
 * built from the file's hash and the wanted size. GetImage sorts a path into picture or video;
 * both ways open the file, hash it and look for an entry, and only on a miss decode and hand the
 * result to Store. Data must pass a check of its first bytes before libvips sees it, and a check
 * of the loader libvips chose before it is encoded. Files inside the cache directory are treated
 * apart, so that the cache does not feed on itself.
 */
#include "httpcache/image_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "httpcache/ffmpeg.h"
#include "lib/fs/filesystem.h"
#include "lib/logger/logger.h"
#include "utils/file_icon.h"
#include "utils/files/http_helpers.h"
#include "utils/fingerprint.h"

namespace larimo::httpcache {

// These objects are never freed, so the references stay valid while other statics are destroyed at
// exit.
const Error& ErrNotSupport = *new Error(NewError("not support"));
const Error& ErrImageTooBig = *new Error(NewError("image too big"));
const Error& ErrCachePath = *new Error(NewError("error in cache path"));

namespace {

// Built on first use, so it does not depend on the order in which globals of different source
// files are initialised.
const logger::Logger& Log() {
  static const logger::Logger kLog = logger::Facility("httpcache", "httpcache logging");
  return kLog;
}

// Called before each use of libvips; several tasks may arrive together, and call_once makes the
// others wait for the first. A failed start is logged and not tried again.
void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("larimowin") != 0) Log().Warnln("vips init failed:", vips_error_buffer());
    // Every thumbnail is made once and stored: the operation cache would only hold memory
    // and open files.
    vips_cache_set_max(0);
  });
}

// libvips gathers messages in one buffer, so the text is copied and the buffer then cleared;
// otherwise the next failure would carry this one's text too.
Error VipsError(std::string_view what) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "unknown error";
  return NewError(fmt::format("{}: {}", what, text));
}

// Owns one reference of a GObject.
template <typename T>
struct GRef {
  // Null means nothing is owned. libvips calls receive `&p` and put their new reference there.
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* v) : p(v) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  // A copy would drop the same reference twice.
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Borrows the descriptor and does not close it. Reads and seeks move the descriptor's own offset,
// so whoever uses it afterwards cannot assume that it stands at the start.
class FdReader final : public ReadSeeker {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(MutableBytes buf) override {
    // read() gives 0 for an empty buffer, which would otherwise be taken for the end of the file.
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return ErrEOF;
      // EINTR only says that a signal came in between, so the read is tried again.
      if (errno != EINTR) return NewError(fmt::format("read: {}", std::strerror(errno)));
    }
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t at = lseek(fd_, offset, whence);
    if (at < 0) return NewError(fmt::format("seek: {}", std::strerror(errno)));
    return static_cast<int64_t>(at);
  }

 private:
  int fd_;
};

// The picture formats we decode, told by their first bytes. Anything else never reaches a
// decoder, whatever libvips could load.
bool KnownPicture(std::string_view head) {
  auto starts = [&](std::string_view m) { return head.substr(0, m.size()) == m; };
  // The marks with a zero byte inside are given with their length, because a plain literal would
  // end at that byte. A head shorter than a mark simply does not match.
  return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") ||
         starts("GIF89a") || starts("BM") || starts(std::string_view("II*\0", 4)) ||
         starts(std::string_view("MM\0*", 4));
}

// Asks which loader libvips really chose, since it decides by itself. Names are compared by
// prefix, so "jpegload_buffer" passes as "jpegload".
bool KnownLoader(VipsImage* img) {
  const char* loader = nullptr;
  if (vips_image_get_string(img, "vips-loader", &loader) != 0 || !loader) {
    // Cleared so that this message does not turn up in a later VipsError.
    vips_error_clear();
    return false;
  }
  std::string_view l(loader);
  for (std::string_view ok : {"jpegload", "pngload", "gifload", "tiffload", "magickload"}) {
    if (l.substr(0, ok.size()) == ok) return true;
  }
  return false;
}

bool IsJpeg(VipsImage* img) {
  const char* loader = nullptr;
  if (vips_image_get_string(img, "vips-loader", &loader) != 0 || !loader) {
    vips_error_clear();
    return false;
  }
  return std::string_view(loader).substr(0, 8) == "jpegload";
}

// The sides are widened to 64 bits before they are multiplied: 50000 x 50000 is 2500000000, more
// than a 32-bit int holds. Values equal to the limits pass.
Status CheckSize(VipsImage* header) {
  int64_t w = vips_image_get_width(header);
  int64_t h = vips_image_get_height(header);
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) return ErrImageTooBig;
  return Ok();
}

// Cover-and-crop of an opened thumbnail, flattened and encoded as JPEG.
Result<std::string> Encode(VipsImage* thumb) {
  GRef<VipsImage> flat;
  VipsImage* img = thumb;
  // JPEG has no alpha channel, so transparency is merged into a background first. Without alpha
  // `flat` stays null and `img` borrows the caller's picture.
  if (vips_image_hasalpha(thumb)) {
    if (vips_flatten(thumb, &flat.p, nullptr) != 0) return VipsError("flatten");
    img = flat.p;
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img, &buf, &len, "Q", kJpegQuality, "strip", TRUE, nullptr) != 0) {
    return VipsError("jpeg encode");
  }
  std::string out(static_cast<const char*>(buf), len);
  // libvips allocated the buffer and leaves it to the caller; `out` already has its own copy.
  g_free(buf);
  return out;
}

// The checks go from cheap to costly: first bytes, loader, then the size from the header, so an
// oversized picture is turned away before its pixels are decoded.
Result<std::string> ThumbnailOfFile(int fd, int width, int height) {
  InitVips();
  char head[16] = {};
  // pread takes its own offset, so the head is right even though hashing has moved the descriptor.
  // A short file gives fewer than 16 bytes, and only those are compared.
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return NewError(fmt::format("read: {}", std::strerror(errno)));
  if (!KnownPicture(std::string_view(head, static_cast<size_t>(n)))) {
    return NewError("image: unknown format");
  }
  // The header alone: libvips reads pixels only when they are asked for.
  GRef<VipsSource> src(vips_source_new_from_descriptor(fd));
  if (!src.p) return VipsError("open picture");
  GRef<VipsImage> header(
      vips_image_new_from_source(src.p, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header.p) return VipsError("decode header");
  if (!KnownLoader(header.p)) return NewError("image: unknown format");
  LARIMO_RETURN_IF_ERROR(CheckSize(header.p));
  GRef<VipsImage> thumb;
  if (IsJpeg(header.p)) {
    // JPEG shrinks while it loads: reopen from the start so the loader can be told how much.
    if (lseek(fd, 0, SEEK_SET) < 0) {
      return NewError(fmt::format("seek: {}", std::strerror(errno)));
    }
    GRef<VipsSource> again(vips_source_new_from_descriptor(fd));
    if (!again.p) return VipsError("open picture");
    // The picture is scaled to cover the box and the surplus is cut evenly around the centre:
    // 4000x3000 for a 200x200 box becomes about 267x200 and then loses some 67 columns.
    if (vips_thumbnail_source(again.p, &thumb.p, width, "height", height, "crop",
                              VIPS_INTERESTING_CENTRE, "no_rotate", TRUE, nullptr) != 0) {
      return VipsError("decode picture");
    }
  } else if (vips_thumbnail_image(header.p, &thumb.p, width, "height", height, "crop",
                                  VIPS_INTERESTING_CENTRE, "no_rotate", TRUE, nullptr) != 0) {
    return VipsError("decode picture");
  }
  return Encode(thumb.p);
}

Status CheckDimensions(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
    return NewError(fmt::format("invalid thumbnail size {}x{}", width, height));
  }
  return Ok();
}

// The cache directory and the paths compared with it both go through here, so they are in the same
// form.
std::string Normalise(std::string_view path) { return fs::CleanPath(fs::ToSlash(path)); }

// An empty `dir` means that no cache directory was given; without the first test it would be a
// prefix of every path.
bool Within(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.compare(0, dir.size(), dir) == 0;
}

// "ab/cd_1_2.jpg" gives "cd_1_2.jpg". An empty key, as used for pictures inside the cache
// directory, gives ".".
std::string LastElement(std::string_view key) {
  if (key.empty()) return ".";
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

api::HttpFilePtr InMemory(std::string_view key, std::string jpeg) {
  return utils::NewMemoryFile(LastElement(key),
                              std::make_shared<const std::string>(std::move(jpeg)));
}

}  // namespace

// The first eight characters of the hash become a directory: "0123456789ab" at 200x100 gives
// "01234567/89ab_200_100.jpg". The size is part of the name, so one file can have entries for
// several sizes.
std::string ThumbnailKey(std::string_view hash, int width, int height) {
  std::string_view head = hash.substr(0, std::min<size_t>(8, hash.size()));
  std::string_view rest = hash.substr(head.size());
  return fmt::format("{}/{}_{}_{}.jpg", head, rest, width, height);
}

Result<std::string> ThumbnailFromBuffer(std::string_view encoded, int width, int height) {
  InitVips();
  LARIMO_RETURN_IF_ERROR(CheckDimensions(width, height));
  if (!KnownPicture(encoded.substr(0, 16))) return NewError("image: unknown format");
  GRef<VipsImage> thumb;
  // libvips reads from the caller's memory without copying it, so `encoded` has to stay alive
  // until Encode is done. The cast is there because its interface takes a pointer that is not
  // const.
  if (vips_thumbnail_buffer(const_cast<char*>(encoded.data()), encoded.size(), &thumb.p, width,
                            "height", height, "crop", VIPS_INTERESTING_CENTRE, "no_rotate", TRUE,
                            nullptr) != 0) {
    return VipsError("decode frame");
  }
  if (!KnownLoader(thumb.p)) return NewError("image: unknown format");
  return Encode(thumb.p);
}

// `cache` may be null, in which case thumbnails are made anew and served from memory. An empty
// `videoTool` turns video thumbnails off.
ImageCache::ImageCache(std::string baseDir, std::shared_ptr<api::Cache> cache, std::string cacheDir,
                       std::string videoTool)
    : ffmpegBinary_(std::move(videoTool)),
      baseDir_(std::move(baseDir)),
      cache_(std::move(cache)),
      cacheDir_(cacheDir.empty() ? std::string() : Normalise(cacheDir)),
      videoDeadline_(kVideoToolDeadline) {}

// The size is checked before any file is opened. The class comes from the path alone; whether the
// content fits is found out while decoding.
Result<api::HttpFilePtr> ImageCache::GetImage(std::string_view absPath, std::string_view seed,
                                              int width, int height) {
  LARIMO_RETURN_IF_ERROR(CheckDimensions(width, height));
  std::string cls = utils::GetFileIcon(absPath, false);
  std::string path(absPath);
  if (cls == "image") return GetPicture(path, seed, width, height);
  if (cls == "video") return GetVideo(path, seed, width, height);
  return ErrNotSupport;
}

// Without a cache, or when it refuses a new entry, the thumbnail is still served from memory. Once
// an entry is open, a failure discards it and is returned, so that no half-written picture is
// kept.
Result<api::HttpFilePtr> ImageCache::Store(const std::string& key, const std::string& jpeg) {
  auto entry = cache_ ? cache_->Set(key) : Result<api::WritableFilePtr>(ErrNotSupport);
  if (!entry.ok()) return InMemory(key, jpeg);
  api::WritableFilePtr file = std::move(*entry);
  if (auto st = file->Write(Bytes(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
      !st.ok()) {
    file->Discard();
    return st.error();
  }
  // Writing leaves the position at the end; the caller gets this same open file and would read
  // nothing without the rewind.
  if (auto at = file->Seek(0, SEEK_SET); !at.ok()) {
    file->Discard();
    return at.error();
  }
  return api::HttpFilePtr(std::move(file));
}

Result<api::HttpFilePtr> ImageCache::GetPicture(const std::string& path, std::string_view seed,
                                                int width, int height) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, such as the video tool.
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string key;
  // For a picture inside the cache directory the key stays empty, which skips both lookup and
  // storing: its thumbnail would otherwise become one more entry.
  if (!Within(Normalise(path), cacheDir_)) {
    FdReader reader(f.fd);
    LARIMO_ASSIGN_OR_RETURN(std::string hash, utils::FeatureHashFile(reader, 0, seed));
    key = ThumbnailKey(hash, width, height);
    if (cache_) {
      if (auto hit = cache_->Get(key); hit.ok()) return std::move(*hit);
    }
  }
  LARIMO_ASSIGN_OR_RETURN(std::string jpeg, ThumbnailOfFile(f.fd, width, height));
  if (key.empty()) return InMemory(key, std::move(jpeg));
  return Store(key, jpeg);
}

Result<api::HttpFilePtr> ImageCache::GetVideo(const std::string& path, std::string_view seed,
                                              int width, int height) {
  if (ffmpegBinary_.empty()) return ErrNotSupport;
  std::string key;
  Duration offset = kVideoOffset;
  {
    // Open only within this block, for the hash, the lookup and the size. The tool is given the
    // path, so the descriptor need not stay open while it runs.
    Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (Within(Normalise(path), cacheDir_)) return ErrCachePath;
    FdReader reader(f.fd);
    LARIMO_ASSIGN_OR_RETURN(std::string hash, utils::FeatureHashFile(reader, 0, seed));
    key = ThumbnailKey(hash, width, height);
    if (cache_) {
      if (auto hit = cache_->Get(key); hit.ok()) return std::move(*hit);
    }
    // Asked only after a miss, since the offset matters only when a frame has to be taken.
    if (utils::GetFileSize(reader) > kLargeVideoSize) offset = kLargeVideoOffset;
  }
  LARIMO_ASSIGN_OR_RETURN(std::string frame,
                          ImageFromVideo(ffmpegBinary_, path, offset, videoDeadline_));
  LARIMO_ASSIGN_OR_RETURN(std::string jpeg, ThumbnailFromBuffer(frame, width, height));
  return Store(key, jpeg);
}

std::shared_ptr<ImageCache> NewImageCache(std::string baseDir, std::shared_ptr<api::Cache> cache,
                                          std::string cacheDir) {
  const char* searchPath = std::getenv("PATH");
  // Has to come before `baseDir` is moved into the new object below. PATH may be unset, and getenv
  // then returns null.
  std::string tool = FindVideoTool(searchPath ? searchPath : "", baseDir, ExecutableDir());
  if (tool.empty()) Log().Debugln("no video tool found: video thumbnails are off");
  return std::make_shared<ImageCache>(std::move(baseDir), std::move(cache), std::move(cacheDir),
                                      std::move(tool));
}

}  // namespace larimo::httpcache
