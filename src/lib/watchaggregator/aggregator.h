// The watch-event aggregator: turns the single change events of a watch (lib/fs) into
// batches of changed paths, released once the changes have settled. Many changes in one
// folder fold into one change of that folder, a flood into one change of the whole root
// ("."), removals wait longer than other changes, and changes to paths that the system
// itself is working on (ItemStarted/ItemFinished on the event bus) are left out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"
#include "lib/events/events.h"
#include "lib/fs/filesystem.h"

namespace larimo::watchaggregator {

// The watched folder, as the aggregator needs it. Passed by value.
struct FolderConfiguration {
  std::string Path;  // the watched folder; for log texts
  fs::FilesystemType FilesystemType = fs::FilesystemType::kBasic;  // carried along
  int FSWatcherDelayS = 10;                                        // settling delay, seconds

  // "aggregator:" followed by Path.
  std::string Description() const { return "aggregator:" + Path; }
  FolderConfiguration Copy() const { return *this; }
};

// A batch: paths relative to the watched root ("/" separators, "." for the whole root),
// all of one kind, in no defined order.
using Batch = std::vector<std::string>;

// What a test may put in place of the process's own clock and event bus.
struct Options {
  Clock* clock = nullptr;         // the real clock when null; must outlive the task
  events::Logger* bus = nullptr;  // events::Default() when null; must outlive the task
};

// Starts the aggregator task and returns at once. The task reads `in` and the event bus,
// and sends each batch on `out`, waiting until it is taken or `ctx` ends; a slow reader
// holds only the sending, not the tracking. The task ends with `ctx` (events tracked then
// are dropped); `out` is never closed.
void Aggregate(std::shared_ptr<Chan<fs::Event>> in, std::shared_ptr<Chan<Batch>> out,
               FolderConfiguration cfg, ContextPtr ctx, Options opts = {});

// At most this many events are tracked; one more makes the whole root due.
inline constexpr int kMaxFiles = 512;
// The root folder may hold this many children in the tracking tree, other folders
// kMaxFilesPerDir; one more makes the folder itself tracked instead.
inline constexpr int kMaxRootChildren = 512;
inline constexpr int kMaxFilesPerDir = 128;

}  // namespace larimo::watchaggregator
