/*
 * Validates, counts, compares, copies and walks entry trees, and handles the slash-separated paths
 * that name their nodes. The tree functions recurse through the contents maps, treat a null entry
 * as absence and leave their input unchanged. Deep comparison builds on the shallow one and adds
 * the children. Walking uses PathJoin to build each child's path, and the rules on names in
 * EnsureValid keep those paths unambiguous.
 */
#include "ostrel/pkg/sync/entry.h"

#include <algorithm>

namespace larimo::ostrel::sync {

namespace {

// False for a missing map as well as an empty one, which lets Copy turn both into a missing map.
bool HasChildren(const Entry& e) { return e.contents && !e.contents->empty(); }

}  // namespace

// Checks depth first in name order and stops at the first broken rule, so a tree with several
// faults reports just one.
Status EnsureValid(const EntryPtr& entry) {
  if (!entry) return Ok();
  const Entry& e = *entry;
  switch (e.kind) {
    case EntryKind::Directory:
      if (e.executable) return NewError("executable directory detected");
      if (e.digest) return NewError("non-nil directory digest detected");
      if (!e.target.empty()) return NewError("non-empty symlink target detected for directory");
      if (e.contents) {
        for (const auto& [name, child] : *e.contents) {
          if (name.empty()) return NewError("empty content name detected");
          if (name == "." || name == "..") return NewError("dot name detected");
          // A child named "a/b" would get the same path as a child "b" inside a directory "a".
          if (name.find('/') != std::string::npos) {
            return NewError("content name contains path separator");
          }
          // Absence is valid for a whole tree but not inside a map, where a missing child must
          // have no key at all.
          if (!child) return NewError("nil content detected");
          LARIMO_RETURN_IF_ERROR(EnsureValid(child));
        }
      }
      return Ok();
    case EntryKind::File:
      if (e.contents) return NewError("non-nil file contents detected");
      if (!e.target.empty()) return NewError("non-empty symlink target detected for file");
      if (!e.digest || e.digest->empty()) return NewError("file with empty digest detected");
      return Ok();
    case EntryKind::Symlink:
      if (e.executable) return NewError("executable symlink detected");
      if (e.digest) return NewError("non-nil symlink digest detected");
      if (e.contents) return NewError("non-nil symlink contents detected");
      if (e.target.empty()) return NewError("symlink with empty target detected");
      return Ok();
  }
  // A kind of 7, say, matches no case and ends up here.
  return NewError("unknown entry kind detected");
}

// A sub-tree shared under two names is counted once for each name.
uint64_t Count(const EntryPtr& entry) {
  if (!entry) return 0;
  uint64_t n = 1;
  if (entry->kind == EntryKind::Directory && entry->contents) {
    for (const auto& [name, child] : *entry->contents) n += Count(child);
  }
  return n;
}

bool ShallowEqual(const Entry* a, const Entry* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a == b) return true;
  // A missing digest and an empty one both become an empty view and compare equal here, although
  // EnsureValid tells them apart.
  std::string_view da = a->digest ? std::string_view(*a->digest) : std::string_view();
  std::string_view db = b->digest ? std::string_view(*b->digest) : std::string_view();
  return a->kind == b->kind && a->executable == b->executable && da == db && a->target == b->target;
}

bool Equal(const EntryPtr& a, const EntryPtr& b) {
  if (a == b) return true;  // also both absent
  // Past this check neither entry is null, because a null and a present entry are never shallowly
  // equal.
  if (!ShallowEqual(a, b)) return false;
  // A missing map and an empty one both count as 0 and are equal. Returning at 0 also ensures that
  // both maps exist before their iterators are taken.
  size_t na = a->contents ? a->contents->size() : 0;
  size_t nb = b->contents ? b->contents->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  // Both maps are sorted by name, so equal maps line up pair by pair.
  auto ib = b->contents->begin();
  for (const auto& [name, child] : *a->contents) {
    if (ib->first != name || !Equal(child, ib->second)) return false;
    ++ib;
  }
  return true;
}

EntryPtr Copy(const EntryPtr& entry) {
  if (!entry) return nullptr;
  auto copy = std::make_shared<Entry>();
  copy->kind = entry->kind;
  copy->digest = entry->digest;
  copy->executable = entry->executable;
  copy->target = entry->target;
  if (HasChildren(*entry)) {
    copy->contents.emplace();
    for (const auto& [name, child] : *entry->contents) {
      // The source is read in name order, so each name belongs at the end and the hint spares a
      // search.
      copy->contents->emplace_hint(copy->contents->end(), name, Copy(child));
    }
  }
  return copy;
}

EntryPtr ShallowCopy(const EntryPtr& entry) {
  if (!entry) return nullptr;
  auto copy = std::make_shared<Entry>();
  copy->kind = entry->kind;
  copy->digest = entry->digest;
  copy->executable = entry->executable;
  copy->target = entry->target;
  return copy;
}

void walk(std::string_view path, const EntryPtr& entry,
          const std::function<void(const std::string& path, const EntryPtr& entry)>& visitor) {
  std::string p(path);
  // Visiting before descending puts "a" ahead of "a/b".
  visitor(p, entry);
  if (entry && entry->kind == EntryKind::Directory && entry->contents) {
    for (const auto& [name, child] : *entry->contents) walk(PathJoin(p, name), child, visitor);
  }
}

std::string_view PathBase(std::string_view path) {
  if (path.empty()) return path;
  if (path.back() == '/') Fatal("empty base name");
  size_t slash = path.rfind('/');
  // The result is a view into the caller's string and must not outlive it; "a/b/c" gives "c".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view pathDir(std::string_view path) {
  if (path.empty()) Fatal("empty path");
  size_t slash = path.rfind('/');
  // A top-level name such as "a" has the root as its parent, hence the empty result. "a/b/c" gives
  // "a/b", while "/a" is fatal.
  if (slash == std::string_view::npos) return {};
  if (slash == 0) Fatal("empty parent path");
  return path.substr(0, slash);
}

std::string PathJoin(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent);
  // Without this test a child of the root would come out as "/a", a form that pathDir refuses.
  if (!parent.empty()) out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string> nameUnion(const std::vector<const Contents*>& contents) {
  std::vector<std::string> names;
  for (const Contents* c : contents) {
    if (c == nullptr) continue;
    for (const auto& [name, child] : *c) names.push_back(name);
  }
  // Removing duplicates works only on neighbours, so sorting must come first: a, c from one map
  // and b, c from another become a, b, c, c and then a, b, c.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace larimo::ostrel::sync
