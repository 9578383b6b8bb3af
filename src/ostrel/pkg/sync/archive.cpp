/*
 * Validates an archive in two steps, the pointer and then its tree, adding context to a tree
 * failure.
 */
#include "ostrel/pkg/sync/archive.h"

namespace larimo::ostrel::sync {

Status EnsureValid(const Archive* archive) {
  if (archive == nullptr) return NewError("nil archive");
  if (auto st = EnsureValid(archive->root); !st.ok()) {
    return Wrap(st.error(), "invalid archive root");
  }
  return Ok();
}

}  // namespace larimo::ostrel::sync
