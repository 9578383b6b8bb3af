// Conflict: changes of both sides at one place that reconciliation could not settle.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/sync/change.h"

namespace larimo::ostrel::sync {

struct Conflict {
  std::vector<Change> alphaChanges;
  std::vector<Change> betaChanges;
};

// Both sides must hold changes, and at least one side exactly one.
Status EnsureValid(const Conflict* conflict);

// The same changes (paths, order) with shallow copies of their entries, for reporting
// conflicts without keeping whole sub-trees.
Conflict CopySlim(const Conflict& conflict);

// The path the conflict is about: the shorter of the two paths when both sides hold exactly
// one change (beta's on a tie), else the path of the side that holds exactly one. A conflict
// that fails EnsureValid is a programming error.
std::string Root(const Conflict& conflict);

}  // namespace larimo::ostrel::sync
