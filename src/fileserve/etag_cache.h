// The fingerprints that the raw-file route sends as ETags, remembered per file version so
// that a file served again unchanged is not read again. A version is the file's identity
// on its device (device and inode numbers) with its size and modification time: a file
// written in place gets a new time, a file replaced gets a new inode. The fingerprint
// itself is exactly utils::FastHashFile's.
//
// Safe from any task. The cache holds kEtagCacheEntries versions at most and forgets the
// least recently used one first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/files.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"

namespace larimo::fileserve {

inline constexpr size_t kEtagCacheEntries = 4096;

// One version of a file; only files of the operating system's file system have one.
struct FileVersion {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version `info` describes, when it comes from the operating system.
std::optional<FileVersion> VersionOf(const fs::FileInfo& info);

class EtagCache {
 public:
  explicit EtagCache(size_t capacity = kEtagCacheEntries) : capacity_(capacity) {}
  EtagCache(const EtagCache&) = delete;
  EtagCache& operator=(const EtagCache&) = delete;

  std::optional<std::string> Get(const FileVersion& v);
  void Put(const FileVersion& v, std::string fingerprint);
  size_t size();

 private:
  struct Hash {
    size_t operator()(const FileVersion& v) const;
  };
  using Entry = std::pair<FileVersion, std::string>;

  const size_t capacity_;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<FileVersion, std::list<Entry>::iterator, Hash> index_;
};

// The process-wide cache of the raw-file route.
EtagCache& ServedEtags();

// The fingerprint of `file`, which `info` describes, from `cache` when this version was
// hashed before. A version that changed while it was hashed is not remembered. Unless the
// answer came from the cache, the file's position is unspecified afterwards.
Result<std::string> CachedFingerprint(EtagCache& cache, api::HttpFile& file,
                                      const fs::FileInfo& info);

}  // namespace larimo::fileserve
