/*
 * Serves bytes from memory through the HTTP file interface, and writes files that reach their
 * final name once they are complete. MemoryFile keeps a position that Seek moves without range
 * checks and Read checks afterwards. FileWriter passes calls on to an open working file until
 * Close renames it or Discard removes it. From then on file_ is null, which marks the writer as
 * finished and makes Read, Write, Seek, Stat and Close return EINVAL.
 */
#include "utils/files/http_helpers.h"

#include <cerrno>
#include <cstring>

#include "api/errors.h"

namespace larimo::utils {
namespace {

class MemoryFileInfo final : public fs::FileInfo {
 public:
  MemoryFileInfo(std::string name, int64_t size) : name_(std::move(name)), size_(size) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  fs::FileMode Mode() const override { return fs::FileMode::kTemporary; }
  WallTime ModTime() const override { return WallTime{}; }
  bool IsDir() const override { return false; }
  bool IsRegular() const override { return false; }
  bool IsSymlink() const override { return false; }
  int Owner() const override { return -1; }
  int Group() const override { return -1; }

 private:
  std::string name_;
  int64_t size_;
};

}  // namespace

Result<size_t> MemoryFile::Read(MutableBytes buf) {
  // An empty buffer gives 0 even at the end of the data, so it is never reported as end of file.
  if (buf.empty()) return size_t{0};
  std::lock_guard<std::mutex> lock(mu_);
  int64_t size = static_cast<int64_t>(data_->size());
  // Seek may have left the position negative or past the end; both read as end of file. Past this
  // check size - at_ is positive: with 10 bytes and at_ = 8, a 4-byte buffer gets 2.
  if (at_ < 0 || at_ >= size) return ErrEOF;
  size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(size - at_));
  std::memcpy(buf.data(), data_->data() + at_, n);
  at_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> MemoryFile::Seek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (whence) {
    case 0:
      at_ = offset;
      break;
    case 1:
      at_ += offset;
      break;
    case 2:
      at_ = static_cast<int64_t>(data_->size()) + offset;
      break;
    default:
      break;
  }
  return at_;
}

Result<std::vector<fs::FileInfoPtr>> MemoryFile::Readdir(int) { return api::ErrNotSupported; }

Result<fs::FileInfoPtr> MemoryFile::Stat() {
  return fs::FileInfoPtr(
      std::make_shared<MemoryFileInfo>(name_, static_cast<int64_t>(data_->size())));
}

std::unique_ptr<MemoryFile> NewMemoryFile(std::string name,
                                          std::shared_ptr<const std::string> data) {
  return std::make_unique<MemoryFile>(std::move(name), std::move(data));
}

FileWriter::~FileWriter() {
  // A writer dropped without Close or Discard must not leave its working file behind.
  if (file_) Discard();
}

Result<size_t> FileWriter::Read(MutableBytes buf) {
  if (!file_) return ErrnoError(EINVAL, "read");
  return file_->Read(buf);
}

Status FileWriter::Write(Bytes data) {
  if (!file_) return ErrnoError(EINVAL, "write");
  return file_->Write(data);
}

Result<int64_t> FileWriter::Seek(int64_t offset, int whence) {
  if (!file_) return ErrnoError(EINVAL, "seek");
  return file_->Seek(offset, whence);
}

Result<std::vector<fs::FileInfoPtr>> FileWriter::Readdir(int) {
  return ErrnoError(ENOTDIR, "readdirent " + writingPath_);
}

Result<fs::FileInfoPtr> FileWriter::Stat() {
  if (!file_) return ErrnoError(EINVAL, "stat");
  return file_->Stat();
}

Status FileWriter::Close() {
  if (!file_) return ErrnoError(EINVAL, "close");
  // Taking the file out first finishes the writer whether or not the steps below succeed, so a
  // later Discard or the destructor does not touch the paths again.
  fs::FilePtr f = std::move(file_);
  // The close comes before the rename because it can still report a failed write; the target is
  // then left alone.
  if (Status st = f->Close(); !st.ok()) {
    (void)fs_->Remove(writingPath_);
    return st;
  }
  if (Status st = fs_->Rename(writingPath_, targetPath_); !st.ok()) {
    (void)fs_->Remove(writingPath_);
    return st;
  }
  return Ok();
}

void FileWriter::Discard() {
  if (file_) {
    (void)file_->Close();
    // Clearing file_ makes a second Discard, or the destructor after this one, do nothing.
    file_.reset();
    (void)fs_->Remove(writingPath_);
  }
}

std::unique_ptr<FileWriter> NewFileWriter(fs::FilesystemPtr fsys, fs::FilePtr file,
                                          std::string writingPath, std::string targetPath) {
  return std::make_unique<FileWriter>(std::move(fsys), std::move(file), std::move(writingPath),
                                      std::move(targetPath));
}

}  // namespace larimo::utils
