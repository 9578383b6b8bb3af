/*
 * Rejects a null Problem pointer and accepts any other, whatever its fields hold.
 */
#include "ostrel/pkg/sync/problem.h"

namespace larimo::ostrel::sync {

Status EnsureValid(const Problem* problem) {
  if (problem == nullptr) return NewError("nil problem");
  return Ok();
}

}  // namespace larimo::ostrel::sync
