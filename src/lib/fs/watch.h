// Watching a folder tree of the basic file system for changes.
//
// Watch(name, matcher, ctx, ignorePerms) watches `name` ("." for the whole root) and
// everything below it, with one inotify watch per folder; folders that appear later are
// watched as they appear, and what they already hold by then is reported as added, so
// that a `mkdir -p` followed at once by writes inside loses nothing. Links are never
// followed. Each change becomes one Event: the path relative to the root and whether it
// removed something (deletion, or the old name of a rename). Changes of attributes alone
// (mode, owner, times) are reported only when `ignorePerms` is false.
//
// The changes wait in a backend queue of kWatchBackendCapacity events while the reader is
// busy; once it is full, later changes are dropped, and the next event handed out is a
// single Event{name, kNonRemove} that stands for a possible change anywhere in the tree
// (also when the kernel's own queue overflowed). The queues are unbuffered and never
// closed; the watch task ends when `ctx` ends, or after an event outside the root, which
// it sends once on the error queue.
#pragma once

#include <atomic>
#include <cstddef>

namespace larimo::fs {

// Room of the backend queue of one watch, in events.
inline constexpr size_t kWatchBackendCapacity = 500;

namespace internal {
// Changes dropped because a backend queue was full, over the whole process (tests wait on
// it instead of sleeping).
extern std::atomic<uint64_t> watchBackendDrops;
}  // namespace internal

}  // namespace larimo::fs
