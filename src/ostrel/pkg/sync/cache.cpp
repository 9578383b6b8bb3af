/*
 * Validates and compares scan caches, and inverts one into a map from digest to path. Equal relies
 * on EnsureValid having passed, since it ends the process on an entry without modification time;
 * the inversion reads only paths and digests. Builder and Lookup hold to the same digest length,
 * so a map's keys are 20 bytes long.
 */
#include "ostrel/pkg/sync/cache.h"

namespace larimo::ostrel::sync {

namespace {

constexpr size_t kLookupDigestSize = 20;  // bytes, SHA-1

}  // namespace

Status EnsureValid(const Cache* cache) {
  if (cache == nullptr) return NewError("nil cache");
  // Entries are held by value, so the records' "nil cache entry detected" cannot occur.
  for (const auto& [path, entry] : cache->entries) {
    if (!entry.modificationTime) {
      return NewError("cache entry will nil modification time detected");
    }
  }
  return Ok();
}

bool Equal(const Cache* a, const Cache* b) {
  if (a == nullptr || b == nullptr) return false;
  // A cache equals itself without its entries being read, so a missing modification time goes
  // unnoticed here.
  if (a == b) return true;
  // With equal counts, finding each path of a in b is enough; b cannot then hold an extra one.
  if (a->entries.size() != b->entries.size()) return false;
  for (const auto& [path, ea] : a->entries) {
    auto it = b->entries.find(path);
    if (it == b->entries.end()) return false;
    const CacheEntry& eb = it->second;
    if (!ea.modificationTime || !eb.modificationTime) Fatal("nil modification time in cache");
    if (ea.mode != eb.mode || *ea.modificationTime != *eb.modificationTime || ea.size != eb.size ||
        ea.fileID != eb.fileID || ea.digest != eb.digest) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ReverseLookupMap::Lookup(std::string_view digest) const {
  if (digest.size() != kLookupDigestSize) return std::nullopt;
  auto it = paths_.find(std::string(digest));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

Result<ReverseLookupMap> GenerateReverseLookupMap(const Cache& cache) {
  ReverseLookupMap map;
  map.paths_.reserve(cache.entries.size());
  std::optional<size_t> size;
  for (const auto& [path, entry] : cache.entries) {
    // The first entry met must have 20 bytes and later ones must match it: 20 then 32 is
    // inconsistent, 32 first is unsupported.
    if (!size) {
      if (entry.digest.size() != kLookupDigestSize) return NewError("unsupported digest size");
      size = entry.digest.size();
    } else if (entry.digest.size() != *size) {
      return NewError("inconsistent digest sizes");
    }
    map.paths_.insert_or_assign(entry.digest, path);
  }
  return map;
}

}  // namespace larimo::ostrel::sync
