// Watching a synchronization root and everything below it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"

namespace larimo::ostrel::filesystem::watching {

// How often the watch checks that the root's parent is still the directory it started on.
inline constexpr std::chrono::seconds kWatchRootCheckInterval{5};

namespace internal {
// The interval in use; tests shorten it.
extern std::atomic<int64_t> watchRootCheckIntervalNanos;
}  // namespace internal

// Watches `target` and its whole tree until `ctx` ends or the watch breaks, on the calling
// task, and always answers the reason it ended. The target's symbolic links are resolved
// first ("unable to resolve symbolic links for watch target"); its parent directory is
// watched, so that the target's own removal and re-creation are seen too, and changes of
// its siblings are dropped.
//
// Sends, without ever blocking, the empty path first (look at everything), then the
// synchronization path of every change: "" for the target itself, "a/b" below it. A full
// `events` channel ends the watch ("strobe event overflowed events channel", "event
// forwarding overflow"), and so do lost changes in the notifier ("internal event
// overflow"): the caller rescans and watches again. A parent directory replaced by another
// (a different device or inode) ends it with "watch root change"; cancellation with "watch
// cancelled". `events` must be buffered (a programming error otherwise).
Error WatchRecursive(const ContextPtr& ctx, std::string_view target, Chan<std::string>& events);

}  // namespace larimo::ostrel::filesystem::watching
