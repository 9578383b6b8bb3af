/*
 * Rebuilds a target tree with executable flags taken from matching files in a source or ancestor
 * tree. The recursion follows the target's names only, pairing each child with its namesakes on
 * the other two sides, so entries found only there never enter the result.
 */
#include "ostrel/pkg/sync/executability.h"

#include <string>
#include <string_view>

namespace larimo::ostrel::sync {

namespace {

bool IsFile(const EntryPtr& e) { return e && e->kind == EntryKind::File; }
bool HasChildren(const EntryPtr& e) { return e && e->contents && !e->contents->empty(); }
// Needs a non-null entry. An unset digest reads as empty, so it equals a set but empty one. The
// view borrows from the entry.
std::string_view DigestOf(const EntryPtr& e) {
  return e->digest ? std::string_view(*e->digest) : std::string_view();
}
bool SameDigest(const EntryPtr& a, const EntryPtr& b) { return DigestOf(a) == DigestOf(b); }

EntryPtr ChildOf(const EntryPtr& e, const std::string& name) {
  if (!e || e->kind != EntryKind::Directory || !e->contents) return nullptr;
  auto it = e->contents->find(name);
  return it == e->contents->end() ? nullptr : it->second;
}

EntryPtr Propagate(const EntryPtr& ancestor, const EntryPtr& source, const EntryPtr& target) {
  if (!target) return nullptr;
  if (!ancestor && !source) return Copy(target);
  switch (target->kind) {
    case EntryKind::Directory: {
      // Without children on either side, no file below could find a match, so a plain copy is
      // enough.
      if (!HasChildren(ancestor) && !HasChildren(source)) return Copy(target);
      auto copy = std::const_pointer_cast<Entry>(ShallowCopy(target));
      if (HasChildren(target)) {
        copy->contents.emplace();
        for (const auto& [name, child] : *target->contents) {
          copy->contents->emplace_hint(
              copy->contents->end(), name,
              Propagate(ChildOf(ancestor, name), ChildOf(source, name), child));
        }
      }
      return copy;
    }
    case EntryKind::File: {
      auto copy = std::const_pointer_cast<Entry>(ShallowCopy(target));
      // The source outranks the ancestor. If source and ancestor share digest "d1" and the target
      // has "d2", the third case applies and the source's flag is taken. If all three differ, the
      // target keeps its own flag.
      if (IsFile(source) && SameDigest(source, target)) {
        copy->executable = source->executable;
      } else if (IsFile(ancestor) && SameDigest(ancestor, target)) {
        copy->executable = ancestor->executable;
      } else if (IsFile(source) && IsFile(ancestor) && SameDigest(source, ancestor)) {
        copy->executable = source->executable;
      }
      return copy;
    }
    default:
      return Copy(target);
  }
}

}  // namespace

EntryPtr PropagateExecutability(const EntryPtr& ancestor, const EntryPtr& source,
                                const EntryPtr& target) {
  return Propagate(ancestor, source, target);
}

}  // namespace larimo::ostrel::sync
