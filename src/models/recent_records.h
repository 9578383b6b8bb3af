// Records of the recent and starred lists.
#pragma once

#include "models/file_records.h"

namespace larimo::models {

// One item, shared by the groups, the recent list and the starred list, so a change to its fields
// shows in the JSON of all three.
struct RecentAction {
  std::string CreateTime;  // ModifiedTime text
  std::string FileType;
  std::string IconType;
  int64_t ID = 0;
  FileMode Mode = 0;
  std::string ModifiedTick;
  std::string ModifiedTime;
  FileName Name;
  FileRights Rights;
  std::string RootPath;
  FileSize Size;
  // Declares the WriteJson, ReadJson and Validate defined in the .cpp, which the list helpers and
  // Validator::Each call on each non-null element.
  LARIMO_RECORD_OPS;
};

struct RecentActionGroup {
  std::string Action;
  // Three states matter: no value (null), an empty list ([]) and a filled one, whose pointers may
  // be null.
  RefList<RecentAction> Entries;
  int64_t EntryCount = 0;
  std::string IconType;
  int64_t ID = 0;
  std::string RootPath;
  std::string Title;
  LARIMO_RECORD_OPS;
};

struct RecentActionGroupListResponseResult {
  RefList<RecentActionGroup> Entries;
  LARIMO_RECORD_OPS;
};

struct RecentActionListRequest {
  int64_t ActionGroupID = 0;
  FilePageSize PageSize = 0;
  int64_t Position = 0;
  LARIMO_RECORD_OPS;
};

struct RecentActionListResponseResult {
  RefList<RecentAction> Entries;
  int64_t Next = 0;
  LARIMO_RECORD_OPS;
};

struct StarActionListResponseResult {
  RefList<RecentAction> Entries;
  std::string Next;
  LARIMO_RECORD_OPS;
};

struct StarAddRequest {
  // An empty path is left out, so a default request becomes {}.
  FilePath Path;
  LARIMO_RECORD_OPS;
};

using RecentActionGroupListResponse =
    DataResponse<RecentActionGroupListResponseResult, false, false>;
using RecentActionListResponse = DataResponse<RecentActionListResponseResult, false, false>;
using StarActionListResponse = DataResponse<StarActionListResponseResult, false, false>;

}  // namespace larimo::models
