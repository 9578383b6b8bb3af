// The file-level interfaces of one user's files on this PC: the file explorer, the recent
// and starred store, the search index of one root, the disk cache with its caching
// pass-through and thumbnails, and a file being written into the cache.
//
// Every interface here is shared by all requests of its user and must be safe to call from
// many tasks at once, except WritableFile, which belongs to the task writing it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "lib/fs/filesystem.h"
#include "lib/http/client.h"
#include "lib/http/content.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "message/session.h"
#include "models/file_records.h"
#include "models/recent_records.h"

namespace larimo::api {

// A byte stream that must be closed.
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// An open file or folder as the file server sees it: readable and seekable content, its
// information and, for a folder, its entries. One task at a time.
class HttpFile : public http::File {
 public:
  virtual Status Close() = 0;
  // A folder's entries; `count` <= 0 asks for all of them.
  virtual Result<std::vector<fs::FileInfoPtr>> Readdir(int count) = 0;
  virtual Result<fs::FileInfoPtr> Stat() = 0;
};
using HttpFilePtr = std::unique_ptr<HttpFile>;

// A file being written under a working name and committed to its target by Close.
class WritableFile : public HttpFile, public Writer {
 public:
  using Writer::Write;
  // Commits: closes the file and moves it onto its target; on failure the working file is
  // removed.
  Status Close() override = 0;
  // Closes and removes the working file; errors are ignored.
  virtual void Discard() = 0;
};
using WritableFilePtr = std::unique_ptr<WritableFile>;

// A user's roots: root name to its record (of which Name and AbsPath are used).
using RootTable = std::map<std::string, message::DeviceRoot>;
using RootTablePtr = std::shared_ptr<const RootTable>;

// Context keys under which the file routes hand request facts to a transfer start.
extern const char kContextTargetDevice[];  // value: std::string, the TARGETDEVICE header
extern const char kContextSessionId[];     // value: std::string, the request's session id
// The text stored under one of the keys above, "" when absent.
std::string ContextText(const ContextPtr& ctx, const char* key);

class ActionDB;
class SearchRoot;

// One user's file operations on the virtual tree of this PC. Paths are virtual paths.
class FileExplorer {
 public:
  virtual ~FileExplorer() = default;

  // The user's store of recent and starred files; null when the user has none.
  virtual std::shared_ptr<ActionDB> GetActionDB() = 0;
  virtual Status AddRecent(const ContextPtr& ctx, std::string_view action,
                           std::string_view path) = 0;
  virtual Status AddStar(const ContextPtr& ctx, std::string_view path) = 0;
  virtual Status ChangeModTime(const ContextPtr& ctx, std::string_view path, WallTime t) = 0;
  virtual Result<bool> CheckModTime(const ContextPtr& ctx, std::string_view path, WallTime t) = 0;
  virtual Status Chmod(const ContextPtr& ctx, const std::vector<std::string>& paths, uint32_t mode,
                       bool recursive) = 0;
  virtual Status Compress(const ContextPtr& ctx, const std::vector<std::string>& paths,
                          std::string_view destination, std::string_view name) = 0;
  // Job keys only when the destination is on another device.
  virtual Result<std::vector<models::FileJobKey>> Copy(const ContextPtr& ctx,
                                                       const std::vector<std::string>& paths,
                                                       std::string_view destination,
                                                       std::string_view newName, bool wait) = 0;
  virtual Status Decompress(const ContextPtr& ctx, std::string_view archive,
                            std::string_view destination) = 0;
  virtual Status Delete(const ContextPtr& ctx, const std::vector<std::string>& paths) = 0;
  struct CacheImage {
    HttpFilePtr file;
    WallTime modTime{};  // of the source file
  };
  virtual Result<CacheImage> GetCacheImage(std::string_view path, int width, int height) = 0;
  virtual Result<std::string> Hash(const ContextPtr& ctx, std::string_view path,
                                   std::string_view kind) = 0;
  virtual Result<std::vector<models::FileBasicEntry>> ListDir(const ContextPtr& ctx,
                                                              std::string_view path,
                                                              std::string_view order,
                                                              std::string_view filter) = 0;
  // Called with each entry of a listing in order, and the number of entries in all. The
  // entry is only valid during the call.
  using EntryFn = std::function<void(const models::FileBasicEntry& entry, size_t count)>;
  // The entries ListDir gives, handed out one at a time, so that a large folder can be
  // written out without holding all of its entries at once. Nothing is handed out when
  // the listing fails.
  virtual Status ListDirEach(const ContextPtr& ctx, std::string_view path, std::string_view order,
                             std::string_view filter, const EntryFn& each) {
    LARIMO_ASSIGN_OR_RETURN(auto entries, ListDir(ctx, path, order, filter));
    for (const auto& e : entries) each(e, entries.size());
    return Ok();
  }
  virtual Status Mkdir(const ContextPtr& ctx, std::string_view path, uint32_t mode) = 0;
  virtual Result<std::vector<models::FileJobKey>> Move(const ContextPtr& ctx,
                                                       const std::vector<std::string>& paths,
                                                       std::string_view destination,
                                                       std::string_view newName, bool wait) = 0;
  virtual Result<HttpFilePtr> Open(std::string_view path) = 0;
  virtual Result<ReadCloserPtr> OpenFile(const ContextPtr& ctx, std::string_view path,
                                         int64_t offset, int64_t length) = 0;
  virtual void RecentClick(const ContextPtr& ctx, std::string_view action,
                           std::string_view path) = 0;
  virtual RootTablePtr RootPaths() = 0;
  struct TimelinePage {
    int64_t total = 0;
    std::string next;
    std::vector<models::FileBasicEntry> entries;
  };
  virtual Result<TimelinePage> Timeline(std::string_view rootName, std::string_view filter,
                                        std::string_view next, int pageSize) = 0;
  virtual Status UploadFile(const ContextPtr& ctx, std::string_view folder, std::string_view name,
                            bool makeFolders, Reader& content) = 0;
};

// Recent and starred files of one user.
class ActionDB {
 public:
  virtual ~ActionDB() = default;
  virtual Status AddRecent(std::string_view action, std::string_view rootName,
                           std::string_view relPath, std::string_view absPath, WallTime t) = 0;
  virtual Status AddStar(std::string_view rootName, std::string_view relPath,
                         std::string_view absPath, WallTime t) = 0;
  virtual Status DeleteByGroupId(uint64_t groupId) = 0;
  virtual Status DeleteStar(std::string_view rootName, std::string_view relPath) = 0;
  virtual Result<models::RecentActionListResponse> FetchActions(uint64_t position,
                                                                int pageSize) = 0;
  virtual Result<models::RecentActionGroupListResponse> FetchRecentActionGroups() = 0;
  virtual Result<models::StarActionListResponse> FetchStars(std::string_view position,
                                                            int pageSize) = 0;
};

// The index of one root's files.
class SearchRoot {
 public:
  virtual ~SearchRoot() = default;
  virtual Status Close() = 0;
  virtual void IndexAll() = 0;
  virtual Result<FileExplorer::TimelinePage> SearchFileType(std::string_view filter,
                                                            std::string_view position,
                                                            int pageSize) = 0;
};

// A disk cache of files under cache keys, in month folders.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual Result<int64_t> CacheSize() = 0;
  virtual bool Clear() = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual Result<HttpFilePtr> Get(std::string_view key) = 0;
  virtual bool Refresh() = 0;
  virtual Result<WritableFilePtr> Set(std::string_view key) = 0;
};

// Performs a request at the origin (another device, or the service).
using RequestOpener = std::function<Result<http::Response>(const http::Request&)>;

// Cache kinds of HttpCache::Do.
inline constexpr int kCacheNone = 0;
inline constexpr int kCacheOnFailure = 1;
inline constexpr int kCacheHeadEtag = 2;
inline constexpr int kCacheGetLength = 3;
inline constexpr int kCacheGetLengthJson = 4;

// Caching pass-through of HTTP answers.
class HttpCache {
 public:
  virtual ~HttpCache() = default;
  virtual Status Do(int kind, std::string_view key, const RequestOpener& opener,
                    http::ResponseWriter& w, http::Request& r) = 0;
};

// Thumbnails of images and video frames.
class ImageCache {
 public:
  virtual ~ImageCache() = default;
  virtual Result<HttpFilePtr> GetImage(std::string_view absPath, std::string_view key, int width,
                                       int height) = 0;
};

}  // namespace larimo::api
