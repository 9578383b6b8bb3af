// Change: one difference at one path, and applying lists of changes to a tree.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/sync/entry.h"

namespace larimo::ostrel::sync {

struct Change {
  std::string path;
  // The tree expected at `path` before the change; absent when nothing was there.
  EntryPtr old;
  // The tree wanted after it; absent for a deletion. (`new` in the records.)
  EntryPtr new_;
};

// An absent change fails "nil change"; every present change is valid.
Status EnsureValid(const Change* change);

// Applies `changes` in order to `base` and returns the result; `base` is not modified.
// Nodes on the paths of the changes are copied, every other sub-tree (and every `new_`) is
// shared by reference. A change whose parent path does not resolve to an existing
// directory (a missing name, an absent root, or a file or link on the way) fails the whole
// operation with "unable to resolve parent path".
Result<EntryPtr> Apply(const EntryPtr& base, const std::vector<Change>& changes);

}  // namespace larimo::ostrel::sync
