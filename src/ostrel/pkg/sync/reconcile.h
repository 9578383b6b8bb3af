// Three-way reconciliation: from the ancestor (the last agreed tree) and fresh scans of
// alpha and beta, what each side must change, what the ancestor learns, and what cannot be
// settled automatically. Pure functions over immutable trees; nothing here fails.
#pragma once

#include <vector>

#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/conflict.h"
#include "ostrel/pkg/sync/entry.h"
#include "ostrel/pkg/sync/modes.h"

namespace larimo::ostrel::sync {

struct ReconcileResult {
  // Applied to the ancestor with Apply after the transitions; `old` is not set.
  std::vector<Change> ancestorChanges;
  // For each side: replace what it holds at `path` (expected to be `old`) by `new_`.
  std::vector<Change> alphaChanges;
  std::vector<Change> betaChanges;
  // Nothing is done at the paths of a conflict.
  std::vector<Conflict> conflicts;
};

// Every list is in depth-first order of discovery: a parent's change precedes its
// children's. The changes share sub-trees of the inputs. `mode` must be one of the four set
// modes (the session layer resolves the default); anything else is a programming error.
//
// Two-way modes keep changes of both sides, a modification beating a deletion; where both
// sides changed, two-way-safe reports a conflict and two-way-resolved lets alpha win.
// One-way modes make beta follow alpha: one-way-safe never deletes or overwrites what beta
// created or modified, one-way-replica makes beta equal to alpha.
ReconcileResult Reconcile(const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta,
                          SynchronizationMode mode);

}  // namespace larimo::ostrel::sync
