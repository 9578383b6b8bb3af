// Entry trees: the engine's picture of a synchronised folder. A tree is immutable once
// built and is shared by reference between scans, archives, changes and conflicts; an
// absent entry (a null EntryPtr) means that nothing is at that path.
//
// Build nodes with std::make_shared<Entry>() and never modify one after it has been
// published as an EntryPtr: other trees may share it. Shared trees may be read from several
// tasks at once. Operations that "modify" a tree (Apply, Copy, PropagateExecutability)
// return new nodes.
//
// Synchronization paths are relative to the synchronization root, "/"-separated, without
// leading or trailing "/", and empty for the root itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larimo::ostrel::sync {

// Values outside the named ones can arrive from peers; validation refuses them.
enum class EntryKind : int32_t {
  Directory = 0,
  File = 1,
  Symlink = 2,
};

struct Entry;
using EntryPtr = std::shared_ptr<const Entry>;
// Children by name, in name order (the order deterministic encoding writes them in).
using Contents = std::map<std::string, EntryPtr, std::less<>>;

struct Entry {
  EntryKind kind = EntryKind::Directory;
  // Presence matters: a file or link must have no contents map at all, a directory no
  // digest at all, even an empty one.
  std::optional<Contents> contents;
  std::optional<std::string> digest;
  bool executable = false;
  std::string target;
};

// OK, or the text of the first rule the tree breaks. An absent entry is valid.
Status EnsureValid(const EntryPtr& entry);

// Entries in the tree: 0 for absent, 1 for a file or link, 1 plus the children's counts for
// a directory.
uint64_t Count(const EntryPtr& entry);

// Same kind, executable flag, digest bytes and target; contents are not looked at. Two
// absent entries are shallowly equal.
bool ShallowEqual(const Entry* a, const Entry* b);
inline bool ShallowEqual(const EntryPtr& a, const EntryPtr& b) {
  return ShallowEqual(a.get(), b.get());
}

// Deep equality.
bool Equal(const EntryPtr& a, const EntryPtr& b);

// A deep copy sharing nothing with `entry`; a directory gets a contents map only when it has
// at least one child.
EntryPtr Copy(const EntryPtr& entry);

// The entry without its contents (absent stays absent).
EntryPtr ShallowCopy(const EntryPtr& entry);

// Calls `visitor` for `entry` at `path` (also when absent), then pre-order for every
// descendant with its path.
void walk(std::string_view path, const EntryPtr& entry,
          const std::function<void(const std::string& path, const EntryPtr& entry)>& visitor);

// The last component of `path`; "" for the root. A trailing "/" is a programming error.
std::string_view PathBase(std::string_view path);
// Everything before the last "/", "" when there is none. The root path, and a path whose
// only "/" is its first character, are programming errors.
std::string_view pathDir(std::string_view path);
// `parent` joined with `name` ("name" itself at the root).
std::string PathJoin(std::string_view parent, std::string_view name);

// Every name present in at least one of the maps (absent maps contribute nothing), sorted.
std::vector<std::string> nameUnion(const std::vector<const Contents*>& contents);

}  // namespace larimo::ostrel::sync
