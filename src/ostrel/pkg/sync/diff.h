// Differencing of entry trees.
#pragma once

#include <string_view>
#include <vector>

#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/entry.h"

namespace larimo::ostrel::sync {

// The changes that turn `base` into `target`, both taken to sit at `path`: a node that
// differs shallowly is replaced whole by one change; otherwise the children are compared.
// Parents come before their children. The changes share sub-trees of both inputs.
std::vector<Change> diff(const EntryPtr& base, const EntryPtr& target, std::string_view path = {});

// The changes of `changes` whose new entry is present, in their order.
std::vector<Change> nonDeletionChangesOnly(const std::vector<Change>& changes);

}  // namespace larimo::ostrel::sync
