// Tree builders for the module's tests.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/pkg/sync/entry.h"

namespace larimo::ostrel::sync::testing {

// Without children `contents` stays absent instead of becoming an empty map.
inline EntryPtr Dir(std::initializer_list<std::pair<std::string, EntryPtr>> children = {}) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::Directory;
  if (children.size() != 0) e->contents.emplace(children.begin(), children.end());
  return e;
}

inline EntryPtr File(std::string digest, bool executable = false) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::File;
  e->digest = std::move(digest);
  e->executable = executable;
  return e;
}

inline EntryPtr Link(std::string target) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::Symlink;
  e->target = std::move(target);
  return e;
}

// The entry at `path` below `root`, absent when nothing is there.
inline EntryPtr At(const EntryPtr& root, std::string_view path) {
  // Holding a shared pointer keeps the current entry alive during the descent. An empty path
  // answers the root itself.
  EntryPtr e = root;
  while (!path.empty() && e) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    // For "a/b" the name is "a" and "b" is left for the next round; the last component leaves an
    // empty path, which ends the loop.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Files, links and folders without children have no contents, so a path that goes on below
    // them leads nowhere.
    if (!e->contents) return nullptr;
    auto it = e->contents->find(name);
    e = it == e->contents->end() ? nullptr : it->second;
  }
  return e;
}

}  // namespace larimo::ostrel::sync::testing
