/*
 * Keeps entries as files below one folder per calendar month and ages them out by whole folders.
 * Get, Set and Delete pass the key through KeyPath first and then join it to a folder name from
 * MonthDir. Get looks in this month and the last and pulls an older hit forward, so an entry that
 * is still read outlives the month it was written in. Refresh and Clear drop month folders. The
 * mutex covers the remembered size alone; file operations run without it.
 */
#include "device/disk_cache.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "base/random.h"
#include "device/explorer.h"
#include "lib/fs/filesystem.h"
#include "utils/files/http_helpers.h"

namespace larimo::device {

// Allocated once and never freed, so the references stay valid while other statics are destroyed
// at exit.
const Error& ErrCacheTypeNotMatch = *new Error(NewError("cache file type not match"));
const Error& ErrCacheKeyInvalid = *new Error(NewError("invalid cache key"));

namespace {

constexpr uint32_t kDirPerm = 0700;
constexpr uint32_t kFilePerm = 0600;

// An entry opened for reading.
class CacheFile final : public api::HttpFile {
 public:
  explicit CacheFile(fs::FilePtr f) : f_(std::move(f)) {}
  Result<size_t> Read(MutableBytes buf) override { return f_->Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  Status Close() override { return f_->Close(); }
  Result<std::vector<fs::FileInfoPtr>> Readdir(int) override { return NewError("not a directory"); }
  Result<fs::FileInfoPtr> Stat() override { return f_->Stat(); }

 private:
  fs::FilePtr f_;
};

std::string ParentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The key as a path below a month folder: backslashes become "/"; an empty key, an
// absolute one (a leading separator or a drive) and one with a ".." element are refused,
// so no key reaches outside its month folder.
Result<std::string> KeyPath(std::string_view key) {
  std::string path = fs::ToSlash(key);
  if (path.empty() || path.front() == '/') return ErrCacheKeyInvalid;
  if (path.size() >= 2 && path[1] == ':') return ErrCacheKeyInvalid;
  bool named = false;
  size_t i = 0;
  // The bound includes path.size(), so the piece after a trailing slash is looked at too. "ok/.."
  // yields "ok" and then "..", which is refused.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view seg = std::string_view(path).substr(i, end - i);
    if (seg == "..") return ErrCacheKeyInvalid;
    if (!seg.empty() && seg != ".") named = true;
    i = end + 1;
  }
  // A key such as "./" holds no name and would stand for the month folder itself.
  if (!named) return ErrCacheKeyInvalid;
  return path;
}

}  // namespace

// cacheDir_ is declared before fs_, so fs_ is built from the filled member, not from the
// moved-from argument. A clock passed in is borrowed and must outlive the cache.
DiskCache::DiskCache(std::string cacheDir, Clock* clock)
    : cacheDir_(std::move(cacheDir)),
      clock_(clock ? clock : &SystemClock()),
      fs_(fs::NewFilesystem(fs::FilesystemType::kBasic, cacheDir_)) {}

std::shared_ptr<DiskCache> NewDiskCache(std::string cacheDir, Clock* clock) {
  return std::make_shared<DiskCache>(std::move(cacheDir), clock);
}

std::string DiskCache::MonthDir(int back) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock_->WallNow());
  std::tm tm{};
  localtime_r(&now, &tm);
  // Counting months from year 0 makes the step over a new year plain subtraction. January 2027 is
  // 2027 * 12 + 0 = 24324; one back is 24323, which divides into 2026 and remainder 11, giving
  // "2026-12".
  int months = (tm.tm_year + 1900) * 12 + tm.tm_mon - back;
  return fmt::format("{}-{}", months / 12, months % 12 + 1);
}

Result<api::HttpFilePtr> DiskCache::Get(std::string_view key) {
  LARIMO_ASSIGN_OR_RETURN(std::string rel, KeyPath(key));
  std::string cur = MonthDir(0) + "/" + rel;
  auto f = fs_->Open(cur);
  if (f.ok()) return api::HttpFilePtr(std::make_unique<CacheFile>(std::move(*f)));
  std::string prev = MonthDir(1) + "/" + rel;
  auto info = fs_->Stat(prev);
  // With no entry in either month the caller gets the error of the current month's open.
  if (!info.ok()) return f.error();
  if ((*info)->IsDir() || (*info)->Size() == 0) return ErrCacheTypeNotMatch;
  // The rename needs the key's folders to exist in this month, where nothing may have been written
  // yet.
  if (auto st = fs_->MkdirAll(ParentOf(cur), kDirPerm); !st) return st.error();
  if (auto st = fs_->Rename(prev, cur); !st) return st.error();
  LARIMO_ASSIGN_OR_RETURN(fs::FilePtr moved, fs_->Open(cur));
  return api::HttpFilePtr(std::make_unique<CacheFile>(std::move(moved)));
}

Result<api::WritableFilePtr> DiskCache::Set(std::string_view key) {
  LARIMO_ASSIGN_OR_RETURN(std::string rel, KeyPath(key));
  // The cache's own folder is made here too: callers hand in folders that do not exist yet.
  std::error_code ec;
  if (std::filesystem::create_directories(cacheDir_, ec)) {
    std::filesystem::permissions(cacheDir_, std::filesystem::perms::owner_all, ec);
  }
  // One check serves both calls: a failed create_directories returns false, so permissions is
  // skipped and cannot clear ec.
  if (ec) return NewError(fmt::format("mkdir {}: {}", cacheDir_, ec.message()));
  std::string month = MonthDir(0);
  std::string target = month + "/" + rel;
  if (auto st = fs_->MkdirAll(ParentOf(target), kDirPerm); !st) return st.error();
  // The parent made above is the month folder or lies below it, so this file's folder exists. The
  // fresh name keeps two writers of one key apart until each finishes.
  std::string writing = month + "/" + NewUUID() + ".caching";
  LARIMO_ASSIGN_OR_RETURN(
      fs::FilePtr f,
      fs_->OpenFile(writing, fs::kOpenReadWrite | fs::kOpenCreate | fs::kOpenExclusive, kFilePerm));
  return api::WritableFilePtr(utils::NewFileWriter(fs_, std::move(f), writing, target));
}

void DiskCache::Delete(std::string_view key) {
  auto rel = KeyPath(key);
  if (!rel) return;
  // The entry is in one of the two months' folders at most.
  for (int n : {0, 1}) {
    if (auto st = fs_->Remove(MonthDir(n) + "/" + *rel); !st && !fs::IsNotExist(st.error())) {
      DeviceLog().Warnln("cache delete ", key, " failed, err=", st.error());
    }
  }
}

bool DiskCache::Refresh() {
  // Starts at 2 because Get still reads months 0 and 1.
  for (int n = 2; n <= 5; ++n) {
    std::string dir = MonthDir(n);
    if (fs_->Lstat(dir).ok()) {
      if (auto st = fs_->RemoveAll(dir); !st) {
        DeviceLog().Warnln("cache refresh ", dir, " failed, err=", st.error());
      }
      return true;
    }
  }
  return false;
}

bool DiskCache::Clear() {
  int count = 0;
  for (int n = 0; n <= 5; ++n) {
    std::string dir = MonthDir(n);
    if (fs_->Lstat(dir).ok()) {
      if (auto st = fs_->RemoveAll(dir); !st) {
        DeviceLog().Warnln("cache clear ", dir, " failed, err=", st.error());
      }
      ++count;
    }
  }
  return count > 0;
}

Result<int64_t> DiskCache::CacheSize() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A size of 0 is not remembered, so an empty cache is walked on each call. The lock is
    // released before the walk, so a slow walk does not block other callers.
    if (cacheSize_ > 0 && lastSizeTime_ > clock_->Now() - kCacheSizeMemory) return cacheSize_;
  }
  int64_t sum = 0;
  auto st = fs_->Walk(
      ".", [&](const std::string&, const fs::FileInfoPtr& info, const Error& err) -> Error {
        if (err) return err;
        if (info && !info->IsDir()) sum += info->Size();
        return Error();
      });
  if (!st.ok()) return st.error();
  std::lock_guard<std::mutex> l(mu_);
  cacheSize_ = sum;
  lastSizeTime_ = clock_->Now();
  return sum;
}

}  // namespace larimo::device
