// DeviceExplorer: one user's view of this PC. It maps the virtual paths of the file API
// onto the user's roots, refuses paths of other devices, and carries out every file
// operation. Listing and the read-only file view are in explorer.cpp, the other
// operations in file_ops.cpp.
//
// The fields are set before the explorer is published and only read afterwards, so any
// number of requests may use one explorer at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/files.h"
#include "api/services.h"
#include "device/click_publisher.h"
#include "device/virtual_path.h"
#include "lib/events/events.h"
#include "lib/logger/logger.h"
#include "models/file_records.h"

namespace larimo::device {

// Errors of the file operations.
extern const Error& ErrCopyToItself;    // "cannot copy the file to itself"
extern const Error& ErrCopyIntoItself;  // "cannot copy a folder into itself"
extern const Error& ErrIllegalName;     // "illegal file name"
extern const Error& ErrDirHash;         // "dir hash not support"
extern const Error& ErrDirModTime;      // "dir not supported"
extern const Error& ErrDirImage;        // "dir not support"
extern const Error& ErrNotSupport;      // "not support"
extern const Error& ErrReaddirFailed;   // "readdir failed"

class DeviceExplorer final : public api::FileExplorer {
 public:
  // `app` starts transfers to other devices and must outlive the explorer (the application
  // object owns the device service, which owns the explorers); null answers such transfers
  // "not supported". `bus` may be null (the process-wide event bus).
  DeviceExplorer(std::string localId, std::string userUUID, api::RootTablePtr rootPaths,
                 api::App* app, std::shared_ptr<api::ImageCache> imageCache,
                 events::Logger* bus = nullptr);

  void SetImageCacher(std::shared_ptr<api::ImageCache> c) { imageCache_ = std::move(c); }
  void SetSearcher(std::shared_ptr<api::SearchRoot> priv, std::shared_ptr<api::SearchRoot> share) {
    privateSearcher_ = std::move(priv);
    shareSearcher_ = std::move(share);
  }
  void SetActionDB(std::shared_ptr<api::ActionDB> db) { actionDb_ = std::move(db); }

  const RootMap& roots() const { return roots_; }

  std::shared_ptr<api::ActionDB> GetActionDB() override { return actionDb_; }
  Status AddRecent(const ContextPtr& ctx, std::string_view action, std::string_view path) override;
  Status AddStar(const ContextPtr& ctx, std::string_view path) override;
  Status ChangeModTime(const ContextPtr& ctx, std::string_view path, WallTime t) override;
  Result<bool> CheckModTime(const ContextPtr& ctx, std::string_view path, WallTime t) override;
  Status Chmod(const ContextPtr& ctx, const std::vector<std::string>& paths, uint32_t mode,
               bool recursive) override;
  Status Compress(const ContextPtr& ctx, const std::vector<std::string>& paths,
                  std::string_view destination, std::string_view name) override;
  Result<std::vector<models::FileJobKey>> Copy(const ContextPtr& ctx,
                                               const std::vector<std::string>& paths,
                                               std::string_view destination,
                                               std::string_view newName, bool wait) override;
  Status Decompress(const ContextPtr& ctx, std::string_view archive,
                    std::string_view destination) override;
  Status Delete(const ContextPtr& ctx, const std::vector<std::string>& paths) override;
  Result<CacheImage> GetCacheImage(std::string_view path, int width, int height) override;
  Result<std::string> Hash(const ContextPtr& ctx, std::string_view path,
                           std::string_view kind) override;
  Result<std::vector<models::FileBasicEntry>> ListDir(const ContextPtr& ctx, std::string_view path,
                                                      std::string_view order,
                                                      std::string_view filter) override;
  Status ListDirEach(const ContextPtr& ctx, std::string_view path, std::string_view order,
                     std::string_view filter, const EntryFn& each) override;
  Status Mkdir(const ContextPtr& ctx, std::string_view path, uint32_t mode) override;
  Result<std::vector<models::FileJobKey>> Move(const ContextPtr& ctx,
                                               const std::vector<std::string>& paths,
                                               std::string_view destination,
                                               std::string_view newName, bool wait) override;
  Result<api::HttpFilePtr> Open(std::string_view path) override;
  Result<api::ReadCloserPtr> OpenFile(const ContextPtr& ctx, std::string_view path, int64_t offset,
                                      int64_t length) override;
  void RecentClick(const ContextPtr& ctx, std::string_view action, std::string_view path) override;
  api::RootTablePtr RootPaths() override { return roots_.roots(); }
  Result<TimelinePage> Timeline(std::string_view rootName, std::string_view filter,
                                std::string_view next, int pageSize) override;
  Status UploadFile(const ContextPtr& ctx, std::string_view folder, std::string_view name,
                    bool makeFolders, Reader& content) override;

 private:
  Result<std::vector<models::FileJobKey>> Transfer(const ContextPtr& ctx,
                                                   const std::vector<std::string>& paths,
                                                   std::string_view destination,
                                                   std::string_view newName, bool wait, bool move);
  void Publish(events::EventType type, events::DataMap data);
  // The listing of ListDir, each entry handed to `each` in order with the count of the
  // whole listing; `each` may take the entry over.
  Status ListEntries(std::string_view path, std::string_view order, std::string_view filter,
                     const std::function<void(models::FileBasicEntry& entry, size_t count)>& each);

  RootMap roots_;
  std::string userUUID_;
  api::App* app_;  // not owned; may be null
  std::shared_ptr<api::ImageCache> imageCache_;
  std::shared_ptr<api::SearchRoot> privateSearcher_;
  std::shared_ptr<api::SearchRoot> shareSearcher_;
  std::shared_ptr<api::ActionDB> actionDb_;
  events::Logger* bus_;
  ClickPublisher clicks_;
};

// The entries of a root list: one folder entry per root, mode 511, size "0".
std::vector<models::FileBasicEntry> FileEntriesFromRoots(const api::RootTable& roots);
// Sorts by "date", "size", "filetype", else by name with folders first.
void SortByOrder(std::vector<models::FileBasicEntry>& entries, std::string_view order);

// The logging facility "device".
const logger::Logger& DeviceLog();

}  // namespace larimo::device
