// DiskCache: files under text keys in a folder, bucketed by calendar month ("2026-12"), so
// old entries go a month at a time. Entries are written to a uniquely named temporary file
// and come into place by one rename, so readers see an old or a new entry whole. Keys are
// relative paths ("/" or "\\" separators); an empty key, an absolute one and one with a
// ".." element are refused with "invalid cache key" (Delete ignores them).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/files.h"
#include "base/time.h"
#include "lib/fs/filesystem.h"

namespace larimo::device {

inline constexpr Duration kCacheSizeMemory = std::chrono::minutes(8);

extern const Error& ErrCacheTypeNotMatch;  // "cache file type not match"
extern const Error& ErrCacheKeyInvalid;    // "invalid cache key"

class DiskCache final : public api::Cache {
 public:
  // Nothing is made on disk until the first Set. `clock` (the real one when null) picks
  // the month folders.
  explicit DiskCache(std::string cacheDir, Clock* clock = nullptr);

  Result<int64_t> CacheSize() override;
  bool Clear() override;
  void Delete(std::string_view key) override;
  Result<api::HttpFilePtr> Get(std::string_view key) override;
  bool Refresh() override;
  Result<api::WritableFilePtr> Set(std::string_view key) override;
  const std::string& CacheDir() const { return cacheDir_; }

  // The folder name of the month `back` calendar months before now ("2027-1").
  std::string MonthDir(int back);

 private:
  std::string cacheDir_;
  Clock* clock_;
  fs::FilesystemPtr fs_;
  std::mutex mu_;  // guards the remembered size and its time together
  int64_t cacheSize_ = 0;
  MonoTime lastSizeTime_{};
};

std::shared_ptr<DiskCache> NewDiskCache(std::string cacheDir, Clock* clock = nullptr);

}  // namespace larimo::device
