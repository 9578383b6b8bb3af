// Records of the device and user routes.
#pragma once

#include "models/file_records.h"

namespace larimo::models {

// The member order matters to brace initialization: DeviceRoot{"私有", "private"} sets DisplayName
// first. Swapping the two strings would still compile and exchange their values.
struct DeviceRoot {
  std::string DisplayName;
  std::string Name;
  LARIMO_RECORD_OPS;
};

struct DeviceEntry {
  std::string DeviceID;
  // The zero initializers are needed: without them a default record would hold indeterminate
  // numbers, and WriteJson could not tell them from real sizes.
  int64_t DiskTotal = 0;
  int64_t DiskUsed = 0;
  std::string Icon;
  int64_t ID = 0;
  std::string IP;
  bool LocalAccess = false;
  std::string LocalAddr;
  std::string Name;
  std::string NatType;
  bool Online = false;
  bool Owner = false;
  std::string PubAddr;
  // Has to be set, if only to an empty list, for Validate to pass.
  RefList<DeviceRoot> Roots;
  std::string Version;
  LARIMO_RECORD_OPS;
};

struct DeviceListResponseResult {
  // May stay absent: it is then written as null and still passes Validate.
  RefList<DeviceEntry> Devices;
  LARIMO_RECORD_OPS;
};

struct DeviceBindRequest {
  // The trailing underscore keeps the member name apart from the name of its type.
  DeviceSerial DeviceSerial_;
  LARIMO_RECORD_OPS;
};

struct DeviceRenameRequest {
  int64_t ID = 0;
  std::string NewName;
  std::string OldName;
  LARIMO_RECORD_OPS;
};

struct DeviceScanCodeRequest {
  std::string Action;
  std::string ActionURL;
  std::string From;
  std::string QrCode;
  LARIMO_RECORD_OPS;
};

struct DeviceAccessInfo {
  std::string DeviceToken;
  std::string HTTPAddr;
  LARIMO_RECORD_OPS;
};

struct CacheSizeInfo {
  std::string Readable;
  std::string Total;
  LARIMO_RECORD_OPS;
};

struct DeviceSharingCodeResponseResult {
  std::string QrCodeURL;
  LARIMO_RECORD_OPS;
};

struct DeviceSharedUser {
  std::string CreatedAt;
  std::string DeviceID;
  std::string DeviceName;
  // Integer key of the share itself, unlike DeviceID, which is text.
  int64_t DeviceSharedID_ = 0;
  std::string FromAvatar;
  std::string FromNickName;
  int64_t FromUserID = 0;
  bool OwnerApproved = false;
  bool ReceiverAccepted = false;
  std::string Status_;
  std::string ToAvatar;
  int64_t ToUserID = 0;
  std::string ToUserNickName;
  LARIMO_RECORD_OPS;
};

struct DeviceSharedUsersResponseResult {
  RefList<DeviceSharedUser> SharedUsers;
  LARIMO_RECORD_OPS;
};

// Tests fill this by position, so new members belong at the end.
struct UserInfo {
  std::string Avatar_;
  std::string NickName_;
  int64_t UID = 0;
  std::string UUID;
  LARIMO_RECORD_OPS;
};

struct UserInfoResponseResult {
  // Null means no user; the key is then left out of the reply.
  Ref<UserInfo> User;
  LARIMO_RECORD_OPS;
};

using DeviceListResponse = DataResponse<DeviceListResponseResult, true, true>;
using DeviceSharedUsersResponse = DataResponse<DeviceSharedUsersResponseResult, true, true>;
using DeviceAccessInfoResponse = DataResponse<DeviceAccessInfo, false, false>;
using DeviceCacheSizeResponse = DataResponse<CacheSizeInfo, false, false>;
using DeviceSharingCodeResponse = DataResponse<DeviceSharingCodeResponseResult, false, false>;
using UserInfoResponse = DataResponse<UserInfoResponseResult, false, false>;

// The short size text of a cache: "0B" .. "1023B", then whole "K", "M", "G", "T", "P", "E".
std::string ReadableSize(uint64_t bytes);

}  // namespace larimo::models
