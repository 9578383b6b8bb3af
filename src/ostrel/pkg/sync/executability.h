// Carrying executable bits over to a side whose file system cannot keep them.
#pragma once

#include "ostrel/pkg/sync/entry.h"

namespace larimo::ostrel::sync {

// A deep copy of `target` (as Copy) in which each file whose content matches the source's,
// or the ancestor's, takes that file's executable flag; a file whose content changed on the
// target while the source's did not takes the source's flag. The inputs are not modified.
EntryPtr PropagateExecutability(const EntryPtr& ancestor, const EntryPtr& source,
                                const EntryPtr& target);

}  // namespace larimo::ostrel::sync
