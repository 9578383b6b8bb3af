// HTTP helpers: a file held in memory for serving, and the temporary-file writer that commits
// by renaming.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/files.h"
#include "lib/fs/filesystem.h"
#include "lib/http/client.h"
#include "lib/http/response.h"

namespace larimo::utils {

// A read-only file over bytes it shares with the caller. Read and Seek may come from
// different tasks; the position is guarded by a lock.
class MemoryFile final : public api::HttpFile {
 public:
  MemoryFile(std::string name, std::shared_ptr<const std::string> data)
      : name_(std::move(name)), data_(std::move(data)) {}
  Result<size_t> Read(MutableBytes buf) override;
  // Never fails; an unknown whence leaves the position.
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Status Close() override { return Ok(); }
  // "not supported".
  Result<std::vector<fs::FileInfoPtr>> Readdir(int count) override;
  // Size of the data, the temporary-file mode bit, the zero time.
  Result<fs::FileInfoPtr> Stat() override;

 private:
  std::string name_;
  std::shared_ptr<const std::string> data_;
  std::mutex mu_;
  int64_t at_ = 0;
};

std::unique_ptr<MemoryFile> NewMemoryFile(std::string name,
                                          std::shared_ptr<const std::string> data);

// A file written under `writingPath` of `fsys` and moved onto `targetPath` by Close. A
// failed Close removes the working file; the target is then what it was.
class FileWriter final : public api::WritableFile {
 public:
  FileWriter(fs::FilesystemPtr fsys, fs::FilePtr file, std::string writingPath,
             std::string targetPath)
      : fs_(std::move(fsys)),
        file_(std::move(file)),
        writingPath_(std::move(writingPath)),
        targetPath_(std::move(targetPath)) {}
  ~FileWriter() override;
  using Writer::Write;
  Result<size_t> Read(MutableBytes buf) override;
  Status Write(Bytes data) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<std::vector<fs::FileInfoPtr>> Readdir(int count) override;
  Result<fs::FileInfoPtr> Stat() override;
  Status Close() override;
  void Discard() override;

 private:
  fs::FilesystemPtr fs_;
  fs::FilePtr file_;
  std::string writingPath_;
  std::string targetPath_;
};

std::unique_ptr<FileWriter> NewFileWriter(fs::FilesystemPtr fsys, fs::FilePtr file,
                                          std::string writingPath, std::string targetPath);

}  // namespace larimo::utils
