// Thumbnails: JPEG pictures of exactly the asked width and height, made from a picture
// (JPEG, PNG, GIF, BMP or TIFF) or from one frame of a video, kept in a disk cache under a
// key from the file's fingerprint so that each file is decoded once per size.
//
// Pictures are decoded by libvips in a streaming pipeline with shrink-on-load; a picture
// whose header claims more than kMaxImageSide pixels on a side (or kMaxImagePixels in
// all) is refused before decoding, so a small file cannot make us allocate gigabytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/files.h"
#include "base/error.h"
#include "base/time.h"

namespace larimo::httpcache {

inline constexpr int kMaxImageSide = 32768;  // pixels; the side itself is allowed
inline constexpr int64_t kMaxImagePixels = int64_t{kMaxImageSide} * kMaxImageSide;
inline constexpr int kJpegQuality = 75;

extern const Error& ErrNotSupport;   // "not support"
extern const Error& ErrImageTooBig;  // "image too big"
extern const Error& ErrCachePath;    // "error in cache path"

// The cache key of a thumbnail of the file with fingerprint `hash`.
std::string ThumbnailKey(std::string_view hash, int width, int height);

// The thumbnail of an encoded picture in memory (no side limit), as JPEG bytes.
Result<std::string> ThumbnailFromBuffer(std::string_view encoded, int width, int height);

class ImageCache final : public api::ImageCache {
 public:
  // `cacheDir` is the folder `cache` keeps its entries in: pictures inside it are made
  // but never stored. `videoTool` is the ffmpeg program, empty for none.
  ImageCache(std::string baseDir, std::shared_ptr<api::Cache> cache, std::string cacheDir,
             std::string videoTool);

  // The thumbnail of the file at `absPath` (`seed` is its root-relative path, mixed into
  // the fingerprint of large files): a stored entry, a new entry that is kept when the
  // caller closes it, or an in-memory file when it could not be stored. Safe from several
  // tasks; two calls for one key may both make it, and the later stored one wins.
  Result<api::HttpFilePtr> GetImage(std::string_view absPath, std::string_view seed, int width,
                                    int height) override;

  const std::string& VideoTool() const { return ffmpegBinary_; }
  // How long a video frame may take; tests shorten it.
  void SetVideoDeadline(Duration d) { videoDeadline_ = d; }

 private:
  Result<api::HttpFilePtr> GetPicture(const std::string& path, std::string_view seed, int width,
                                      int height);
  Result<api::HttpFilePtr> GetVideo(const std::string& path, std::string_view seed, int width,
                                    int height);
  Result<api::HttpFilePtr> Store(const std::string& key, const std::string& jpeg);

  std::string ffmpegBinary_;
  std::string baseDir_;
  std::shared_ptr<api::Cache> cache_;
  std::string cacheDir_;
  Duration videoDeadline_;
};

// Looks for the ffmpeg program on $PATH, in `baseDir` and beside the executable.
std::shared_ptr<ImageCache> NewImageCache(std::string baseDir, std::shared_ptr<api::Cache> cache,
                                          std::string cacheDir);

}  // namespace larimo::httpcache
