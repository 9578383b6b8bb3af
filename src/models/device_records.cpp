/*
 * Converts the device and user records to JSON and back, and checks them before use. The three
 * methods of a record have to agree on its keys: WriteJson emits them in alphabetical order,
 * ReadJson takes them in that order and returns at the first failure, and Validate gives nullopt
 * when there is nothing to report. The last argument of the Put calls decides whether a default
 * value (empty, 0, false or null) is left out. The list keys pass false there, so an absent list
 * stays visible as null. ReadableSize stands apart from the records and only formats a byte count.
 */
#include "models/device_records.h"

namespace larimo::models {

void DeviceRoot::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "displayName", DisplayName, true);
  PutText(w, "name", Name, true);
  w.EndObject();
}
// A failure on displayName leaves name untouched, and a failure on name comes after displayName
// was already read. A record whose read failed can therefore be half filled.
Status DeviceRoot::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("displayName", &DisplayName));
  return r.Text("name", &Name);
}
ValidationResult DeviceRoot::Validate(const FormatRegistry*) const { return std::nullopt; }

// Zero sizes, a zero id and false flags are all dropped, so a reader must take a missing key as
// the default. An offline device has no online key at all, not "online":false.
void DeviceEntry::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "deviceId", DeviceID, true);
  PutInt(w, "diskTotal", DiskTotal, true);
  PutInt(w, "diskUsed", DiskUsed, true);
  PutText(w, "icon", Icon, true);
  PutInt(w, "id", ID, true);
  PutText(w, "ip", IP, true);
  PutBool(w, "localAccess", LocalAccess, true);
  PutText(w, "localAddr", LocalAddr, true);
  PutText(w, "name", Name, true);
  PutText(w, "natType", NatType, true);
  PutBool(w, "online", Online, true);
  PutBool(w, "owner", Owner, true);
  PutText(w, "pubAddr", PubAddr, true);
  // Must not be dropped when absent: null stands for roots that were never set and [] for a device
  // with none, and Validate accepts only the second.
  PutRecordList(w, "roots", Roots, false);
  PutText(w, "version", Version, true);
  w.EndObject();
}
Status DeviceEntry::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("deviceId", &DeviceID));
  LARIMO_RETURN_IF_ERROR(r.Int64("diskTotal", &DiskTotal));
  LARIMO_RETURN_IF_ERROR(r.Int64("diskUsed", &DiskUsed));
  LARIMO_RETURN_IF_ERROR(r.Text("icon", &Icon));
  LARIMO_RETURN_IF_ERROR(r.Int64("id", &ID));
  LARIMO_RETURN_IF_ERROR(r.Text("ip", &IP));
  LARIMO_RETURN_IF_ERROR(r.Bool("localAccess", &LocalAccess));
  LARIMO_RETURN_IF_ERROR(r.Text("localAddr", &LocalAddr));
  LARIMO_RETURN_IF_ERROR(r.Text("name", &Name));
  LARIMO_RETURN_IF_ERROR(r.Text("natType", &NatType));
  LARIMO_RETURN_IF_ERROR(r.Bool("online", &Online));
  LARIMO_RETURN_IF_ERROR(r.Bool("owner", &Owner));
  LARIMO_RETURN_IF_ERROR(r.Text("pubAddr", &PubAddr));
  LARIMO_RETURN_IF_ERROR(GetRecordList(r, "roots", &Roots));
  return r.Text("version", &Version);
}
ValidationResult DeviceEntry::Validate(const FormatRegistry*) const {
  Validator v;
  // Asks for presence, not content, so an empty list passes.
  v.Required("roots", Roots.has_value());
  // Also runs when the list is absent and adds nothing then, so a device without roots reports
  // just the one missing field.
  v.Each(Roots);
  return v.Done();
}

void DeviceListResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "devices", Devices, false);
  w.EndObject();
}
Status DeviceListResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "devices", &Devices);
}
// An absent devices list is not reported here, in contrast to roots in DeviceEntry; only the
// entries are checked.
ValidationResult DeviceListResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(Devices);
  return v.Done();
}

void DeviceBindRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "deviceSerial", DeviceSerial_, true);
  w.EndObject();
}
Status DeviceBindRequest::ReadJson(const json::ObjectReader& r) {
  return r.Text("deviceSerial", &DeviceSerial_);
}
// Accepts an empty serial as well, so code that needs one has to test for it.
ValidationResult DeviceBindRequest::Validate(const FormatRegistry*) const { return std::nullopt; }

// An id of 0 is left out, so after a round trip it looks the same as an id that was never set.
void DeviceRenameRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutInt(w, "id", ID, true);
  PutText(w, "newName", NewName, true);
  PutText(w, "oldName", OldName, true);
  w.EndObject();
}
Status DeviceRenameRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Int64("id", &ID));
  LARIMO_RETURN_IF_ERROR(r.Text("newName", &NewName));
  return r.Text("oldName", &OldName);
}
// Empty names and a new name equal to the old one both pass; the record itself sets no rule for
// them.
ValidationResult DeviceRenameRequest::Validate(const FormatRegistry*) const { return std::nullopt; }

void DeviceScanCodeRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "action", Action, true);
  PutText(w, "actionUrl", ActionURL, true);
  PutText(w, "from", From, true);
  PutText(w, "qrCode", QrCode, true);
  w.EndObject();
}
Status DeviceScanCodeRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("action", &Action));
  LARIMO_RETURN_IF_ERROR(r.Text("actionUrl", &ActionURL));
  LARIMO_RETURN_IF_ERROR(r.Text("from", &From));
  return r.Text("qrCode", &QrCode);
}
// Passes whatever the action text is, so code that branches on it needs a path for unknown words.
ValidationResult DeviceScanCodeRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

void DeviceAccessInfo::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "deviceToken", DeviceToken, true);
  PutText(w, "httpAddr", HTTPAddr, true);
  w.EndObject();
}
Status DeviceAccessInfo::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("deviceToken", &DeviceToken));
  return r.Text("httpAddr", &HTTPAddr);
}
ValidationResult DeviceAccessInfo::Validate(const FormatRegistry*) const { return std::nullopt; }

// Both values are text, so a total of "0" is written; only an empty string is left out. An integer
// field would lose its zero.
void CacheSizeInfo::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "readable", Readable, true);
  PutText(w, "total", Total, true);
  w.EndObject();
}
Status CacheSizeInfo::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("readable", &Readable));
  return r.Text("total", &Total);
}
ValidationResult CacheSizeInfo::Validate(const FormatRegistry*) const { return std::nullopt; }

void DeviceSharingCodeResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "qrCodeUrl", QrCodeURL, true);
  w.EndObject();
}
Status DeviceSharingCodeResponseResult::ReadJson(const json::ObjectReader& r) {
  return r.Text("qrCodeUrl", &QrCodeURL);
}
ValidationResult DeviceSharingCodeResponseResult::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

// The two consent flags are independent and each appears only while true: a share approved by the
// owner but not yet accepted carries ownerApproved and no receiverAccepted.
void DeviceSharedUser::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "createdAt", CreatedAt, true);
  PutText(w, "deviceId", DeviceID, true);
  PutText(w, "deviceName", DeviceName, true);
  PutInt(w, "deviceSharedId", DeviceSharedID_, true);
  PutText(w, "fromAvatar", FromAvatar, true);
  PutText(w, "fromNickName", FromNickName, true);
  PutInt(w, "fromUserId", FromUserID, true);
  PutBool(w, "ownerApproved", OwnerApproved, true);
  PutBool(w, "receiverAccepted", ReceiverAccepted, true);
  PutText(w, "status", Status_, true);
  PutText(w, "toAvatar", ToAvatar, true);
  PutInt(w, "toUserId", ToUserID, true);
  PutText(w, "toUserNickName", ToUserNickName, true);
  w.EndObject();
}
// deviceId is text, while deviceSharedId, fromUserId and toUserId are integers and need the Int64
// reader.
Status DeviceSharedUser::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("createdAt", &CreatedAt));
  LARIMO_RETURN_IF_ERROR(r.Text("deviceId", &DeviceID));
  LARIMO_RETURN_IF_ERROR(r.Text("deviceName", &DeviceName));
  LARIMO_RETURN_IF_ERROR(r.Int64("deviceSharedId", &DeviceSharedID_));
  LARIMO_RETURN_IF_ERROR(r.Text("fromAvatar", &FromAvatar));
  LARIMO_RETURN_IF_ERROR(r.Text("fromNickName", &FromNickName));
  LARIMO_RETURN_IF_ERROR(r.Int64("fromUserId", &FromUserID));
  LARIMO_RETURN_IF_ERROR(r.Bool("ownerApproved", &OwnerApproved));
  LARIMO_RETURN_IF_ERROR(r.Bool("receiverAccepted", &ReceiverAccepted));
  LARIMO_RETURN_IF_ERROR(r.Text("status", &Status_));
  LARIMO_RETURN_IF_ERROR(r.Text("toAvatar", &ToAvatar));
  LARIMO_RETURN_IF_ERROR(r.Int64("toUserId", &ToUserID));
  return r.Text("toUserNickName", &ToUserNickName);
}
ValidationResult DeviceSharedUser::Validate(const FormatRegistry*) const { return std::nullopt; }

void DeviceSharedUsersResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "sharedUsers", SharedUsers, false);
  w.EndObject();
}
Status DeviceSharedUsersResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "sharedUsers", &SharedUsers);
}
// Like the device list, an absent sharedUsers list passes and goes out as null.
ValidationResult DeviceSharedUsersResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(SharedUsers);
  return v.Done();
}

void UserInfo::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "avatar", Avatar_, true);
  PutText(w, "nickName", NickName_, true);
  PutInt(w, "uid", UID, true);
  PutText(w, "uuid", UUID, true);
  w.EndObject();
}
Status UserInfo::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("avatar", &Avatar_));
  LARIMO_RETURN_IF_ERROR(r.Text("nickName", &NickName_));
  LARIMO_RETURN_IF_ERROR(r.Int64("uid", &UID));
  return r.Text("uuid", &UUID);
}
ValidationResult UserInfo::Validate(const FormatRegistry*) const { return std::nullopt; }

void UserInfoResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // A null user removes the key, whereas the list records of this file write null for an absent
  // list.
  PutRecord(w, "user", User, true);
  w.EndObject();
}
Status UserInfoResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecord(r, "user", &User);
}
ValidationResult UserInfoResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // The test guards the dereference, so a result without a user passes. UserInfo::Validate accepts
  // everything at present; the call matters once that method gains a check.
  if (User) v.Nested(User->Validate(nullptr));
  return v.Done();
}

// Divides by 1024 until the value is below 1024 and counts the divisions to pick the unit letter.
// Fractions are cut off, never rounded up: 1536 gives "1K" and 1048575 gives "1023K".
std::string ReadableSize(uint64_t bytes) {
  static const char kUnits[] = "KMGTPE";
  if (bytes < 1024) return std::to_string(bytes) + "B";
  // Starts one before the first letter, so the first division lands on K. The early return above
  // ensures at least one division, hence the index is never -1 at the end.
  int unit = -1;
  uint64_t v = bytes;
  // The bound on unit keeps the index within the six letters. UINT64_MAX takes six divisions,
  // ending with v = 15 and unit = 5, which gives "15E".
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    unit++;
  }
  return std::to_string(v) + kUnits[unit];
}

}  // namespace larimo::models
