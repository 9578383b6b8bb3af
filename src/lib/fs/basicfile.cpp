// Open files of the basic file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/fs/basicfs.h"

namespace larimo::fs {

namespace {

// "/" is returned as it is, because the text after its only slash would be empty; "/a/b" gives
// "b".
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Owns the descriptor: fd_ is -1 once closed, and the destructor closes whatever is still open.
// Copies are forbidden, since two owners would close the same number twice.
class BasicFile final : public File {
 public:
  BasicFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~BasicFile() override {
    if (fd_ >= 0) close(fd_);
  }
  BasicFile(const BasicFile&) = delete;
  BasicFile& operator=(const BasicFile&) = delete;

  Status Close() override {
    if (fd_ < 0) return PathError("close", name_, EBADF);
    // fd_ is cleared before close, so that no later call can close a number the system has since
    // given to another file. For the same reason EINTR is taken as done and not retried: Linux has
    // released the descriptor by then.
    int fd = std::exchange(fd_, -1);
    if (close(fd) != 0 && errno != EINTR) return PathError("close", name_, errno);
    return Ok();
  }
  std::string Name() const override { return name_; }
  int Fd() const override { return fd_; }

  Result<size_t> Read(MutableBytes buf) override {
    // A read of no bytes returns 0, which would look like the end of the file below.
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return ErrEOF;
      if (errno != EINTR) return PathError("read", name_, errno);
    }
  }

  // Unlike Read, goes on until the buffer is full or the file ends. With a file of 10 bytes and a
  // buffer of 8, offset 6 gives 4 and offset 10 gives ErrEOF. The file position does not move.
  Result<size_t> ReadAt(MutableBytes buf, int64_t offset) override {
    if (offset < 0) return PathError("readat", name_, EINVAL);
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno != EINTR) return PathError("read", name_, errno);
    }
    if (done == 0 && !buf.empty()) return ErrEOF;
    return done;
  }

  // Writes everything or fails; after a failure part of the data may already be in the file.
  Status Write(Bytes data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno != EINTR) return PathError("write", name_, errno);
    }
    return Ok();
  }

  Status WriteAt(Bytes data, int64_t offset) override {
    if (offset < 0) return PathError("writeat", name_, EINVAL);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno != EINTR) return PathError("write", name_, errno);
    }
    return Ok();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t r = lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) return PathError("seek", name_, errno);
    return static_cast<int64_t>(r);
  }

  Result<FileInfoPtr> Stat() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return PathError("stat", name_, errno);
    // The facts come from the open file, the name from name_, even if the file has been renamed
    // since.
    return FileInfoPtr(std::make_shared<BasicFileInfo>(BaseName(name_), st));
  }

  Status Sync() override {
    if (fsync(fd_) != 0) return PathError("sync", name_, errno);
    return Ok();
  }

  Status Truncate(int64_t size) override {
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return PathError("truncate", name_, errno);
    return Ok();
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

// Takes over `fd`; the caller must not close it.
FilePtr NewBasicFile(int fd, std::string name) {
  return std::make_unique<BasicFile>(fd, std::move(name));
}

}  // namespace larimo::fs
