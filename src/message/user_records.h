// The JSON records of the service's HTTP API that carry a user and the user's devices:
// log-in replies, the device list, the server list, and what log-ins return to callers.
// Written with the JSON rules of module message (members in field order, empty members
// left out where marked); read leniently (keys matched exactly or without regard to case,
// unknown members ignored, a value of the wrong type or width an error).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "message/session.h"

namespace larimo::message {

// One device of a user as the service lists it. `DeviceHash` keys the device tokens of
// requests to that device.
class UserDevice {
 public:
  int32_t ID = 0;
  std::string DeviceId;
  int32_t DeviceType = 0;
  std::string DeviceName;
  std::string DeviceToken;  // key "deviceUUID"
  std::string DeviceHash;
  std::string PublicIp;
  bool Owner = false;
  bool Online = false;
  uint64_t DiskTotal = 0;
  uint64_t DiskUsed = 0;
  std::string SdkVersion;
  std::map<std::string, std::optional<DeviceRoot>> RootPaths;

  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
  // The record as JSON with one member per line, indented by a tab per level, for logs:
  // `DeviceToken` and `DeviceHash` show as "[redacted]".
  std::string String() const;
  bool operator==(const UserDevice&) const = default;
};

// The logged-in user. `TransKey` and `SessionId` are credentials: never log them.
class User {
 public:
  int32_t UID = 0;
  std::string UUID;
  std::string UserHash;
  std::string TransKey;
  std::string SessionId;
  std::string NickName;
  std::string Avatar;

  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
  bool operator==(const User&) const = default;
};

// What a log-in returns to its caller.
class LoginResult {
 public:
  std::string SessionId;
  int32_t UserId = 0;
  std::string UserToken;  // key "userUUID"
  std::string NickName;
  std::string Avatar;

  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

class UserPhoneLoginResult {
 public:
  std::optional<::larimo::message::User> User;
  std::optional<DeviceUser> LocalDevice;
  std::vector<std::optional<UserDevice>> Devices;

  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

// The reply of every log-in endpoint of the service.
class UserPhoneLoginResponse {
 public:
  int32_t Success = 0;
  std::string Error;
  std::optional<UserPhoneLoginResult> Result;

  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

// The service's endpoints for this device: the HTTP API's base URL and the TLS endpoints'
// host and port.
class ServerUrl {
 public:
  std::string TunnelAddr;
  std::string PeerAddr;

  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

// The JSON text of a record above (no line end).
template <typename R>
std::string ToJSON(const R& r);
// Parses `text` into a fresh record.
template <typename R>
Result<R> FromJSON(std::string_view text);

// The CHANNEL header's value: the record's encoding in standard, padded base64.
std::string EncodeProductChannel(const ProductChannel& ch);

// The TARGETDEVICE header's value: the device's id, type and roots as a TargetDeviceData
// record in standard, padded base64. Every other field stays behind.
std::string EncodeTargetDevice(const UserDevice& d);
// Reads a TARGETDEVICE value back: a device with only id, type and roots. Bad base64 (pad
// characters required) or a bad record is an error; the empty text is an empty device.
Result<UserDevice> DecodeTargetDevice(std::string_view text);

// Standard base64 with "=" padding, strictly: "illegal base64 data at input byte N".
std::string EncodeBase64(std::string_view raw);
Result<std::string> DecodeBase64(std::string_view text);

// Re-indents compact JSON: one member or element per line, a tab per level, ": " after
// keys; empty objects and arrays stay "{}" and "[]".
std::string IndentJSON(std::string_view compact);

}  // namespace larimo::message
