// RootIndex: the index of every file and folder below one root folder, for the timeline
// of the web application (the files of one icon class, newest modification first, page by
// page). The index follows the root through a file-system watch of it, the explorer's
// file-added events (FileChanged with "action" "add") and full re-index requests.
//
// The documents live in SQLite in the index folder: one row per entry, keyed by its path
// relative to the root ("." for the root itself), ordered for the timeline by
// (icon class, modification time descending, path).
//
// Tasks: the watch and the aggregator of the root, and one index task that alone writes.
// SearchFileType runs on any task at the same time as indexing (a separate reading
// connection); Close and IndexAll may be called from any task and never wait for the index
// task. The index task holds the object until it ends, after Close or when the context
// given to NewRootIndex ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/files.h"
#include "base/context.h"
#include "base/result.h"
#include "lib/events/events.h"
#include "lib/logger/logger.h"

namespace larimo::search {

extern const Error& ErrAlreadyDie;  // "already die"

// Seconds of quiet before the watch aggregator hands a root's changes over.
inline constexpr int kIndexDelayS = 10;
// A batch is written once it holds more than this many operations.
inline constexpr size_t kBatchLimit = 99;
// Timeline page size when the caller gives none.
inline constexpr int kDefaultPageSize = 20;

// One document.
struct FileStat {
  std::string Path;      // relative to the root, "/" separators, "." for the root
  std::string FileType;  // "dir" or "file"
  std::string Name;
  std::string Ext;          // lower-cased, with its dot
  int64_t ModTimeTick = 0;  // Unix milliseconds
  uint32_t Mode = 0;
  std::string IconType;
};

struct IndexOptions {
  int delaySeconds = kIndexDelayS;
  events::Logger* bus = nullptr;  // events::Default() when null; must outlive the index
};

class RootIndex;

// Opens the index in `indexDir` (creating it when missing) and starts following `dir`.
Result<std::shared_ptr<RootIndex>> NewRootIndex(const ContextPtr& ctx, std::string rootName,
                                                std::string dir, std::string indexDir,
                                                IndexOptions opts = {});

class RootIndex final : public api::SearchRoot, public std::enable_shared_from_this<RootIndex> {
 public:
  ~RootIndex() override;
  RootIndex(const RootIndex&) = delete;
  RootIndex& operator=(const RootIndex&) = delete;

  // The second call returns ErrAlreadyDie.
  Status Close() override;
  // Asks for a re-index of the whole root; dropped while one is already pending.
  void IndexAll() override;
  // `next` is the offset in the listing ("" for 0); the page's `next` points at the first
  // file that did not fit, or just past the last document read. Documents whose file is gone
  // are skipped. A page size below 1 means kDefaultPageSize.
  Result<api::FileExplorer::TimelinePage> SearchFileType(std::string_view fileType,
                                                         std::string_view next,
                                                         int pageSize) override;

  // The stored documents of `ids` (every one of them, however many).
  Result<std::map<std::string, FileStat>> SearchPaths(const std::vector<std::string>& ids);
  // Applies the changes below `paths` now, on the calling task; tests and the index task.
  void IndexPaths(const std::vector<std::string>& paths);

  struct Impl;

 private:
  friend Result<std::shared_ptr<RootIndex>> NewRootIndex(const ContextPtr&, std::string,
                                                         std::string, std::string, IndexOptions);
  RootIndex() = default;
  void run(const std::shared_ptr<events::Subscription>& sub);
  std::unique_ptr<Impl> impl_;
};

// The logging facility "search".
const logger::Logger& SearchLog();

}  // namespace larimo::search
