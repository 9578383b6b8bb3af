// The two-way sync service: this device's sync sessions as the application sees them.
//
// Sessions run between a folder of this PC (alpha) and a folder of another device of the
// user, or a second folder of this PC (beta). A far beta is reached through a device stream
// that the application object opens (the Netpipe protocol); this device in turn serves the
// beta side of sessions that other devices run against it, one device stream each.
//
// Who may do what:
// - A folder of this PC, on either side of a session, is resolved through the roots of the
//   user who asks and must lie inside one of them by resolved path (FolderInRoot).
// - A session records who made it as a label holding a hash of that user's key; only that
//   user lists and controls it. Sessions without the label are shown to every user.
// - A served stream must come from the user that the transport admitted for the link, and
//   may open only the folder it names inside that user's root, never as alpha.
//
// The service lives as long as the process. Every operation is safe from several tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "base/result.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/session/manager.h"

namespace larimo::bisync {

// The label key under which a session records the hash of its creator's key.
inline constexpr const char* kCreatorLabel = "larimo-creator";

// The label value for the user `userKey`: hex of the first 16 bytes of a SHA-256 of it.
std::string CreatorLabel(std::string_view userKey);

// Whether `folder` lies inside the root folder `root`: by text (both cleaned of "." and
// "..", backslashes read as slashes: equal, or `root` followed by "/" begins `folder`) and
// again after resolving symbolic links on the part of each that exists, so that a link
// inside the root does not lead out of it. The root "/" holds every folder.
bool FolderInRoot(std::string_view folder, std::string_view root);

// Once per process: the sync engine's data lives in `dataDir`/.sync2way, and the Local and
// Netpipe protocol handlers are registered, the latter opening streams through `app`.
// Later calls do nothing.
void ServiceInit(const std::string& dataDir, std::shared_ptr<api::BisyncApp> app);

class BisyncService final : public api::BisyncService {
 public:
  BisyncService(std::shared_ptr<api::BisyncApp> app, std::shared_ptr<api::DeviceService> devices,
                std::unique_ptr<ostrel::session::Manager> manager);
  BisyncService(const BisyncService&) = delete;
  BisyncService& operator=(const BisyncService&) = delete;

  std::vector<message::BisyncHostEncoder> AllRequests() override;
  Result<std::string> CreateSession(const ContextPtr& ctx, const CreateRequest& req) override;
  Status HandleStream(const ContextPtr& ctx, const message::Message& msg, net::ConnPtr conn,
                      const msgrouter::Params& params) override;
  Result<SessionList> LocalSessions(std::string_view userKey, uint64_t previous,
                                    const std::vector<std::string>& ids) override;
  Status SessionFlush(std::string_view userKey, std::string_view id) override;
  Status SessionPause(std::string_view userKey, std::string_view id) override;
  Status SessionResume(std::string_view userKey, std::string_view id) override;
  Status SessionTerminate(std::string_view userKey, std::string_view id) override;

  // Stops every session's loop; for tests that run several services in one process.
  void Shutdown() { manager_->Shutdown(); }

 private:
  // The sessions of every user (`userKey` empty) or those `userKey` may see.
  Result<SessionList> list(std::string_view userKey, uint64_t previous,
                           const std::vector<std::string>& ids);
  // The exact identifier of the one session `id` names, if `userKey` may control it.
  Result<ostrel::session::Selection> own(std::string_view userKey, std::string_view id);
  void removeRequest(const message::BisyncHostEncoder* request);

  std::shared_ptr<api::BisyncApp> app_;
  std::shared_ptr<api::DeviceService> devices_;
  std::unique_ptr<ostrel::session::Manager> manager_;
  ostrel::session::Configuration defaultConfig_;
  std::mutex createMu_;  // one creation at a time, from its overlap test to its session
  std::mutex mu_;        // guards requests_
  std::vector<std::shared_ptr<const message::BisyncHostEncoder>> requests_;
};

// The service, or "not service init" before ServiceInit, or the manager's error.
Result<std::shared_ptr<BisyncService>> NewBisyncService(
    std::shared_ptr<api::BisyncApp> app, std::shared_ptr<api::DeviceService> devices);

}  // namespace larimo::bisync
