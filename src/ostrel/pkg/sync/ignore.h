// Ignore patterns of a scan and the cache of their decisions.
//
// A pattern is a glob over synchronization paths (lib/glob syntax). A leading "!" brings
// back what earlier patterns ignored; a leading "/" anchors the pattern at the root; a
// trailing "/" makes it apply to directories only. A pattern without "/" (and not
// anchored) also matches the last component of any path, so "*.tmp" works at any depth.
// The last pattern that matches a path decides.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "lib/glob/glob.h"

namespace larimo::ostrel::sync {

struct IgnoreCacheKey {
  std::string path;
  bool directory = false;
  bool operator==(const IgnoreCacheKey&) const = default;
};

struct IgnoreCacheKeyHash {
  size_t operator()(const IgnoreCacheKey& k) const {
    return std::hash<std::string>()(k.path) * 2 + (k.directory ? 1 : 0);
  }
};

// Decisions of earlier scans: true means ignored.
using IgnoreCache = std::unordered_map<IgnoreCacheKey, bool, IgnoreCacheKeyHash>;

struct ignorePattern {
  bool negated = false;
  bool directoryOnly = false;
  bool matchLeaf = false;
  std::string pattern;
  glob::Pattern compiled;

  // (matched, negated).
  std::pair<bool, bool> matches(std::string_view path, bool directory) const;
};

// Fails "empty pattern", "root pattern", "root directory pattern", or "unable to validate
// pattern" wrapping the glob's syntax error.
Result<ignorePattern> newIgnorePattern(std::string_view text);

struct ignorer {
  std::vector<ignorePattern> patterns;
  bool ignored(std::string_view path, bool directory) const;
};

// Fails on the first bad text with "unable to parse pattern" wrapping the reason.
Result<ignorer> newIgnorer(const std::vector<std::string>& texts);

}  // namespace larimo::ostrel::sync
