// Scanning: the folder tree under a synchronization root as an Entry tree, with a fresh
// Cache of file scan information and a fresh ignore cache.
//
// A scan reuses work: a file whose type, modification time, size and identity match its
// cache entry keeps its digest without being read; ignore decisions come from the previous
// ignore cache; and with a baseline (the previous tree) and the set of paths that changed
// since, every sub-tree off those paths is the baseline's own object, never read again.
//
// Names that this platform can hold but that the records cannot carry (invalid UTF-8, or a
// "\", which other platforms read as a separator) are left out and reported as problems
// for their paths; every other failure ends the whole scan. Files and directories whose
// names begin with ".ostrel-temporary-" are the engine's own work files and never part of
// a tree. A scan runs on the caller's task; the caller runs one at a time per root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/filesystem/behavior/probe_mode.h"
#include "ostrel/pkg/sync/cache.h"
#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/entry.h"
#include "ostrel/pkg/sync/hasher.h"
#include "ostrel/pkg/sync/ignore.h"
#include "ostrel/pkg/sync/modes.h"
#include "ostrel/pkg/sync/problem.h"

namespace larimo::ostrel::sync {

// Names beginning with this are the engine's own work files.
inline constexpr std::string_view kTemporaryNamePrefix = ".ostrel-temporary-";

// Bytes of the one buffer a scan hashes every file through.
inline constexpr size_t kScanHashBufferSize = 32768;

struct ScanResult {
  EntryPtr root;  // absent: nothing at the root
  bool preservesExecutability = false;
  bool decomposesUnicode = false;
  std::shared_ptr<const Cache> cache;
  std::shared_ptr<const IgnoreCache> ignoreCache;  // absent when the root is missing
  // Entries left out of the tree because their names cannot be carried (see above).
  std::vector<Problem> problems;
};

// Scans the absolute path `root`. `baseline`, `recheckPaths`, `cache` and `ignoreCache` may
// each be absent. With a baseline and no recheck path, the baseline and the given caches
// are answered as they are. `probeMode` must be set and `symlinkMode` known (programming
// errors otherwise). A missing root is an empty tree, not an error.
Result<ScanResult> Scan(std::string_view root, const EntryPtr& baseline,
                        const std::unordered_set<std::string>* recheckPaths, Hasher& hasher,
                        std::shared_ptr<const Cache> cache, const std::vector<std::string>& ignores,
                        std::shared_ptr<const IgnoreCache> ignoreCache,
                        filesystem::behavior::ProbeMode probeMode, SymlinkMode symlinkMode);

// The files that must be staged before `changes` can be carried out: (path, digest) of
// every file that a change creates or whose content it replaces, in change order.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> TransitionDependencies(
    const std::vector<Change>& changes);

}  // namespace larimo::ostrel::sync
