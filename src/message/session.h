// The records of "session.proto": devices, users and their roots, the registration and the
// device update, user sessions, notifications from the server, and the records that travel
// outside the message protocol (TARGETDEVICE header, recent and starred files, sync hosts).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "message/message_body.h"

namespace larimo::message {

// Tells a share device from a user device. Any other 32-bit value can arrive on the wire and
// is kept as it is.
enum DeviceType : int32_t {
  DeviceTypeShare = 0,
  DeviceTypeUser = 1,
};

// "DeviceTypeShare", "DeviceTypeUser", else the value in decimal ("7", "-1").
std::string String(DeviceType t);
// The value of a name of the two above; nullopt for any other text.
std::optional<DeviceType> ParseDeviceType(std::string_view name);

// Errors of the decoder of "session.proto".
extern const Error ErrInvalidLengthSession;  // "proto: negative length found during unmarshaling"
extern const Error ErrIntOverflowSession;    // "proto: integer overflow"

// One root folder of a user on a device: its name in the root table ("private",
// "share", "usb0", "cache", "abs"), the name shown to people, and its absolute folder.
class DeviceRoot final : public MessageBody {
 public:
  std::string Name;
  std::string DisplayName;
  std::string AbsPath;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetName() const { return Name; }
  const std::string& GetDisplayName() const { return DisplayName; }
  const std::string& GetAbsPath() const { return AbsPath; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceRoot)
};

// A user whom the service granted on a device. `TransKey` is a key block (at least 56
// bytes: key, nonce, seed); `DeviceHash` keys the device tokens. A missing map value stands for
// a root without a record. Keys and tokens never show in String().
class DeviceUser final : public MessageBody {
 public:
  int32_t UserId = 0;
  std::string UserToken;
  std::string UserAddr;
  std::string TransKey;
  std::string DeviceToken;
  std::string DeviceHash;
  std::map<std::string, std::optional<DeviceRoot>> RootPaths;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  int32_t GetUserId() const { return UserId; }
  const std::string& GetUserToken() const { return UserToken; }
  const std::string& GetUserAddr() const { return UserAddr; }
  const std::string& GetTransKey() const { return TransKey; }
  const std::string& GetDeviceToken() const { return DeviceToken; }
  const std::string& GetDeviceHash() const { return DeviceHash; }
  const std::map<std::string, std::optional<DeviceRoot>>& GetRootPaths() const { return RootPaths; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceUser)
};

// The client's product channel, sent base64-encoded in the CHANNEL header.
class ProductChannel final : public MessageBody {
 public:
  std::string Channel;
  std::string Platform;
  std::string VersionName;
  std::string DeviceLocale;
  std::string SdkVersion;
  std::map<std::string, std::string> Param;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetChannel() const { return Channel; }
  const std::string& GetPlatform() const { return Platform; }
  const std::string& GetVersionName() const { return VersionName; }
  const std::string& GetDeviceLocale() const { return DeviceLocale; }
  const std::string& GetSdkVersion() const { return SdkVersion; }
  const std::map<std::string, std::string>& GetParam() const { return Param; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(ProductChannel)
};

// The device's registration that opens the server tunnel. `AuthCode` (a session id
// or serial) never shows in String().
class DeviceRegistRequest final : public MessageBody {
 public:
  std::string DeviceId;
  std::string AuthCode;
  std::string LocalIpv4;
  int32_t LocalPort = 0;
  ::larimo::message::DeviceType DeviceType = DeviceTypeShare;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetDeviceId() const { return DeviceId; }
  const std::string& GetAuthCode() const { return AuthCode; }
  const std::string& GetLocalIpv4() const { return LocalIpv4; }
  int32_t GetLocalPort() const { return LocalPort; }
  ::larimo::message::DeviceType GetDeviceType() const { return DeviceType; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceRegistRequest)
};

// The server's answer to the registration, and the body of the user-list push.
// `ServerKey` is a key block (at least 56 bytes) and never shows in String().
class DeviceRegistResponse final : public MessageBody {
 public:
  int32_t Success = 0;
  std::string ServerKey;
  std::string ExternalIpv4;
  std::vector<DeviceUser> DeviceUsers;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  int32_t GetSuccess() const { return Success; }
  const std::string& GetServerKey() const { return ServerKey; }
  const std::string& GetExternalIpv4() const { return ExternalIpv4; }
  const std::vector<DeviceUser>& GetDeviceUsers() const { return DeviceUsers; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceRegistResponse)
};

// One user's part of the device update.
class DeviceUserUpdate final : public MessageBody {
 public:
  std::string UserToken;
  std::string UserAddr;
  std::map<std::string, std::optional<DeviceRoot>> RootPaths;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetUserToken() const { return UserToken; }
  const std::string& GetUserAddr() const { return UserAddr; }
  const std::map<std::string, std::optional<DeviceRoot>>& GetRootPaths() const { return RootPaths; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceUserUpdate)
};

// The device's report of its users.
class DeviceUpdateRequest final : public MessageBody {
 public:
  std::string DeviceId;
  std::string AuthCode;
  ::larimo::message::DeviceType DeviceType = DeviceTypeShare;
  std::vector<DeviceUserUpdate> UserUpdate;
  uint64_t DiskTotal = 0;
  uint64_t DiskUsed = 0;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetDeviceId() const { return DeviceId; }
  const std::string& GetAuthCode() const { return AuthCode; }
  ::larimo::message::DeviceType GetDeviceType() const { return DeviceType; }
  const std::vector<DeviceUserUpdate>& GetUserUpdate() const { return UserUpdate; }
  uint64_t GetDiskTotal() const { return DiskTotal; }
  uint64_t GetDiskUsed() const { return DiskUsed; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceUpdateRequest)
};

// `Status` is "OK" when the server took the update, else its error text.
class DeviceUpdateResponse final : public MessageBody {
 public:
  std::string Status;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceUpdateResponse)
};

// The server's request to open a session for one user.
class UserSessionCreateRequest final : public MessageBody {
 public:
  uint32_t Id = 0;
  std::string User;
  std::string DeviceId;
  std::string Url;
  ::larimo::message::DeviceType DeviceType = DeviceTypeShare;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  uint32_t GetId() const { return Id; }
  const std::string& GetUser() const { return User; }
  const std::string& GetDeviceId() const { return DeviceId; }
  const std::string& GetUrl() const { return Url; }
  ::larimo::message::DeviceType GetDeviceType() const { return DeviceType; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(UserSessionCreateRequest)
};

// The user endpoint's answer: its copy of `Url` and the idle limit in seconds.
class UserSessionCreateResponse final : public MessageBody {
 public:
  std::string Url;
  int32_t Idle = 0;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetUrl() const { return Url; }
  int32_t GetIdle() const { return Idle; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(UserSessionCreateResponse)
};

// Part of the schema; no exchange uses it. `User` (a token) and `DeviceSerial` (what a
// share device registers with) never show in String().
class NetDeviceConnectRequest final : public MessageBody {
 public:
  std::string Version;
  std::string User;
  std::string DeviceId;
  std::string DeviceName;
  std::string DeviceSerial;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetVersion() const { return Version; }
  const std::string& GetUser() const { return User; }
  const std::string& GetDeviceId() const { return DeviceId; }
  const std::string& GetDeviceName() const { return DeviceName; }
  const std::string& GetDeviceSerial() const { return DeviceSerial; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(NetDeviceConnectRequest)
};

// Part of the schema; no exchange uses it. Its keys never show in String().
class NetDeviceConnectResponse final : public MessageBody {
 public:
  std::string ServerKey;
  std::string TransKey;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetServerKey() const { return ServerKey; }
  const std::string& GetTransKey() const { return TransKey; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(NetDeviceConnectResponse)
};

// A device at the other end of a transfer or sync (the TARGETDEVICE header).
class TargetDeviceData final : public MessageBody {
 public:
  std::string DeviceId;
  ::larimo::message::DeviceType DeviceType = DeviceTypeShare;
  std::map<std::string, std::optional<DeviceRoot>> RootPaths;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetDeviceId() const { return DeviceId; }
  ::larimo::message::DeviceType GetDeviceType() const { return DeviceType; }
  const std::map<std::string, std::optional<DeviceRoot>>& GetRootPaths() const { return RootPaths; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(TargetDeviceData)
};

// One recent or starred file of a user, as the device database stores it.
class UserRecentAction final : public MessageBody {
 public:
  uint64_t Id = 0;
  int64_t CreateTimeTick = 0;
  std::string Action;
  std::string RootName;
  std::string RelPath;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  uint64_t GetId() const { return Id; }
  int64_t GetCreateTimeTick() const { return CreateTimeTick; }
  const std::string& GetAction() const { return Action; }
  const std::string& GetRootName() const { return RootName; }
  const std::string& GetRelPath() const { return RelPath; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(UserRecentAction)
};

// The test of whether an external address reaches a device.
class CheckExternalAddr final : public MessageBody {
 public:
  std::string Status;
  std::string NewAddr;
  std::string DeviceId;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }
  const std::string& GetNewAddr() const { return NewAddr; }
  const std::string& GetDeviceId() const { return DeviceId; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(CheckExternalAddr)
};

// The server's notice of a device found or changed.
class DeviceDiscovered final : public MessageBody {
 public:
  std::string DeviceId;
  ::larimo::message::DeviceType DeviceType = DeviceTypeShare;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetDeviceId() const { return DeviceId; }
  ::larimo::message::DeviceType GetDeviceType() const { return DeviceType; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(DeviceDiscovered)
};

// A request to the service to send an SMS code, and its answer.
class SendSmsCode final : public MessageBody {
 public:
  std::string Status;
  std::string RefCode;
  std::string Action;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetStatus() const { return Status; }
  const std::string& GetRefCode() const { return RefCode; }
  const std::string& GetAction() const { return Action; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(SendSmsCode)
};

// The server's notice that a message waits for the user.
class UserMessageNotify final : public MessageBody {
 public:
  std::string MessageType;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetMessageType() const { return MessageType; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(UserMessageNotify)
};

// One sync session between a folder of this device and one of another device.
class BisyncHostEncoder final : public MessageBody {
 public:
  std::string UserToken;
  std::string FromDevice;
  std::string FromAbsPath;
  std::string ToDevice;
  std::string ToRoot;
  std::string ToLeft;
  ::larimo::message::DeviceType DeviceType = DeviceTypeShare;
  int32_t SyncMode = 0;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  const std::string& GetUserToken() const { return UserToken; }
  const std::string& GetFromDevice() const { return FromDevice; }
  const std::string& GetFromAbsPath() const { return FromAbsPath; }
  const std::string& GetToDevice() const { return ToDevice; }
  const std::string& GetToRoot() const { return ToRoot; }
  const std::string& GetToLeft() const { return ToLeft; }
  ::larimo::message::DeviceType GetDeviceType() const { return DeviceType; }
  int32_t GetSyncMode() const { return SyncMode; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(BisyncHostEncoder)
};

}  // namespace larimo::message
