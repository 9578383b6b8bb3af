// Archive: the last tree both sides of a session agreed on, the ancestor of the next
// reconciliation.
#pragma once

#include "base/result.h"
#include "ostrel/pkg/sync/entry.h"

namespace larimo::ostrel::sync {

struct Archive {
  EntryPtr root;  // absent: the tree is empty
};

// An absent archive fails "nil archive"; an invalid root "invalid archive root: <reason>".
Status EnsureValid(const Archive* archive);

}  // namespace larimo::ostrel::sync
