#include "ostrel/pkg/sync/diff.h"

#include <string>

#include "ostrel/pkg/sync/tree_merge.h"

namespace larimo::ostrel::sync {

namespace {

// `path` is a buffer shared by the whole walk: each level appends its name and trims it.
void DiffAt(std::string& path, const EntryPtr& base, const EntryPtr& target,
            std::vector<Change>* out) {
  if (base == target) return;  // one tree (or both absent): nothing differs
  if (!ShallowEqual(base, target)) {
    out->push_back({path, base, target});
    return;
  }
  ForEachChildName(
      ContentsOf(base), ContentsOf(target), nullptr,
      [&](const std::string& name, const EntryPtr& b, const EntryPtr& t, const EntryPtr&) {
        if (name.empty()) Fatal("empty leaf name");
        size_t size = path.size();
        if (!path.empty()) path.push_back('/');
        path.append(name);
        DiffAt(path, b, t, out);
        path.resize(size);
      });
}

}  // namespace

std::vector<Change> diff(const EntryPtr& base, const EntryPtr& target, std::string_view path) {
  std::vector<Change> changes;
  std::string buffer(path);
  DiffAt(buffer, base, target, &changes);
  return changes;
}

std::vector<Change> nonDeletionChangesOnly(const std::vector<Change>& changes) {
  std::vector<Change> kept;
  for (const Change& c : changes) {
    if (c.new_) kept.push_back(c);
  }
  return kept;
}

}  // namespace larimo::ostrel::sync
