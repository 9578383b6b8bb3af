// Serving file content over HTTP: byte ranges (one range as 206, several as
// multipart/byteranges, unsatisfiable ones as 416), the conditional headers If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since and If-Range (304 and 412),
// Last-Modified, Content-Length, and a content type from the name's extension or else from
// the first 512 bytes. Validators compare against the "Etag" header the caller has set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/time.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace larimo::http {

// A seekable source of content. One task at a time.
class File : public Reader {
 public:
  // whence: SEEK_SET, SEEK_CUR or SEEK_END. Returns the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Reads at `offset`; the position afterwards is unspecified. ErrEOF at or past the end.
  virtual Result<size_t> ReadAt(MutableBytes buf, int64_t offset);
  // The content's length in bytes.
  virtual Result<int64_t> Size();
  // The open descriptor when the content is an operating-system file, else -1. Servers use
  // it to hand file bytes to the kernel; it stays owned by the File.
  virtual int Fd() const { return -1; }
};

// A file of the local file system.
class OsFile final : public File {
 public:
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // `errnum` receives the errno of a failed open or stat.
  static Result<std::unique_ptr<OsFile>> Open(const std::string& path, int* errnum = nullptr);

  Result<size_t> Read(MutableBytes buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<size_t> ReadAt(MutableBytes buf, int64_t offset) override;
  Result<int64_t> Size() override { return size_; }
  int Fd() const override { return fd_; }

  bool IsDir() const { return is_dir_; }
  int64_t Size() const { return size_; }
  WallTime ModTime() const { return mtime_; }

 private:
  explicit OsFile(int fd) : fd_(fd) {}
  int fd_;
  bool is_dir_ = false;
  int64_t size_ = 0;
  WallTime mtime_{};
};

// Content held in memory (shared, never changed).
class BytesFile final : public File {
 public:
  explicit BytesFile(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  explicit BytesFile(std::string data)
      : data_(std::make_shared<const std::string>(std::move(data))) {}
  Result<size_t> Read(MutableBytes buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<int64_t> Size() override { return static_cast<int64_t>(data_->size()); }

 private:
  std::shared_ptr<const std::string> data_;
  int64_t pos_ = 0;
};

// Answers `r` with `content`, named `name` (for the content type) and modified at
// `modtime` (WallTime{} when unknown: no Last-Modified, no date conditions). The content is
// read where the answer needs it, whatever its position. The body is left out for HEAD.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, WallTime modtime,
                  File& content);

// Answers `r` with the local file at `path`, which the caller has made safe (see CleanPath):
// a request path ending in "/index.html" is
// redirected to "./", a file asked with a trailing slash to its name without it, and a
// folder without one to the folder with it; a folder is served by its "index.html".
// Errors: 404 "404 page not found", 403 "403 Forbidden", 500 "500 Internal Server Error".
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

// Byte range of a body: `start` and `length`.
struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;
};
// Parses a Range header against a content size. Errors: "invalid range", or
// ErrNoOverlap when no range overlaps the content.
Result<std::vector<HttpRange>> ParseRange(std::string_view header, int64_t size);
extern const Error& ErrNoOverlap;  // "invalid range: failed to overlap"

}  // namespace larimo::http
