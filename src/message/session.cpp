/*
 * Ties the session records to their protobuf form through tables instead of a hand-written encoder
 * per record. A Schema specialization gives a record's name, its pair of decode errors and a tuple
 * that joins field numbers to members; the LARIMO_MESSAGE_OPERATIONS lines at the end then supply
 * the functions that the header declares for that record. A new member therefore needs a tuple
 * entry as well as its declaration, and a new record needs a schema and a line at the end. The
 * tables are constants, so no changing state is shared. The text conversions of DeviceType stand
 * apart from this.
 */
#include "message/session.h"

#include "message/codec.h"

namespace larimo::message {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope is otherwise local to its file. The transport records have their own pair with the same
// texts, so the text alone does not tell which group of records failed to decode.
const Error ErrInvalidLengthSession = NewError("proto: negative length found during unmarshaling");
const Error ErrIntOverflowSession = NewError("proto: integer overflow");

std::string String(DeviceType t) {
  switch (t) {
    case DeviceTypeShare:
      return "DeviceTypeShare";
    case DeviceTypeUser:
      return "DeviceTypeUser";
  }
  // The switch has no default, so a value outside the enum ends up here and keeps its number. That
  // text does not convert back: 7 gives "7", but ParseDeviceType("7") gives nullopt.
  return std::to_string(static_cast<int32_t>(t));
}

// Compares the whole text, case included, so "deviceTypeUser" and "" both give nullopt. The
// optional keeps a failed parse apart from DeviceTypeShare, whose value is 0.
std::optional<DeviceType> ParseDeviceType(std::string_view name) {
  if (name == "DeviceTypeShare") return DeviceTypeShare;
  if (name == "DeviceTypeUser") return DeviceTypeUser;
  return std::nullopt;
}

namespace internal {

template <>
struct Schema<DeviceRoot> {
  static constexpr std::string_view kName = "DeviceRoot";
  // Holds addresses, not copies. The address of a namespace-scope object is a compile-time
  // constant, so this can be constexpr although the errors are not.
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // A tuple and not an array, because pointers to members of different types are themselves of
  // different types. The number is the field's identity on the wire: protobuf writes a tag of
  // number * 8 + wire type, so Name, a length-delimited string, has tag 1 * 8 + 2 = 10.
  // Renumbering breaks the exchange with peers that use the old numbers. A number without an entry
  // counts as unknown, and its bytes go to XXX_unrecognized.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceRoot::Name, "Name", "name"),
                      Field(2, &DeviceRoot::DisplayName, "DisplayName", "displayName"),
                      Field(3, &DeviceRoot::AbsPath, "AbsPath", "absPath"));
};

template <>
struct Schema<DeviceUser> {
  static constexpr std::string_view kName = "DeviceUser";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // The hiding in String() depends on SecretField, so a new credential must not be entered with
  // plain Field. RootPaths is a map, which protobuf sends as repeated entries with the key as
  // field 1 and the value as field 2: two roots give two occurrences of field 7, each with tag 7 *
  // 8 + 2 = 58.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceUser::UserId, "UserId", "userId"),
                      SecretField(2, &DeviceUser::UserToken, "UserToken", "userToken"),
                      Field(3, &DeviceUser::UserAddr, "UserAddr", "userAddr"),
                      SecretField(4, &DeviceUser::TransKey, "TransKey", "transKey"),
                      SecretField(5, &DeviceUser::DeviceToken, "DeviceToken", "deviceToken"),
                      SecretField(6, &DeviceUser::DeviceHash, "DeviceHash", "deviceHash"),
                      Field(7, &DeviceUser::RootPaths, "RootPaths", "rootPaths"));
};

template <>
struct Schema<ProductChannel> {
  static constexpr std::string_view kName = "ProductChannel";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // Unlike the RootPaths maps, Param maps text to plain text, so an entry cannot say that its
  // value is absent; an empty string is the nearest it has.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &ProductChannel::Channel, "Channel", "channel"),
                      Field(2, &ProductChannel::Platform, "Platform", "platform"),
                      Field(3, &ProductChannel::VersionName, "VersionName", "versionName"),
                      Field(4, &ProductChannel::DeviceLocale, "DeviceLocale", "deviceLocale"),
                      Field(5, &ProductChannel::SdkVersion, "SdkVersion", "sdkVersion"),
                      Field(6, &ProductChannel::Param, "Param", "param"));
};

template <>
struct Schema<DeviceRegistRequest> {
  static constexpr std::string_view kName = "DeviceRegistRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceRegistRequest::DeviceId, "DeviceId", "deviceId"),
                      SecretField(2, &DeviceRegistRequest::AuthCode, "AuthCode", "authCode"),
                      Field(3, &DeviceRegistRequest::LocalIpv4, "LocalIpv4", "localIpv4"),
                      Field(4, &DeviceRegistRequest::LocalPort, "LocalPort", "localPort"),
                      Field(5, &DeviceRegistRequest::DeviceType, "DeviceType", "deviceType"));
};

template <>
struct Schema<DeviceRegistResponse> {
  static constexpr std::string_view kName = "DeviceRegistResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // DeviceUsers is a repeated message: each user is one occurrence of field 4 with its own fields
  // nested inside, as Schema<DeviceUser> lays them out. The secrets of a nested user are marked in
  // that schema, not here.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceRegistResponse::Success, "Success", "success"),
                      SecretField(2, &DeviceRegistResponse::ServerKey, "ServerKey", "serverKey"),
                      Field(3, &DeviceRegistResponse::ExternalIpv4, "ExternalIpv4", "externalIpv4"),
                      Field(4, &DeviceRegistResponse::DeviceUsers, "DeviceUsers", "deviceUsers"));
};

template <>
struct Schema<DeviceUserUpdate> {
  static constexpr std::string_view kName = "DeviceUserUpdate";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // UserToken is number 1 here but 2 in DeviceUser, and RootPaths is 3 here but 7 there. Numbers
  // belong to one record, so the bytes of a DeviceUser cannot be read as a DeviceUserUpdate
  // although the member names match.
  static constexpr auto kFields =
      std::make_tuple(SecretField(1, &DeviceUserUpdate::UserToken, "UserToken", "userToken"),
                      Field(2, &DeviceUserUpdate::UserAddr, "UserAddr", "userAddr"),
                      Field(3, &DeviceUserUpdate::RootPaths, "RootPaths", "rootPaths"));
};

template <>
struct Schema<DeviceUpdateRequest> {
  static constexpr std::string_view kName = "DeviceUpdateRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // DeviceId and AuthCode have the same numbers as in DeviceRegistRequest, but DeviceType is 3
  // here and 5 there. DiskTotal and DiskUsed are two independent values; the schema does not check
  // one against the other.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceUpdateRequest::DeviceId, "DeviceId", "deviceId"),
                      SecretField(2, &DeviceUpdateRequest::AuthCode, "AuthCode", "authCode"),
                      Field(3, &DeviceUpdateRequest::DeviceType, "DeviceType", "deviceType"),
                      Field(4, &DeviceUpdateRequest::UserUpdate, "UserUpdate", "userUpdate"),
                      Field(5, &DeviceUpdateRequest::DiskTotal, "DiskTotal", "diskTotal"),
                      Field(6, &DeviceUpdateRequest::DiskUsed, "DiskUsed", "diskUsed"));
};

template <>
struct Schema<DeviceUpdateResponse> {
  static constexpr std::string_view kName = "DeviceUpdateResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // A single entry still makes a tuple, so code that walks the fields needs no special case. In
  // protobuf a Status of "OK" is the four bytes 0A 02 4F 4B: tag 10, length 2, then the text.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceUpdateResponse::Status, "Status", "status"));
};

template <>
struct Schema<UserSessionCreateRequest> {
  static constexpr std::string_view kName = "UserSessionCreateRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // User is a SecretField because it carries a token, which its name does not show.
  // NetDeviceConnectRequest marks its User the same way; keep the two alike.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &UserSessionCreateRequest::Id, "Id", "id"),
                      SecretField(2, &UserSessionCreateRequest::User, "User", "user"),
                      Field(3, &UserSessionCreateRequest::DeviceId, "DeviceId", "deviceId"),
                      Field(4, &UserSessionCreateRequest::Url, "Url", "url"),
                      Field(5, &UserSessionCreateRequest::DeviceType, "DeviceType", "deviceType"));
};

template <>
struct Schema<UserSessionCreateResponse> {
  static constexpr std::string_view kName = "UserSessionCreateResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // Url is number 1 here and 4 in the request, so an answer has to be filled member by member and
  // not made from the request's bytes.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &UserSessionCreateResponse::Url, "Url", "url"),
                      Field(2, &UserSessionCreateResponse::Idle, "Idle", "idle"));
};

template <>
struct Schema<NetDeviceConnectRequest> {
  static constexpr std::string_view kName = "NetDeviceConnectRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // The serial can also stand in AuthCode of DeviceRegistRequest, which is hidden too. Showing it
  // in one of the two records would give away what the other hides.
  static constexpr auto kFields = std::make_tuple(
      Field(1, &NetDeviceConnectRequest::Version, "Version", "version"),
      SecretField(2, &NetDeviceConnectRequest::User, "User", "user"),
      Field(3, &NetDeviceConnectRequest::DeviceId, "DeviceId", "deviceId"),
      Field(4, &NetDeviceConnectRequest::DeviceName, "DeviceName", "deviceName"),
      SecretField(5, &NetDeviceConnectRequest::DeviceSerial, "DeviceSerial", "deviceSerial"));
};

template <>
struct Schema<NetDeviceConnectResponse> {
  static constexpr std::string_view kName = "NetDeviceConnectResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  static constexpr auto kFields = std::make_tuple(
      SecretField(1, &NetDeviceConnectResponse::ServerKey, "ServerKey", "serverKey"),
      SecretField(2, &NetDeviceConnectResponse::TransKey, "TransKey", "transKey"));
};

template <>
struct Schema<TargetDeviceData> {
  static constexpr std::string_view kName = "TargetDeviceData";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // The first two entries match DeviceDiscovered in number and type. Bytes of this record read as
  // a DeviceDiscovered would give the same DeviceId and DeviceType, with field 3 left over as
  // unknown.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &TargetDeviceData::DeviceId, "DeviceId", "deviceId"),
                      Field(2, &TargetDeviceData::DeviceType, "DeviceType", "deviceType"),
                      Field(3, &TargetDeviceData::RootPaths, "RootPaths", "rootPaths"));
};

template <>
struct Schema<UserRecentAction> {
  static constexpr std::string_view kName = "UserRecentAction";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // These records are stored as well as encoded, so the numbers must stay valid for old data. If
  // number 4 were given to another text member, records already stored would load their RootName
  // into it.
  static constexpr auto kFields = std::make_tuple(
      Field(1, &UserRecentAction::Id, "Id", "id"),
      Field(2, &UserRecentAction::CreateTimeTick, "CreateTimeTick", "createTimeTick"),
      Field(3, &UserRecentAction::Action, "Action", "action"),
      Field(4, &UserRecentAction::RootName, "RootName", "rootName"),
      Field(5, &UserRecentAction::RelPath, "RelPath", "relPath"));
};

template <>
struct Schema<CheckExternalAddr> {
  static constexpr std::string_view kName = "CheckExternalAddr";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &CheckExternalAddr::Status, "Status", "status"),
                      Field(2, &CheckExternalAddr::NewAddr, "NewAddr", "newAddr"),
                      Field(3, &CheckExternalAddr::DeviceId, "DeviceId", "deviceId"));
};

template <>
struct Schema<DeviceDiscovered> {
  static constexpr std::string_view kName = "DeviceDiscovered";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &DeviceDiscovered::DeviceId, "DeviceId", "deviceId"),
                      Field(2, &DeviceDiscovered::DeviceType, "DeviceType", "deviceType"));
};

template <>
struct Schema<SendSmsCode> {
  static constexpr std::string_view kName = "SendSmsCode";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // One record serves both the request and the answer, and nothing in the schema says which it is;
  // that has to come from the exchange. The three members are strings, so two sides that disagreed
  // on the numbers would decode without an error and fill the wrong members.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &SendSmsCode::Status, "Status", "status"),
                      Field(2, &SendSmsCode::RefCode, "RefCode", "refCode"),
                      Field(3, &SendSmsCode::Action, "Action", "action"));
};

template <>
struct Schema<UserMessageNotify> {
  static constexpr std::string_view kName = "UserMessageNotify";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &UserMessageNotify::MessageType, "MessageType", "messageType"));
};

template <>
struct Schema<BisyncHostEncoder> {
  static constexpr std::string_view kName = "BisyncHostEncoder";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthSession, &ErrIntOverflowSession};
  // The numbers run to 8, so the next new field takes 9. The last text of SyncMode begins with a
  // capital, unlike those of the other entries, so it cannot be derived from the member name by
  // the usual rule.
  static constexpr auto kFields =
      std::make_tuple(SecretField(1, &BisyncHostEncoder::UserToken, "UserToken", "userToken"),
                      Field(2, &BisyncHostEncoder::FromDevice, "FromDevice", "fromDevice"),
                      Field(3, &BisyncHostEncoder::FromAbsPath, "FromAbsPath", "fromAbsPath"),
                      Field(4, &BisyncHostEncoder::ToDevice, "ToDevice", "toDevice"),
                      Field(5, &BisyncHostEncoder::ToRoot, "ToRoot", "toRoot"),
                      Field(6, &BisyncHostEncoder::ToLeft, "ToLeft", "toLeft"),
                      Field(7, &BisyncHostEncoder::DeviceType, "DeviceType", "deviceType"),
                      Field(8, &BisyncHostEncoder::SyncMode, "SyncMode", "SyncMode"));
};

}  // namespace internal

// These lines follow the schemas because C++ wants an explicit specialization declared before the
// first use that would instantiate it. They stand outside namespace internal because member
// functions must be defined in a namespace that encloses their class. A record left out here would
// keep declared functions without definitions, and the link would fail once they are used.
LARIMO_MESSAGE_OPERATIONS(DeviceRoot)
LARIMO_MESSAGE_OPERATIONS(DeviceUser)
LARIMO_MESSAGE_OPERATIONS(ProductChannel)
LARIMO_MESSAGE_OPERATIONS(DeviceRegistRequest)
LARIMO_MESSAGE_OPERATIONS(DeviceRegistResponse)
LARIMO_MESSAGE_OPERATIONS(DeviceUserUpdate)
LARIMO_MESSAGE_OPERATIONS(DeviceUpdateRequest)
LARIMO_MESSAGE_OPERATIONS(DeviceUpdateResponse)
LARIMO_MESSAGE_OPERATIONS(UserSessionCreateRequest)
LARIMO_MESSAGE_OPERATIONS(UserSessionCreateResponse)
LARIMO_MESSAGE_OPERATIONS(NetDeviceConnectRequest)
LARIMO_MESSAGE_OPERATIONS(NetDeviceConnectResponse)
LARIMO_MESSAGE_OPERATIONS(TargetDeviceData)
LARIMO_MESSAGE_OPERATIONS(UserRecentAction)
LARIMO_MESSAGE_OPERATIONS(CheckExternalAddr)
LARIMO_MESSAGE_OPERATIONS(DeviceDiscovered)
LARIMO_MESSAGE_OPERATIONS(SendSmsCode)
LARIMO_MESSAGE_OPERATIONS(UserMessageNotify)
LARIMO_MESSAGE_OPERATIONS(BisyncHostEncoder)

}  // namespace larimo::message
