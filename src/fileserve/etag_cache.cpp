#include "fileserve/etag_cache.h"

#include "base/time.h"
#include "lib/fs/basicfs.h"
#include "utils/fingerprint.h"

namespace larimo::fileserve {
namespace {

// A file changed again within its file system's timestamp granularity keeps its version;
// such a recent version is hashed on every request until it is this old.
constexpr Duration kSettledAfter = std::chrono::seconds(2);

}  // namespace

std::optional<FileVersion> VersionOf(const fs::FileInfo& info) {
  const auto* os = dynamic_cast<const fs::BasicFileInfo*>(&info);
  if (os == nullptr || !os->IsRegular()) return std::nullopt;
  FileVersion v;
  v.dev = os->dev();
  v.ino = os->ino();
  v.size = os->Size();
  v.mtimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(os->ModTime().time_since_epoch())
                  .count();
  return v;
}

size_t EtagCache::Hash::operator()(const FileVersion& v) const {
  uint64_t h = v.ino * 0x9e3779b97f4a7c15ULL;
  h ^= v.dev + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(v.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(v.mtimeNs) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

std::optional<std::string> EtagCache::Get(const FileVersion& v) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(v);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void EtagCache::Put(const FileVersion& v, std::string fingerprint) {
  std::lock_guard<std::mutex> lock(mu_);
  if (capacity_ == 0) return;
  if (auto it = index_.find(v); it != index_.end()) {
    it->second->second = std::move(fingerprint);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(v, std::move(fingerprint));
  index_.emplace(v, lru_.begin());
}

size_t EtagCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.size();
}

EtagCache& ServedEtags() {
  static EtagCache* cache = new EtagCache();
  return *cache;
}

Result<std::string> CachedFingerprint(EtagCache& cache, api::HttpFile& file,
                                      const fs::FileInfo& info) {
  std::optional<FileVersion> before = VersionOf(info);
  if (before) {
    if (auto hit = cache.Get(*before)) return std::move(*hit);
  }
  LARIMO_ASSIGN_OR_RETURN(std::string hash, utils::FastHashFile(file, info.Size()));
  if (!before) return hash;
  // Bytes written while the file was read may be in the hash: remember it only when the
  // version is still the one it started from.
  auto now = file.Stat();
  if (!now.ok()) return hash;
  std::optional<FileVersion> after = VersionOf(**now);
  const bool settled = SystemClock().WallNow() - (*now)->ModTime() >= kSettledAfter;
  if (after && *after == *before && settled) {
    cache.Put(*before, hash);
  }
  return hash;
}

}  // namespace larimo::fileserve
