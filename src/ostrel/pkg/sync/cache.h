// Cache: scan information of every regular file of the last scan, so that unchanged files
// are not hashed again; and the reverse look-up from content digest to a path holding it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "ostrel/pkg/filesystem/mode.h"

namespace larimo::ostrel::sync {

// A protocol-buffer timestamp: seconds since the epoch and nanoseconds within the second.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

struct CacheEntry {
  filesystem::Mode mode = 0;  // the whole mode word, type bits included
  std::optional<Timestamp> modificationTime;
  uint64_t size = 0;  // bytes
  uint64_t fileID = 0;
  std::string digest;
};

struct Cache {
  // By synchronization path.
  std::unordered_map<std::string, CacheEntry> entries;
};

// An absent cache fails "nil cache"; an entry without modification time "cache entry will
// nil modification time detected".
Status EnsureValid(const Cache* cache);

// False when either is absent; otherwise the same paths with equal entries. An entry
// without modification time is a programming error here (caches are validated on entry).
bool Equal(const Cache* a, const Cache* b);

// Digest (20 bytes) to one path holding that content.
class ReverseLookupMap {
 public:
  // The path of some file with `digest`; digests of any length but 20 are never found.
  std::optional<std::string> Lookup(std::string_view digest) const;

 private:
  friend Result<ReverseLookupMap> GenerateReverseLookupMap(const Cache& cache);
  std::unordered_map<std::string, std::string> paths_;
};

// Fails "unsupported digest size" unless digests are 20 bytes, "inconsistent digest sizes"
// when they differ. Of several paths with one digest the map keeps one, no matter which.
Result<ReverseLookupMap> GenerateReverseLookupMap(const Cache& cache);

}  // namespace larimo::ostrel::sync
