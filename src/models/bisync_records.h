// Records of the two-way sync-session routes.
#pragma once

#include <cstdint>

#include "models/file_records.h"

namespace larimo::models {

struct BisyncSession {
  bool AlphaConnected = false;
  bool BetaConnected = false;
  std::string LastError;
  std::string LocalID;
  std::string LocalPath;
  std::string SessionID;
  std::string StagingStatus;
  std::string Status_;
  int64_t SyncMode = 0;
  std::string TargetAbsPath;
  std::string TargetID;
  std::string TargetPath;
  // Kept for the record's shape; the session listing never fills it, since user tokens are
  // credentials that replies do not carry.
  std::string UserToken;
  LARIMO_RECORD_OPS;
};

struct BisyncSessionCreateRequest {
  std::string LocalPath;
  int64_t SyncMode = 0;
  std::string TargetPath;
  LARIMO_RECORD_OPS;
};

struct BisyncSessionIDRequest {
  std::string SessionID;
  LARIMO_RECORD_OPS;
};

struct BisyncSessionInfoRequest {
  std::string PrevState;
  TextList SessionIds;
  LARIMO_RECORD_OPS;
};

struct BisyncSessionInfoResponseResult {
  RefList<BisyncSession> Sessions;
  LARIMO_RECORD_OPS;
};

using BisyncSessionCreateResponse = DataResponse<BisyncSessionIDRequest, false, false>;
using BisyncSessionInfoResponse = DataResponse<BisyncSessionInfoResponseResult, false, false>;

// The listed state of a session: the state name, and in the two staging states with a
// receiver status ": 25% (5/20)". A total of 0 counts as 0%.
std::string SessionStatusText(const std::string& state, bool has_receiver, uint64_t received,
                              uint64_t total);

}  // namespace larimo::models
