// UserActionDB: one user's recent and starred files, kept in two buckets of the shared
// device database ("<token>-action" keyed by an 8-byte big-endian sequence number, so key
// order is write order; "<token>-star" keyed by "root/relPath"). Values are encoded
// UserRecentAction records. Lists are filled from the files on disk at the time of the call:
// a file that is gone is skipped.
//
// No lock of its own: every call runs in the database's transactions, so any number of
// tasks may list at once. The duplicate check of AddRecent and its write are two
// transactions; callers make one user's AddRecent calls from one task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/files.h"
#include "base/result.h"
#include "base/time.h"
#include "device/boltdb/bolt_db.h"
#include "message/session.h"

namespace larimo::actiondb {

extern const Error& ErrNotFound;  // "not found": a record's root is not in the user's table

// Two neighbouring recent records join only when the older is less than this much older.
inline constexpr int64_t kJoinWindowMs = 600000;
// The group list stops once this many groups have been started.
inline constexpr int kGroupLimit = 16;
// Entries shown per group of the group list.
inline constexpr int kEntriesPerGroup = 4;
// Page size of FetchStars when the caller gives none.
inline constexpr int kDefaultStarPage = 20;

// The user's root table.
class RootResolver {
 public:
  virtual ~RootResolver() = default;
  virtual api::RootTablePtr RootPaths() = 0;
};

class UserActionDB final : public api::ActionDB {
 public:
  // Holds `db` and `root` for its whole life. `clock` (the system clock when null) gives
  // "now" for the relative day texts and must outlive the store.
  UserActionDB(std::shared_ptr<device::BoltDB> db, std::shared_ptr<RootResolver> root,
               std::string deviceId, std::string userToken, Clock* clock);

  Status AddRecent(std::string_view action, std::string_view rootName, std::string_view relPath,
                   std::string_view absPath, WallTime t) override;
  Status AddStar(std::string_view rootName, std::string_view relPath, std::string_view absPath,
                 WallTime t) override;
  Status DeleteByGroupId(uint64_t groupId) override;
  Status DeleteStar(std::string_view rootName, std::string_view relPath) override;
  Result<models::RecentActionListResponse> FetchActions(uint64_t position, int pageSize) override;
  Result<models::RecentActionGroupListResponse> FetchRecentActionGroups() override;
  Result<models::StarActionListResponse> FetchStars(std::string_view next, int pageSize) override;

  // The absolute path of a record's file: the root's folder joined with relPath.
  Result<std::string> AbsPathFromRoot(std::string_view rootName, std::string_view relPath);
  // Leaves the shared database open: the device service closes it.
  Status Close() { return Ok(); }

 private:
  // Go on (true) or stop (false).
  using Visitor = std::function<Result<bool>(const message::UserRecentAction&)>;
  // Newest first from `start` (the key or the next greater one), or from the newest record.
  Status iterAction(const std::optional<uint64_t>& start, const Visitor& fn);

  std::shared_ptr<device::BoltDB> db_;
  std::shared_ptr<RootResolver> root_;
  std::string deviceId_;
  std::string userToken_;
  std::string actionKey_;
  std::string starKey_;
  Clock* clock_;
};

// Creates both buckets when missing; on an error no store is made.
Result<std::shared_ptr<UserActionDB>> NewUserActionWithDB(std::string deviceId,
                                                          std::string userToken,
                                                          std::shared_ptr<device::BoltDB> db,
                                                          std::shared_ptr<RootResolver> root,
                                                          Clock* clock = nullptr);

}  // namespace larimo::actiondb
