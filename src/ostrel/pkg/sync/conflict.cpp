/*
 * Checks, trims and locates conflicts, working only from how many changes each side holds. The
 * validity check demands changes on both sides and exactly one on at least one side, and Root
 * relies on that shape to pick its path. CopySlim copies change for change, so a valid conflict
 * stays valid.
 */
#include "ostrel/pkg/sync/conflict.h"

namespace larimo::ostrel::sync {

Status EnsureValid(const Conflict* conflict) {
  if (conflict == nullptr) return NewError("nil conflict");
  // Changes are held by value here, so the records' "nil change" cannot occur inside one.
  if (conflict->alphaChanges.empty()) return NewError("conflict has no changes to alpha");
  if (conflict->betaChanges.empty()) return NewError("conflict has no changes to beta");
  // One change against three passes, two against two fails: without a single change on either
  // side, Root would have no path to choose.
  if (conflict->alphaChanges.size() != 1 && conflict->betaChanges.size() != 1) {
    return NewError("both sides of conflict have zero or multiple changes");
  }
  return Ok();
}

Conflict CopySlim(const Conflict& conflict) {
  Conflict slim;
  slim.alphaChanges.reserve(conflict.alphaChanges.size());
  for (const Change& c : conflict.alphaChanges) {
    slim.alphaChanges.push_back({c.path, ShallowCopy(c.old), ShallowCopy(c.new_)});
  }
  slim.betaChanges.reserve(conflict.betaChanges.size());
  for (const Change& c : conflict.betaChanges) {
    slim.betaChanges.push_back({c.path, ShallowCopy(c.old), ShallowCopy(c.new_)});
  }
  return slim;
}

std::string Root(const Conflict& conflict) {
  bool alphaOne = conflict.alphaChanges.size() == 1;
  bool betaOne = conflict.betaChanges.size() == 1;
  if (alphaOne && betaOne) {
    const std::string& a = conflict.alphaChanges[0].path;
    const std::string& b = conflict.betaChanges[0].path;
    // Only lengths are compared: "a/b" against "a" gives "a".
    return a.size() < b.size() ? a : b;
  }
  if (alphaOne) return conflict.alphaChanges[0].path;
  if (betaOne) return conflict.betaChanges[0].path;
  Fatal("invalid conflict");
}

}  // namespace larimo::ostrel::sync
