// Transition: carrying out on one side's disk the changes reconciliation gave that side.
//
// Nothing it does not know is ever destroyed: a file is removed or replaced only while its
// metadata and digest still match the last scan's Cache, a directory is removed only when
// it holds nothing but what the expected tree lists, and every name on the way must exist
// with exactly that name. New content never replaces what appeared meanwhile. Each failure
// becomes a Problem for its path and the transition goes on with the next change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/filesystem/mode.h"
#include "ostrel/pkg/filesystem/ownership.h"
#include "ostrel/pkg/sync/cache.h"
#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/modes.h"
#include "ostrel/pkg/sync/problem.h"

namespace larimo::ostrel::sync {

// Where the staged files are: the endpoint's stager.
class Provider {
 public:
  virtual ~Provider() = default;
  // The file-system path of the staged file with `digest` for `path`; a does-not-exist
  // error (fs::IsNotExist) when it is missing. The transition moves the file away.
  virtual Result<std::string> Provide(std::string_view path, std::string_view digest) = 0;
};

// Prefix of the intermediate file of a move across file systems.
inline constexpr std::string_view kCrossDeviceRenamePrefix =
    ".ostrel-temporary-cross-device-rename";

struct TransitionResult {
  // One per change, in order: what is now at the change's path as far as the transition
  // knows (absent: nothing).
  std::vector<EntryPtr> results;
  std::vector<Problem> problems;
  // Some staged file was missing: the caller stages again.
  bool providerMissingFiles = false;
  // Scan information of the files this transition moved into place, by path: their digests
  // are those of the staged contents, and nothing wrote to them between the staging and the
  // look at their metadata after the move, so the next scan need not read them again.
  Cache placed;
};

// `root` is absolute; `cache` is this side's last scan cache. Never fails as a whole.
// Files get `defaultFileMode` (within 0666) plus an execute bit for each read bit when
// executable; directories `defaultDirectoryMode`; both `defaultOwnership` when given.
TransitionResult Transition(std::string_view root, const std::vector<Change>& changes,
                            const Cache& cache, SymlinkMode symlinkMode,
                            filesystem::Mode defaultFileMode, filesystem::Mode defaultDirectoryMode,
                            const filesystem::OwnershipSpecification* defaultOwnership,
                            bool recomposeUnicode, Provider& provider);

}  // namespace larimo::ostrel::sync
