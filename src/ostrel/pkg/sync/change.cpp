#include "ostrel/pkg/sync/change.h"

#include <string_view>
#include <unordered_set>

namespace larimo::ostrel::sync {

Status EnsureValid(const Change* change) {
  if (change == nullptr) return NewError("nil change");
  return Ok();
}

namespace {

bool IsDirectory(const EntryPtr& e) { return e && e->kind == EntryKind::Directory; }

// Copy-on-write over an immutable tree: every node that a change must modify is copied
// once per Apply (its children stay shared), and later changes modify the copy in place.
class Applier {
 public:
  explicit Applier(EntryPtr root) : root_(std::move(root)) {}

  Status ApplyOne(const Change& change) {
    if (change.path.empty()) {
      root_ = change.new_;
      return Ok();
    }
    // Only a directory can be a parent: a path through a file or link does not resolve.
    if (!IsDirectory(root_)) return NewError("unable to resolve parent path");
    Entry* parent = Own(root_);
    std::string_view rest = change.path;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      std::string_view component = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
      if (!parent->contents) return NewError("unable to resolve parent path");
      auto it = parent->contents->find(component);
      if (it == parent->contents->end() || !IsDirectory(it->second)) {
        return NewError("unable to resolve parent path");
      }
      parent = Own(it->second);
    }
    if (change.new_) {
      if (!parent->contents) parent->contents.emplace();
      auto [it, inserted] = parent->contents->try_emplace(std::string(rest), change.new_);
      if (!inserted) it->second = change.new_;
    } else if (parent->contents) {
      auto it = parent->contents->find(rest);
      if (it != parent->contents->end()) parent->contents->erase(it);
    }
    return Ok();
  }

  EntryPtr root() const { return root_; }

 private:
  // Makes the node held in `slot` one of ours, copying it first when it is shared.
  Entry* Own(EntryPtr& slot) {
    if (owned_.count(slot.get()) != 0) return const_cast<Entry*>(slot.get());
    auto copy = std::make_shared<Entry>(*slot);
    owned_.insert(copy.get());
    slot = copy;
    return copy.get();
  }

  EntryPtr root_;
  // Nodes created by this run. Every other node is kept alive by the base tree or the
  // changes for the whole run, so no address here can be reused by a shared node.
  std::unordered_set<const Entry*> owned_;
};

}  // namespace

Result<EntryPtr> Apply(const EntryPtr& base, const std::vector<Change>& changes) {
  Applier applier(base);
  for (const Change& change : changes) LARIMO_RETURN_IF_ERROR(applier.ApplyOne(change));
  return applier.root();
}

}  // namespace larimo::ostrel::sync
